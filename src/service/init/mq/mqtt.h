// The MQTT transport of the bus: a client of its own for the part of MQTT
// 3.1.1 the service speaks (CONNECT/CONNACK, SUBSCRIBE/SUBACK,
// UNSUBSCRIBE/UNSUBACK, PUBLISH at QoS 0, PINGREQ/PINGRESP, DISCONNECT),
// over plain TCP or, opt-in, TLS (mqtt_link.h). mqtt_packet.h frames and
// encodes the packets.
//
// One connection per process, made with a clean session, an empty client
// identifier (the broker assigns one), a 60 s keep-alive and a 20 s connect
// time limit (TCP, TLS handshake and the broker's answer together).
// Everything is sent and subscribed at QoS 0 without the retained flag;
// topic parts are joined with "/".
//
// One receiving thread of its own takes whatever the socket holds in one
// large read and frames every whole packet in it, in order. A Consume
// handler gets each message as a task of its own on the shared executor's
// message lane (the receiving thread waits while that lane is full); a
// ConsumeInline handler runs right there, in the broker's order, and hands
// on what may block. While the receiving thread waits, nothing is read from
// the broker (the push-back): a broker at its default limits then drops
// QoS 0 messages once it holds more than max_queued_messages (1000) for this
// connection, so the thread reads at the broker's pace and hands on quickly.
//
// Publishing never waits behind the receiving thread: the publishing thread
// encodes and writes its packets itself (one lock orders the writers; it is
// never held by the receiving thread except for a ping). Publish returns once
// the bytes are with the kernel; PublishBatch writes a whole batch in as few
// writes as the socket takes.
//
// Keep-alive: a PINGREQ goes out once nothing was sent or heard for the
// keep-alive period; a broker that sends nothing within 10 s of a ping is
// taken as gone.
//
// Losing the broker connection is reported, not repaired: the registered
// watchers' Lost runs with the cause and the transport stays down. A clean
// session means a reconnected client would have no subscriptions, so the
// application ends the process (after its last flush), to be started again
// by its supervisor. A packet that breaks the protocol's rules ends the
// connection the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/init/mq/mq.h"
#include "service/init/mq/mqtt_link.h"
#include "service/init/mq/mqtt_packet.h"
#include "service/util/syncx/timed_mutex.h"

namespace service::init::mq {

// The keep-alive: a PINGREQ once nothing was sent or heard for
// `keep_alive` (also the period the CONNECT announces), and the connection
// taken as gone when nothing is heard within `ping_timeout` of a ping.
struct MQTTTiming {
  std::chrono::seconds keep_alive{60};
  std::chrono::seconds ping_timeout{10};
};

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
  errors::Status PublishBatch(const context::Context& ctx, const std::vector<Publication>& batch,
                              const PublishFailed& failed = {}) override;

 private:
  struct Route;
  struct Ack;
  using Clock = std::chrono::steady_clock;
  MQTT();
  friend errors::Constructed<std::shared_ptr<MQ>> NewMQTTClientWithTiming(const config::MQTT& cfg,
                                                                          const MQTTTiming& timing);

  // Watcher notification: runs every watcher's Connect (or Lost) in
  // registration order under the watcher lock; the first error is logged at
  // the fatal level ("connect callback err, %s" / "lost callback err, %s"),
  // which ends the process. Called on the receiving thread on every
  // connection and loss; a watcher must not call Callback() on this bus from
  // inside.
  void NotifyConnect();
  void NotifyLost(const errors::Error& cause);
  void Loop();  // the receiving thread
  // One read of what the socket holds, then every whole packet in it; the
  // bytes read, and in `*full` whether the read filled the room it had.
  std::size_t ReadBlock(bool* full);
  void HandlePacket(const mqttpkt::Packet& p);
  void Deliver(std::string_view topic, std::string_view payload);
  void KeepAlive();
  void MarkLost(std::string cause);  // from any thread; the receiving thread reports it
  void HandleLost();                 // receiving thread
  void Wake();
  // Writes `data` whole; the caller holds write_mu_.
  errors::Status WriteLocked(const context::Context& ctx, std::string_view data);
  errors::Status WriteSome(const context::Context& ctx, std::string_view data);
  errors::Status Write(const context::Context& ctx, std::string_view data);
  errors::Status Request(const context::Context& ctx, std::uint16_t id, const std::shared_ptr<Ack>& ack,
                         const std::string& packet);
  std::uint16_t NextId();  // under acks_mu_
  void Complete(std::uint16_t id, bool refused);
  void FailAcks();
  errors::Status Subscribe(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                           Handler handler, InlineHandler inline_handler);
  errors::Status Usable(const context::Context& ctx) const;
  void Close();
  // Ends the receiving thread and joins it, unless called on that thread
  // (a clean-up run from a handler): the destructor joins it then.
  void StopThread();
  // The deleter of the bus: deletes it at once, or, when the last hold goes
  // on the receiving thread, on the executor, so that the destructor can
  // join that thread.
  static void Release(MQTT* bus);

  std::mutex lock_;  // guards callbacks_; held through a whole notification pass
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  std::mutex routes_mu_;  // guards routes_
  std::vector<std::shared_ptr<const Route>> routes_;

  // Subscriptions and unsubscriptions waiting for the broker's answer, by
  // packet identifier.
  std::mutex acks_mu_;  // guards acks_ and last_id_
  std::map<std::uint16_t, std::shared_ptr<Ack>> acks_;
  std::uint16_t last_id_ = 0;

  // Set once the first connection's watcher pass has run (or the first
  // connection failed), so that the constructor returns only after it.
  std::mutex first_mu_;  // guards first_done_, first_ok_, first_error_ (with first_cv_)
  std::condition_variable first_cv_;
  bool first_done_ = false;
  bool first_ok_ = false;
  std::string first_error_;

  MQTTTiming timing_;
  std::string address_;  // "tcp://host:port" or "tls://host:port"
  std::unique_ptr<Link> link_;
  // Orders the writers: a packet (or a batch's block of packets) goes out
  // whole before the next writer starts. Guards carry_.
  util::syncx::TimedMutex write_mu_;
  // The rest of a write that ran out of time after part of it went out.
  std::string carry_;
  std::atomic<std::int64_t> last_out_{0};  // Clock ticks of the last write
  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};  // clean-up started: a later loss is not fatal

  // Receiving thread only.
  std::string in_;           // what was read and not yet framed
  std::size_t in_used_ = 0;  // bytes of in_ holding data
  std::string topic_, payload_;
  bool connected_ = false;  // CONNACK accepted
  Clock::time_point heard_;
  Clock::time_point ping_sent_{};
  bool ping_out_ = false;
  bool want_write_ = false;  // the TLS session waits to write before reading on
  bool lost_handled_ = false;

  std::mutex lost_mu_;  // guards lost_cause_ (lost_ is read without it)
  std::atomic<bool> lost_{false};
  std::string lost_cause_;  // under lost_mu_
};

// Connects to "tcp://Host:Port" (or, with TLS on, over TLS to the same
// address) with the settings above and returns the bus and a clean-up that
// disconnects it (250 ms for publications under way to go out; safe to call
// twice). A failed connection returns the connect error, naming the address
// and the cause, and leaves nothing open.
errors::Constructed<std::shared_ptr<MQ>> NewMQTTClient(const config::MQTT& cfg);
// The same with other keep-alive times (the tests' shorter ones).
errors::Constructed<std::shared_ptr<MQ>> NewMQTTClientWithTiming(const config::MQTT& cfg, const MQTTTiming& timing);

}  // namespace service::init::mq
