// What the status engine's tests share: a log sink that keeps level and
// message of every line, the real bus with a record of what the engine
// publishes, and a collector for a real subscription.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/init/mongodb/client.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/client.h"
#include "service/logger/logger.h"
#include "service/util/json/json.h"
#include "testing/env.h"
#include "testing/http_server.h"

namespace bll_test {

using Parts = std::vector<std::string>;

struct LogLine {
  std::string level;
  std::string msg;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};
inline void PrintTo(const LogLine& l, std::ostream* os) { *os << l.level << ": " << l.msg; }

// The logger writes JSON lines into this sink.
class LogSink : public service::logger::Writer {
 public:
  void Write(std::string_view line) override {
    auto v = service::util::json::Parse(line);
    std::lock_guard lk(mu_);
    if (!v || !v->is_object()) {
      lines_.push_back({"unparsed", std::string(line)});
      return;
    }
    lines_.push_back({v->value("level", ""), v->value("msg", "")});
  }
  std::vector<LogLine> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Lines whose message contains `part`.
  std::vector<LogLine> With(std::string_view part) {
    std::vector<LogLine> out;
    for (auto& l : Lines())
      if (l.msg.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<LogLine> lines_;
};

struct Published {
  Parts topic;
  std::string payload;
};

// The real bus with a record of what goes out through it, and a hook that
// runs while a publication is in progress (for a tick: inside it).
class RecordingMQ : public service::init::mq::MQ {
 public:
  using Context = service::context::Context;
  explicit RecordingMQ(std::shared_ptr<service::init::mq::MQ> inner) : inner_(std::move(inner)) {}

  void Callback(std::shared_ptr<service::init::mq::Callback> cb) override { inner_->Callback(std::move(cb)); }
  service::errors::Status Consume(const Context& ctx, const Parts& topic, int splitN,
                                  service::init::mq::Handler h) override {
    return inner_->Consume(ctx, topic, splitN, std::move(h));
  }
  service::errors::Status ConsumeInline(const Context& ctx, const Parts& topic, int splitN,
                                        service::init::mq::InlineHandler h) override {
    return inner_->ConsumeInline(ctx, topic, splitN, std::move(h));
  }
  service::errors::Status Publish(const Context& ctx, const Parts& topic, const std::string& payload) override {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      published_.push_back({topic, payload});
      hook = on_publish_;
    }
    if (hook) hook();
    return inner_->Publish(ctx, topic, payload);
  }
  service::errors::Status UnSubscription(const Context& ctx, const Parts& topic) override {
    return inner_->UnSubscription(ctx, topic);
  }

  std::vector<Published> Sent() {
    std::lock_guard lk(mu_);
    return published_;
  }
  std::size_t Count() {
    std::lock_guard lk(mu_);
    return published_.size();
  }
  // Payloads published on data/<project>/<asset>, by asset.
  std::map<std::string, std::vector<std::string>> DataOf(const std::string& project) {
    std::map<std::string, std::vector<std::string>> out;
    for (auto& p : Sent())
      if (p.topic.size() == 3 && p.topic[0] == "data" && p.topic[1] == project) out[p.topic[2]].push_back(p.payload);
    return out;
  }
  void OnPublish(std::function<void()> f) {
    std::lock_guard lk(mu_);
    on_publish_ = std::move(f);
  }

 private:
  std::shared_ptr<service::init::mq::MQ> inner_;
  std::mutex mu_;
  std::vector<Published> published_;
  std::function<void()> on_publish_;
};

// Collects deliveries of a real subscription: (topic, payload) pairs.
class Inbox {
 public:
  service::init::mq::Handler Handler() {
    return [this](const std::string& topic, const Parts&, const std::string& payload) {
      std::lock_guard lk(mu_);
      got_.emplace_back(topic, payload);
      cv_.notify_all();
    };
  }
  std::vector<std::pair<std::string, std::string>> Wait(std::size_t n,
                                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> got_;
};

// The platform's REST gateway, played in-process: every GET is recorded
// (path, "query" parameter, project header) and answered with the current
// reply (no body for 204).
class Gateway {
 public:
  Gateway() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      paths_.push_back(req.path);
      queries_.push_back(req.get_param_value("query"));
      projects_.push_back(req.get_header_value("x-request-project"));
      res.status = status_;
      if (status_ != 204) res.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = testing_env::ServeAfterBind(server_);
  }
  ~Gateway() {
    server_.stop();
    thread_.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  void Reply(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<std::string> Paths() {
    std::lock_guard lk(mu_);
    return paths_;
  }
  std::vector<std::string> Queries() {
    std::lock_guard lk(mu_);
    return queries_;
  }
  std::vector<std::string> Projects() {
    std::lock_guard lk(mu_);
    return projects_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "[]";
  std::vector<std::string> paths_, queries_, projects_;
};

// One Redis client, document-store client and bus on the local stack for a
// whole suite. A missing server leaves them empty; each test's SetUp
// reports it.
class StackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string redis_addr = testing_env::Get("STATUS_TEST_REDIS_ADDR");
    std::string mongo_uri = testing_env::Get("STATUS_TEST_MONGO_URI");
    std::string mqtt_addr = testing_env::Get("STATUS_TEST_MQTT_ADDR");
    if (redis_addr.empty() || mongo_uri.empty() || mqtt_addr.empty()) return;

    service::config::Redis rc;
    rc.Addrs = {redis_addr};
    if (auto r = service::init::redisdb::NewRedisDB(rc)) std::tie(redis_, redis_cleanup_) = std::move(*r);
    service::config::Mongo mc;
    mc.Addr = mongo_uri;
    if (auto m = service::init::mongodb::NewMongoDB(mc)) std::tie(db_, db_cleanup_) = std::move(*m);
    mqtt_.Host = mqtt_addr.substr(0, mqtt_addr.rfind(':'));
    mqtt_.Port = std::stoi(mqtt_addr.substr(mqtt_addr.rfind(':') + 1));
    if (auto b = service::init::mq::NewMQ({}, mqtt_, {})) std::tie(bus_, bus_cleanup_) = std::move(*b);
  }
  static void TearDownTestSuite() {
    if (bus_cleanup_) bus_cleanup_();
    if (db_cleanup_) db_cleanup_();
    if (redis_cleanup_) redis_cleanup_();
    bus_.reset();
    db_.reset();
    redis_.reset();
  }

  static inline std::shared_ptr<service::init::redisdb::Client> redis_;
  static inline std::shared_ptr<service::init::mongodb::Client> db_;
  static inline std::shared_ptr<service::init::mq::MQ> bus_;
  static inline std::function<void()> redis_cleanup_, db_cleanup_, bus_cleanup_;
  static inline service::config::MQTT mqtt_;
};

}  // namespace bll_test
