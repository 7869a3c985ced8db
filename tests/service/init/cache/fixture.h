// Shared set-up of the cache tests: real clients of the local stack, a fresh
// project id per test (its database and its Redis keys are removed after the
// test), clients pointed at a closed port, and a Redis client that reports an
// unsuccessful HMSET (a fault no real server produces).
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service/init/mongodb/client.h"
#include "service/init/mongodb/collection.h"
#include "service/init/redisdb/client.h"
#include "service/init/redisdb/clients.h"
#include "service/util/formatx/formatx.h"
#include "testing/env.h"

namespace cache_test {

namespace mongodb = service::init::mongodb;
namespace redisdb = service::init::redisdb;
using service::context::Context;

using testing_env::ClosedPort;

// A Redis client whose every command fails to connect.
inline std::shared_ptr<redisdb::Client> ClosedRedis() {
  redisdb::EngineOptions opts;
  opts.seeds.push_back(*redisdb::ParseAddr("127.0.0.1:" + std::to_string(ClosedPort())));
  opts.pool.dial_timeout = std::chrono::seconds(1);
  return std::make_shared<redisdb::RedisClient>(std::make_shared<redisdb::Engine>(std::move(opts)),
                                                redisdb::UnlockScript());
}

// A document-store client whose every operation fails to find a server.
inline std::shared_ptr<mongodb::Client> ClosedMongo() {
  service::config::Mongo cfg;
  cfg.Addr =
      "mongodb://127.0.0.1:" + std::to_string(ClosedPort()) + "/?serverSelectionTimeoutMS=300&connectTimeoutMS=300";
  auto c = mongodb::Client::Open(cfg);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

// Forwards every command to a real client; HMSet can be made to answer
// "not saved" and HGet calls are counted.
class ForwardingRedis : public redisdb::Client {
 public:
  explicit ForwardingRedis(std::shared_ptr<redisdb::Client> inner) : in_(std::move(inner)) {}
  bool hmset_fails = false;
  std::atomic<int> hgets{0};

  redisdb::Result<int64_t> Del(const Context& c, const std::vector<std::string>& k) override { return in_->Del(c, k); }
  redisdb::Result<int64_t> Exists(const Context& c, const std::vector<std::string>& k) override {
    return in_->Exists(c, k);
  }
  redisdb::Result<std::string> Get(const Context& c, const std::string& k) override { return in_->Get(c, k); }
  redisdb::Result<int64_t> HDel(const Context& c, const std::string& k, const std::vector<std::string>& f) override {
    return in_->HDel(c, k, f);
  }
  redisdb::Result<std::string> HGet(const Context& c, const std::string& k, const std::string& f) override {
    ++hgets;
    return in_->HGet(c, k, f);
  }
  redisdb::Result<std::map<std::string, std::string>> HGetAll(const Context& c, const std::string& k) override {
    return in_->HGetAll(c, k);
  }
  redisdb::Result<std::vector<std::optional<std::string>>> HMGet(const Context& c, const std::string& k,
                                                                 const std::vector<std::string>& f) override {
    return in_->HMGet(c, k, f);
  }
  redisdb::Result<bool> HMSet(const Context& c, const std::string& k, const redisdb::FieldValues& v) override {
    if (hmset_fails) return false;
    return in_->HMSet(c, k, v);
  }
  redisdb::Result<int64_t> HSet(const Context& c, const std::string& k, const redisdb::FieldValues& v) override {
    return in_->HSet(c, k, v);
  }
  redisdb::Result<bool> HSetNX(const Context& c, const std::string& k, const std::string& f,
                               const std::string& v) override {
    return in_->HSetNX(c, k, f, v);
  }
  std::unique_ptr<redisdb::Pipeline> Pipeline() override { return in_->Pipeline(); }
  redisdb::Result<std::string> Set(const Context& c, const std::string& k, const std::string& v,
                                   std::chrono::milliseconds e) override {
    return in_->Set(c, k, v, e);
  }
  redisdb::Result<bool> SetNX(const Context& c, const std::string& k, const std::string& v,
                              std::chrono::milliseconds e) override {
    return in_->SetNX(c, k, v, e);
  }
  std::unique_ptr<redisdb::Pipeline> TxPipeline() override { return in_->TxPipeline(); }
  redisdb::Status Unlock(const Context& c, const std::string& k, const std::string& v) override {
    return in_->Unlock(c, k, v);
  }

 private:
  std::shared_ptr<redisdb::Client> in_;
};

// Real clients and a project of its own for each test.
class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string redis_addr = testing_env::RequireServer("STATUS_TEST_REDIS_ADDR");
    std::string mongo_uri = testing_env::RequireServer("STATUS_TEST_MONGO_URI");
    if (redis_addr.empty() || mongo_uri.empty()) return;
    service::config::Redis rc;
    rc.Addrs = {redis_addr};
    auto r = redisdb::NewRedisDB(rc);
    ASSERT_TRUE(r) << r.error().Text();
    redis_ = r->first;
    redis_cleanup_ = r->second;
    service::config::Mongo mc;
    mc.Addr = mongo_uri;
    mc.PoolSize = 4;
    auto m = mongodb::NewMongoDB(mc);
    ASSERT_TRUE(m) << m.error().Text();
    mongo_ = m->first;
    mongo_cleanup_ = m->second;
    static std::atomic<int> n{0};
    project_ = service::util::formatx::Sprintf(
        "ct%d_%d_%d", static_cast<int>(getpid()),
        static_cast<int>(std::chrono::system_clock::now().time_since_epoch().count() % 1000000), n++);
  }

  void TearDown() override {
    if (redis_) {
      auto p = redis_->Pipeline();
      p->Do({"KEYS", project_ + "/*"});
      if (auto replies = p->Exec(Context::Background()); replies && !replies->empty() && (*replies)[0]) {
        std::vector<std::string> keys;
        for (const auto& e : (*replies)[0]->elements) keys.push_back(e.str);
        if (!keys.empty()) (void)redis_->Del(Context::Background(), keys);
      }
      redis_cleanup_();
    }
    if (mongo_) {
      (void)mongo_->DropDatabase(Context::Background(), project_);
      mongo_cleanup_();
    }
  }

  // Stores `doc` (keys as given, "_id" included) in collection `table`.
  void Insert(const std::string& table, mongodb::Value doc) {
    auto r = mongodb::SaveOne(ctx_, mongo_->Database(project_).Collection(table), std::move(doc));
    ASSERT_TRUE(r) << r.error().Text();
  }
  void Remove(const std::string& table, const std::string& id) {
    auto r = mongodb::DeleteByID(ctx_, mongo_->Database(project_).Collection(table), id);
    ASSERT_TRUE(r) << r.error().Text();
  }

  // The field of a hash, or "(nil)".
  std::string HGet(const std::string& key, const std::string& field) {
    auto v = redis_->HGet(ctx_, key, field);
    if (!v && v.error().Is(service::errors::Code::kNil)) return "(nil)";
    if (!v) return "ERR " + v.error().Text();
    return *v;
  }
  void HSet(const std::string& key, const std::string& field, const std::string& value) {
    auto r = redis_->HSet(ctx_, key, {{field, value}});
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Makes `key` a plain string, so hash commands on it fail with WRONGTYPE.
  void MakeString(const std::string& key) {
    auto r = redis_->Set(ctx_, key, "x", std::chrono::milliseconds(0));
    ASSERT_TRUE(r) << r.error().Text();
  }

  std::string Key(const std::string& rest) const { return project_ + "/" + rest; }

  Context ctx_ = Context::Background().WithTimeout(std::chrono::seconds(30));
  std::shared_ptr<redisdb::Client> redis_;
  std::shared_ptr<mongodb::Client> mongo_;
  service::errors::CleanupFunc redis_cleanup_, mongo_cleanup_;
  std::string project_;
};

// The WRONGTYPE error text of the test server.
inline constexpr const char* kWrongType = "WRONGTYPE Operation against a key holding the wrong kind of value";

// StackTest with the cache's clock moved forward by hand. `SetClockFn` is
// the cache package's SetClock.
template <void (*SetClockFn)(std::chrono::steady_clock::time_point (*)())>
class ClockedStackTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    SetClockFn(&Now);
  }
  void TearDown() override {
    SetClockFn(nullptr);
    StackTest::TearDown();
  }
  static void Advance(std::chrono::seconds s) { offset_s_ += s.count(); }
  static std::chrono::steady_clock::time_point Now() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(offset_s_.load());
  }

 private:
  static inline std::atomic<int64_t> offset_s_{0};
};

}  // namespace cache_test
