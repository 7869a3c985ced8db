// The MQTT transport of the bus (MQTT 3.1.1 over plain TCP).
//
// One connection per process, made with a clean session, an empty client
// identifier (the broker assigns one), a 60 s keep-alive, a 20 s connect
// timeout and automatic reconnection. Everything is sent and subscribed at
// QoS 0 without the retained flag; topic parts are joined with "/".
//
// Delivered messages are matched against the subscriptions of this bus on the
// client library's receiving thread. A Consume handler gets each match as a
// task of its own on the shared executor's message lane (the receiving thread
// waits while that lane is full); a ConsumeInline handler runs right there,
// in the broker's order, and hands on what may block.
//
// The client library runs one receiving and one sending thread for all its
// connections and holds its lock while it delivers a message. While the
// receiving thread waits for room in the message lane, nothing is read from
// the broker (the push-back) and this process's publications wait as well,
// until the lane has room again.
//
// Losing the broker connection is fatal: the registered watchers' Lost runs,
// then "MQTT Lost错误: %s" is logged at the fatal level and the process ends,
// to be started again by its supervisor. A clean session means a reconnected
// client would have no subscriptions, so living on would silently stop intake.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/init/mq/mq.h"

namespace mqtt {
class async_client;
class message;
}  // namespace mqtt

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
  // which ends the process. Called by the client on every connection and
  // loss; a watcher must not call Callback() on this bus from inside.
  void NotifyConnect();
  void NotifyLost();

 private:
  struct Route;
  MQTT();
  friend errors::Constructed<std::shared_ptr<MQ>> NewMQTTClient(const config::MQTT& cfg);

  void OnMessage(std::shared_ptr<const mqtt::message> msg);
  errors::Status Subscribe(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                           Handler handler, InlineHandler inline_handler);
  void OnConnected();
  void OnLost(const std::string& cause);
  void Close();

  std::mutex lock_;  // guards callbacks_, held through a whole notification pass
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  std::mutex routes_mu_;  // guards routes_
  std::vector<std::shared_ptr<const Route>> routes_;

  // Set once the first connection's watcher pass has run, so that the
  // constructor returns only after it (no watcher can be registered yet).
  std::mutex first_mu_;
  std::condition_variable first_cv_;
  bool first_connected_ = false;

  std::unique_ptr<mqtt::async_client> client_;
  std::atomic<bool> closed_{false};  // clean-up started: a later loss is not fatal
};

// Connects to "tcp://Host:Port" with the settings above and returns the bus
// and a clean-up that disconnects it (250 ms quiesce; safe to call twice).
// A failed connection returns the client's connect error and leaves nothing
// open.
errors::Constructed<std::shared_ptr<MQ>> NewMQTTClient(const config::MQTT& cfg);

}  // namespace service::init::mq
