// The MQTT transport of the bus (MQTT 3.1.1 over plain TCP, on libmosquitto).
//
// One connection per process, made with a clean session, an empty client
// identifier (the broker assigns one), a 60 s keep-alive and a 20 s connect
// time limit. Everything is sent and subscribed at QoS 0 without the
// retained flag; topic parts are joined with "/".
//
// The transport runs the client's network loop itself, on one receiving
// thread of its own: it reads one packet at a time from the socket, and
// delivers each message only after the library's read returned, outside the
// library's locks. A Consume handler gets each message as a task of its own
// on the shared executor's message lane (the receiving thread waits while
// that lane is full); a ConsumeInline handler runs right there, in the
// broker's order, and hands on what may block. While the receiving thread
// waits, nothing is read from the broker (the push-back).
//
// The receiving thread keeps up with what a broker delivers on loopback, so a
// burst is taken at the broker's pace: a subscriber that falls behind makes
// the broker drop QoS 0 messages once it holds more than max_queued_messages
// (1000 by default) for this connection.
//
// Publishing never waits behind the receiving thread: a publication is queued
// in the library and written to the socket by the publishing thread itself
// (the socket's reads and writes share one short lock, never held while a
// handler runs). Publish returns once the bytes are with the kernel.
//
// Losing the broker connection is reported, not repaired: the registered
// watchers' Lost runs with the cause and the transport stays down. A clean
// session means a reconnected client would have no subscriptions, so the
// application ends the process (after its last flush), to be started again
// by its supervisor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/init/mq/mq.h"

struct mosquitto;
struct mosquitto_message;

namespace service::init::mq {

class MQTT final : public MQ {
 public:
  ~MQTT() override;
  MQTT(const MQTT&) = delete;
  MQTT& operator=(const MQTT&) = delete;

  void Callback(std::shared_ptr<mq::Callback> cb) override;
  errors::Status Consume(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                         Handler handler) override;
  errors::Status Publish(const context::Context& ctx, const std::vector<std::string>& topicParams,
                         const std::string& payload) override;
  errors::Status UnSubscription(const context::Context& ctx, const std::vector<std::string>& topicParams) override;
  errors::Status ConsumeInline(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                               InlineHandler handler) override;

  // Watcher notification: runs every watcher's Connect (or Lost) in
  // registration order under the watcher lock; the first error is logged at
  // the fatal level ("connect callback err, %s" / "lost callback err, %s"),
  // which ends the process. Called on the receiving thread on every
  // connection and loss; a watcher must not call Callback() on this bus from
  // inside.
  void NotifyConnect();
  void NotifyLost(const errors::Error& cause);

 private:
  struct Route;
  struct Ack;
  struct Incoming {
    std::string topic, payload;
  };
  MQTT();
  friend errors::Constructed<std::shared_ptr<MQ>> NewMQTTClient(const config::MQTT& cfg);

  // Library callbacks. All but OnDisconnect run on the receiving thread,
  // inside the library's read; OnDisconnect may also run on a publishing
  // thread whose write failed.
  static void OnConnackCb(struct mosquitto*, void* self, int rc);
  static void OnDisconnectCb(struct mosquitto*, void* self, int rc);
  static void OnMessageCb(struct mosquitto*, void* self, const struct mosquitto_message* msg);
  static void OnSubscribeCb(struct mosquitto*, void* self, int mid, int count, const int* granted);
  static void OnUnsubscribeCb(struct mosquitto*, void* self, int mid);

  void Loop();           // the receiving thread
  bool ReadAvailable();  // false once the socket is gone
  void Deliver(const Incoming& in);
  void HandleEvents();                                // connection up or lost, seen by the receiving thread
  void Wake();                                        // ends the receiving thread's wait
  errors::Status Flush(const context::Context& ctx);  // writes what the library holds
  errors::Status Request(const context::Context& ctx, const std::shared_ptr<Ack>& ack, int mid, int rc);
  void Complete(int mid, bool refused);
  errors::Status Subscribe(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                           Handler handler, InlineHandler inline_handler);
  void OnConnected();
  void OnLost(const std::string& cause);
  void Close();
  void StopThread();

  std::mutex lock_;  // guards callbacks_, held through a whole notification pass
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  std::mutex routes_mu_;  // guards routes_
  std::vector<std::shared_ptr<const Route>> routes_;

  // Subscriptions and unsubscriptions waiting for the broker's answer, by
  // message id.
  std::mutex acks_mu_;
  std::map<int, std::shared_ptr<Ack>> acks_;

  // Set once the first connection's watcher pass has run (or the first
  // connection failed), so that the constructor returns only after it.
  std::mutex first_mu_;
  std::condition_variable first_cv_;
  bool first_done_ = false;
  bool first_ok_ = false;
  std::string first_error_;

  struct mosquitto* mosq_ = nullptr;
  // Every library call that touches the socket (read, write, keep-alive,
  // disconnect) holds io_mu_; it is never held while a handler runs.
  std::mutex io_mu_;
  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};  // clean-up started: a later loss is not fatal

  // Written inside the library's calls, read by the receiving thread.
  std::vector<Incoming> inbox_;  // receiving thread only
  std::size_t inbox_used_ = 0;
  int connack_ = -1;               // receiving thread only; -1: none pending
  std::atomic<bool> lost_{false};  // the connection went down
  std::atomic<int> lost_rc_{0};
  std::atomic<int> lost_errno_{0};
  bool lost_handled_ = false;  // receiving thread only
};

// Connects to "tcp://Host:Port" with the settings above and returns the bus
// and a clean-up that disconnects it (250 ms for queued publications to go
// out; safe to call twice). A failed connection returns the client's connect
// error and leaves nothing open.
errors::Constructed<std::shared_ptr<MQ>> NewMQTTClient(const config::MQTT& cfg);

}  // namespace service::init::mq
