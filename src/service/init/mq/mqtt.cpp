#include "service/init/mq/mqtt.h"

#include <mqtt/async_client.h>

#include <chrono>
#include <exception>
#include <utility>

#include "service/executor/executor.h"
#include "service/init/mq/topic.h"
#include "service/logger/logger.h"

namespace service::init::mq {

namespace {

using namespace std::chrono_literals;

constexpr const char* kSeparator = "/";
constexpr int kQoS = 0;
constexpr auto kQuiesce = 250ms;
// How often a wait on the broker looks at its context for cancellation.
constexpr auto kWaitSlice = 100ms;

// Waits for a token until it completes or `ctx` is done. Library exceptions
// become the returned error.
errors::Status Wait(const context::Context& ctx, const mqtt::token_ptr& tok) {
  try {
    for (;;) {
      if (auto err = ctx.Err()) return errors::Fail(*err);
      if (tok->wait_for(std::chrono::ceil<std::chrono::milliseconds>(ctx.ClampTimeout(kWaitSlice))))
        return errors::Ok();
    }
  } catch (const std::exception& e) {
    return errors::Fail(e.what());
  }
}

}  // namespace

struct MQTT::Route {
  std::string filter;
  int splitN;
  Handler handler;               // a task of its own per message, or
  InlineHandler inline_handler;  // called on the receiving thread
};

MQTT::MQTT() = default;

MQTT::~MQTT() {
  // Normally the clean-up has disconnected already; this only keeps a bus
  // dropped without it from leaving its connection behind.
  Close();
}

void MQTT::Close() {
  if (closed_.exchange(true) || !client_) return;
  try {
    if (client_->is_connected()) client_->disconnect(kQuiesce)->wait();
  } catch (const std::exception& e) {
    logger::Errorf("mqtt disconnect error: %s", std::string(e.what()));
  }
}

void MQTT::Callback(std::shared_ptr<mq::Callback> cb) {
  std::lock_guard lk(lock_);
  callbacks_.push_back(std::move(cb));
}

void MQTT::NotifyConnect() {
  std::lock_guard lk(lock_);
  for (auto& cb : callbacks_) {
    if (auto st = cb->Connect(*this); !st) logger::Fatalf("connect callback err, %s", st.error().Text());
  }
}

void MQTT::NotifyLost() {
  std::lock_guard lk(lock_);
  for (auto& cb : callbacks_) {
    if (auto st = cb->Lost(*this); !st) logger::Fatalf("lost callback err, %s", st.error().Text());
  }
}

void MQTT::OnConnected() {
  NotifyConnect();
  std::lock_guard lk(first_mu_);
  first_connected_ = true;
  first_cv_.notify_all();
}

void MQTT::OnLost(const std::string& cause) {
  if (closed_.load()) return;  // shutting down: the disconnect is ours
  // The C client never names a cause; every loss is a real one here.
  std::string text = cause.empty() ? std::string("connection lost") : cause;
  NotifyLost();
  logger::Fatalf("MQTT Lost错误: %s", text);
}

void MQTT::OnMessage(std::shared_ptr<const mqtt::message> msg) {
  if (!msg) return;
  const std::string& topic = msg->get_topic();
  // Runs on the client's receiving thread. Nearly always one subscription
  // matches: no list is built for it.
  std::shared_ptr<const Route> first;
  std::vector<std::shared_ptr<const Route>> more;
  {
    std::lock_guard lk(routes_mu_);
    for (auto& r : routes_) {
      if (!TopicMatches(r->filter, topic)) continue;
      if (!first)
        first = r;
      else
        more.push_back(r);
    }
  }
  if (!first) return;
  std::shared_ptr<const std::string> shared_topic, shared_payload;
  auto deliver = [&](const std::shared_ptr<const Route>& r) {
    if (r->inline_handler) {
      try {
        // One list per receiving thread, reused: no allocation per message.
        thread_local std::vector<std::string> parts;
        SplitNInto(topic, kSeparator, r->splitN, parts);
        r->inline_handler(topic, parts, msg->get_payload_str(), ContinueOnExecutor());
      } catch (const std::exception& e) {
        // A handler must not throw; the library's thread must survive one.
        logger::Errorf("mqtt handler error: %s", std::string(e.what()));
      } catch (...) {
        logger::Errorf("mqtt handler error: %s", std::string("unknown exception"));
      }
      return;
    }
    // Copies that the task owns: the library's message is released here,
    // on its own thread (freeing it on a worker contends with the
    // receiving thread on the library's lock).
    if (!shared_topic) {
      shared_topic = std::make_shared<const std::string>(topic);
      shared_payload = std::make_shared<const std::string>(msg->get_payload_str());
    }
    executor::Shared().SubmitMessage([r, t = shared_topic, p = shared_payload] {
      std::vector<std::string> parts = SplitN(*t, kSeparator, r->splitN);
      r->handler(*t, parts, *p);
    });
  };
  deliver(first);
  for (auto& r : more) deliver(r);
}

errors::Status MQTT::Consume(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                             Handler handler) {
  if (!handler) return errors::Fail("mqtt consume: no handler");
  return Subscribe(ctx, topicParams, splitN, std::move(handler), nullptr);
}

errors::Status MQTT::ConsumeInline(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                                   InlineHandler handler) {
  if (!handler) return errors::Fail("mqtt consume: no handler");
  return Subscribe(ctx, topicParams, splitN, nullptr, std::move(handler));
}

errors::Status MQTT::Subscribe(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                               Handler handler, InlineHandler inline_handler) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  std::string filter = JoinTopic(topicParams, kSeparator);
  STATUS_RETURN_IF_ERROR(ValidateTopicFilter(filter));

  // The route goes in before the subscription so that nothing the broker
  // sends right after its answer is missed.
  auto route = std::make_shared<const Route>(Route{filter, splitN, std::move(handler), std::move(inline_handler)});
  std::shared_ptr<const Route> previous;
  {
    std::lock_guard lk(routes_mu_);
    bool replaced = false;
    for (auto& r : routes_) {
      if (r->filter == filter) {
        previous = std::exchange(r, route);
        replaced = true;
        break;
      }
    }
    if (!replaced) routes_.push_back(route);
  }
  auto undo = [&] {
    std::lock_guard lk(routes_mu_);
    for (auto it = routes_.begin(); it != routes_.end(); ++it) {
      if (*it == route) {
        if (previous)
          *it = previous;
        else
          routes_.erase(it);
        break;
      }
    }
  };

  errors::Status st;
  try {
    auto tok = client_->subscribe(filter, kQoS);
    st = Wait(ctx, tok);
    if (st) {
      // A 3.1.1 broker refuses one subscription with the return code 0x80.
      const mqtt::subscribe_response rsp = tok->get_subscribe_response();
      for (auto rc : rsp.get_reason_codes())
        if (static_cast<int>(rc) >= 0x80) st = errors::Fail("mqtt subscribe refused by the broker: " + filter);
    }
  } catch (const std::exception& e) {
    st = errors::Fail(e.what());
  }
  if (!st) undo();
  return st;
}

errors::Status MQTT::Publish(const context::Context& ctx, const std::vector<std::string>& topicParams,
                             const std::string& payload) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  std::string topic = JoinTopic(topicParams, kSeparator);
  STATUS_RETURN_IF_ERROR(ValidateTopicName(topic));
  try {
    return Wait(ctx, client_->publish(topic, payload.data(), payload.size(), kQoS, false));
  } catch (const std::exception& e) {
    return errors::Fail(e.what());
  }
}

errors::Status MQTT::UnSubscription(const context::Context& ctx, const std::vector<std::string>& topicParams) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  std::string filter = JoinTopic(topicParams, kSeparator);
  STATUS_RETURN_IF_ERROR(ValidateTopicFilter(filter));
  try {
    STATUS_RETURN_IF_ERROR(Wait(ctx, client_->unsubscribe(filter)));
  } catch (const std::exception& e) {
    return errors::Fail(e.what());
  }
  std::lock_guard lk(routes_mu_);
  std::erase_if(routes_, [&](const auto& r) { return r->filter == filter; });
  return errors::Ok();
}

errors::Constructed<std::shared_ptr<MQ>> NewMQTTClient(const config::MQTT& cfg) {
  std::shared_ptr<MQTT> bus(new MQTT());
  try {
    mqtt::connect_options opts;
    opts.set_mqtt_version(MQTTVERSION_3_1_1);
    opts.set_clean_session(true);
    opts.set_automatic_reconnect(1s, 10min);
    opts.set_connect_timeout(20s);
    opts.set_keep_alive_interval(60s);
    if (!cfg.Username.empty()) opts.set_user_name(cfg.Username);
    if (!cfg.Password.empty()) opts.set_password(cfg.Password);

    // No persistence: the client keeps its message store in memory. The
    // empty identifier lets the broker assign one (clean session only).
    auto client = std::make_unique<mqtt::async_client>(cfg.DNS(), std::string());
    MQTT* self = bus.get();
    client->set_connected_handler([self](const std::string&) { self->OnConnected(); });
    client->set_connection_lost_handler([self](const std::string& cause) { self->OnLost(cause); });
    client->set_message_callback([self](mqtt::const_message_ptr m) { self->OnMessage(std::move(m)); });

    try {
      client->connect(opts)->wait();
    } catch (const std::exception& e) {
      // Nothing stays open: the client (and with the last one, the
      // library's threads) goes with this scope.
      return errors::Fail(e.what());
    }
    bus->client_ = std::move(client);
    // The library reports the connection to its on-connect handler right
    // after completing the connect token, on its own thread.
    std::unique_lock lk(bus->first_mu_);
    bus->first_cv_.wait_for(lk, 20s, [&] { return bus->first_connected_; });
  } catch (const std::exception& e) {
    return errors::Fail(e.what());
  }
  std::weak_ptr<MQTT> weak = bus;
  errors::CleanupFunc cleanup = [weak] {
    if (auto b = weak.lock()) b->Close();
  };
  return std::pair<std::shared_ptr<MQ>, errors::CleanupFunc>(std::move(bus), std::move(cleanup));
}

}  // namespace service::init::mq
