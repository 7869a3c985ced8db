#include "service/init/mq/mqtt.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "service/executor/executor.h"
#include "service/init/mq/mq.h"
#include "service/init/mq/topic.h"
#include "service/logger/logger.h"
#include "testing/env.h"

namespace service::init::mq {
namespace {

using namespace std::chrono_literals;
using Parts = std::vector<std::string>;

struct Delivery {
  std::string topic;
  Parts parts;
  std::string payload;
  std::thread::id thread;
};

// Collects what a handler receives.
class Inbox {
 public:
  Handler handler() {
    return [this](const std::string& topic, const Parts& parts, const std::string& payload) {
      std::lock_guard lk(mu_);
      got_.push_back({topic, parts, payload, std::this_thread::get_id()});
      cv_.notify_all();
    };
  }
  // Waits until at least n deliveries arrived; returns what arrived.
  std::vector<Delivery> Wait(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return got_.size() >= n; });
    return got_;
  }
  std::size_t size() {
    std::lock_guard lk(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivery> got_;
};

// A topic level no other test run uses.
std::string Unique(const std::string& base) {
  static std::atomic<int> n{0};
  static const unsigned seed = std::random_device{}();
  return base + "_" + std::to_string(seed) + "_" + std::to_string(n++);
}

config::MQTT ConfigFor(const std::string& addr) {
  config::MQTT cfg;
  auto colon = addr.rfind(':');
  cfg.Host = addr.substr(0, colon);
  cfg.Port = std::stoi(addr.substr(colon + 1));
  return cfg;
}

class MQTTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_ = testing_env::RequireServer("STATUS_TEST_MQTT_ADDR");
    if (addr_.empty()) return;
    cfg_ = ConfigFor(addr_);
  }
  void TearDown() override {
    for (auto& c : cleanups_) c();
  }
  // A connected bus whose clean-up runs after the test.
  std::shared_ptr<MQ> Bus(config::MQ mqcfg = {}) {
    auto built = NewMQ(mqcfg, cfg_, {});
    EXPECT_TRUE(built) << built.error().Text();
    if (!built) return nullptr;
    cleanups_.push_back(built->second);
    return built->first;
  }

  std::string addr_;
  config::MQTT cfg_;
  std::vector<errors::CleanupFunc> cleanups_;
};

TEST_F(MQTTTest, NewMQSelectsTransportByType) {
  if (addr_.empty()) return;
  // Everything but "rabbit" in any case is MQTT; the RabbitMQ section points
  // nowhere, so only the MQTT section can make these succeed.
  config::RabbitMQ rabbit;
  rabbit.Host = "127.0.0.1";
  rabbit.Port = mqtest::FreePort();
  for (std::string type : {"", "mqtt", "MQTT", "kafka", "rabbitmq", "rabbit "}) {
    config::MQ m;
    m.MQType = type;
    auto built = NewMQ(m, cfg_, rabbit);
    ASSERT_TRUE(built) << "type '" << type << "': " << built.error().Text();
    EXPECT_NE(dynamic_cast<MQTT*>(built->first.get()), nullptr) << type;
    built->second();
  }
  for (std::string type : {"rabbit", "Rabbit", "RABBIT", "rAbBiT"}) {
    config::MQ m;
    m.MQType = type;
    auto built = NewMQ(m, cfg_, rabbit);
    ASSERT_FALSE(built) << type;
    // The AMQP transport was picked: it fails on the unreachable broker.
    EXPECT_EQ(built.error().Text().rfind("创建AMQP客户端错误: ", 0), 0u) << built.error().Text();
  }
}

TEST_F(MQTTTest, RoundTripJoinsPartsAndSplitsTopicForHandler) {
  if (addr_.empty()) return;
  config::MQ m;
  m.TopicPrefix = "prefix";  // must have no effect on any topic
  auto bus = Bus(m);
  ASSERT_TRUE(bus);
  struct Case {
    Parts tail;  // after "data", <unique>
    int splitN;
    std::string payload;
    Parts want;  // "U" stands for the unique level
  };
  const std::string binary("\x00\x01\xff{\"a\":1}\n", 10);
  const Case cases[] = {
      {{"pump"}, 3, "{\"DCSTATUS\":1}", {"data", "U", "pump"}},
      {{"pump", "extra"}, 3, "x", {"data", "U", "pump/extra"}},
      {{}, 3, "y", {"data", "U"}},
      {{"pump", "extra"}, 0, "z", {}},
      {{"pump", "extra"}, -1, binary, {"data", "U", "pump", "extra"}},
      {{"pump", "extra"}, 1, "", {}},  // want filled below: the whole topic
  };
  for (const auto& c : cases) {
    std::string u = Unique("split");
    Inbox inbox;
    ASSERT_TRUE(bus->Consume(context::Context::Background(), {"data", u, "#"}, c.splitN, inbox.handler()));
    Parts topic_parts{"data", u};
    topic_parts.insert(topic_parts.end(), c.tail.begin(), c.tail.end());
    ASSERT_TRUE(bus->Publish(context::Context::Background(), topic_parts, c.payload));
    auto got = inbox.Wait(1);
    ASSERT_EQ(got.size(), 1u) << "splitN " << c.splitN;
    std::string topic = JoinTopic(topic_parts, "/");
    Parts want = c.want;
    for (auto& p : want)
      if (p == "U") p = u;
    if (c.splitN == 1) want = {topic};
    EXPECT_EQ(got[0].topic, topic);
    EXPECT_EQ(got[0].parts, want) << "splitN " << c.splitN;
    EXPECT_EQ(got[0].payload, c.payload);
    EXPECT_TRUE(bus->UnSubscription(context::Context::Background(), {"data", u, "#"}));
  }
}

TEST_F(MQTTTest, HandlersRunConcurrentlyOnExecutorThreads) {
  if (addr_.empty()) return;
  auto bus = Bus();
  ASSERT_TRUE(bus);

  // The ids of every worker of the shared executor: one blocking task each.
  auto& ex = executor::Shared();
  std::mutex ids_mu;
  std::set<std::thread::id> workers;
  std::latch all(static_cast<std::ptrdiff_t>(ex.threads()));
  for (std::size_t i = 0; i < ex.threads(); ++i) {
    ex.Submit([&] {
      {
        std::lock_guard lk(ids_mu);
        workers.insert(std::this_thread::get_id());
      }
      all.arrive_and_wait();
    });
  }
  all.wait();
  ASSERT_EQ(workers.size(), ex.threads());

  // The first message's handler waits for the second one's: both must be in
  // flight at once, which fails if messages are handled one after the other.
  std::mutex mu;
  std::condition_variable cv;
  bool second_seen = false;
  bool first_saw_second = false;
  std::vector<std::thread::id> threads;
  std::atomic<int> done{0};
  std::string u = Unique("conc");
  auto handler = [&](const std::string&, const Parts&, const std::string& payload) {
    std::unique_lock lk(mu);
    threads.push_back(std::this_thread::get_id());
    if (payload == "first") {
      first_saw_second = cv.wait_for(lk, 10s, [&] { return second_seen; });
    } else {
      second_seen = true;
      cv.notify_all();
    }
    ++done;
    cv.notify_all();
  };
  ASSERT_TRUE(bus->Consume(context::Context::Background(), {"data", u}, 2, handler));
  ASSERT_TRUE(bus->Publish(context::Context::Background(), {"data", u}, "first"));
  ASSERT_TRUE(bus->Publish(context::Context::Background(), {"data", u}, "second"));
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 15s, [&] { return done == 2; }));
  EXPECT_TRUE(first_saw_second);
  for (auto id : threads) {
    EXPECT_TRUE(workers.count(id)) << "a handler ran outside the shared executor";
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST_F(MQTTTest, ManyMessagesFromManyThreadsAllArriveOnce) {
  if (addr_.empty()) return;
  auto bus = Bus();
  ASSERT_TRUE(bus);
  constexpr int kThreads = 4, kEach = 1000;
  std::string u = Unique("many");
  std::mutex mu;
  std::multiset<std::string> got;
  std::condition_variable cv;
  ASSERT_TRUE(bus->Consume(context::Context::Background(), {"data", u, "#"}, 3,
                           [&](const std::string&, const Parts&, const std::string& payload) {
                             std::lock_guard lk(mu);
                             got.insert(payload);
                             cv.notify_all();
                           }));
  std::vector<std::thread> pubs;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    pubs.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string p = std::to_string(t) + ":" + std::to_string(i);
        if (!bus->Publish(context::Context::Background(), {"data", u, "n" + std::to_string(t)}, p)) ++failures;
      }
    });
  }
  for (auto& t : pubs) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::unique_lock lk(mu);
  cv.wait_for(lk, 20s, [&] { return got.size() >= kThreads * kEach; });
  std::this_thread::sleep_for(100ms);  // room for duplicates to show up
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      std::string p = std::to_string(t) + ":" + std::to_string(i);
      ASSERT_EQ(got.count(p), 1u) << p;
    }
}

TEST_F(MQTTTest, InlineHandlersRunInOrderWhereMessagesArriveAndHandOnToTheExecutor) {
  if (addr_.empty()) return;
  auto bus = Bus();
  auto pub = Bus();
  ASSERT_TRUE(bus && pub);
  constexpr int kN = 500;
  std::string u = Unique("inline");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;
  std::set<std::thread::id> handler_threads;
  int on_worker = 0, handed_on = 0, handed_on_worker = 0;
  ASSERT_TRUE(bus->ConsumeInline(
      context::Context::Background(), {"data", u, "#"}, 3,
      [&](const std::string& topic, const Parts& parts, const std::string& payload, const Continue& next) {
        std::lock_guard lk(mu);
        EXPECT_EQ(topic, "data/" + u + "/n");
        EXPECT_EQ(parts, (Parts{"data", u, "n"}));
        order.push_back(payload);
        handler_threads.insert(std::this_thread::get_id());
        on_worker += executor::Shared().OnWorker();
        // Every tenth message hands the rest of its work on.
        if (std::stoi(payload) % 10 == 0)
          next([&] {
            std::lock_guard lk2(mu);
            ++handed_on;
            handed_on_worker += executor::Shared().OnWorker();
            cv.notify_all();
          });
        cv.notify_all();
      }));
  for (int i = 0; i < kN; ++i)
    ASSERT_TRUE(pub->Publish(context::Context::Background(), {"data", u, "n"}, std::to_string(i)));
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 15s, [&] { return order.size() == kN && handed_on == kN / 10; }))
      << order.size() << " delivered, " << handed_on << " handed on";
  // One connection, one receiving thread: the broker's order is kept.
  for (int i = 0; i < kN; ++i) ASSERT_EQ(order[i], std::to_string(i));
  EXPECT_EQ(handler_threads.size(), 1u);
  EXPECT_EQ(handler_threads.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(on_worker, 0) << "an inline handler ran on an executor worker";
  EXPECT_EQ(handed_on_worker, kN / 10) << "handed-on work ran outside the executor";
}

// A transport that only knows Consume: subscribers that ask for inline
// handling get the interface's default.
class ConsumeOnly : public MQ {
 public:
  explicit ConsumeOnly(std::shared_ptr<MQ> inner) : inner_(std::move(inner)) {}
  void Callback(std::shared_ptr<mq::Callback> cb) override { inner_->Callback(std::move(cb)); }
  errors::Status Consume(const context::Context& ctx, const Parts& t, int n, Handler h) override {
    return inner_->Consume(ctx, t, n, std::move(h));
  }
  errors::Status Publish(const context::Context& ctx, const Parts& t, const std::string& p) override {
    return inner_->Publish(ctx, t, p);
  }
  errors::Status UnSubscription(const context::Context& ctx, const Parts& t) override {
    return inner_->UnSubscription(ctx, t);
  }

 private:
  std::shared_ptr<MQ> inner_;
};

TEST_F(MQTTTest, TheDefaultInlineConsumeGoesThroughConsume) {
  if (addr_.empty()) return;
  auto inner = Bus();
  ASSERT_TRUE(inner);
  ConsumeOnly bus(inner);
  std::string u = Unique("default");
  std::promise<std::string> handed_on;
  ASSERT_FALSE(bus.ConsumeInline(context::Context::Background(), {"data", u}, 2, nullptr));
  ASSERT_TRUE(bus.ConsumeInline(
      context::Context::Background(), {"data", u, "#"}, 3,
      [&](const std::string& topic, const Parts& parts, const std::string& payload, const Continue& next) {
        EXPECT_EQ(topic, "data/" + u + "/a/b");
        EXPECT_EQ(parts, (Parts{"data", u, "a/b"}));
        next([&, payload] { handed_on.set_value(payload); });
      }));
  ASSERT_TRUE(bus.Publish(context::Context::Background(), {"data", u, "a", "b"}, "body"));
  auto f = handed_on.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "body");
}

TEST_F(MQTTTest, TheHandOffIsBoundedWhileHandlersAreSlow) {
  if (addr_.empty()) return;
  auto bus = Bus();
  auto pub = Bus();
  ASSERT_TRUE(bus && pub);
  auto& ex = executor::Shared();
  const std::size_t bound = ex.message_queue();
  const int n = static_cast<int>(bound) + 3000;
  std::string u = Unique("bound");
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> handled{0};
  ASSERT_TRUE(bus->Consume(context::Context::Background(), {"data", u, "#"}, 3,
                           [&](const std::string&, const Parts&, const std::string&) {
                             std::unique_lock lk(mu);
                             cv.wait(lk, [&] { return open; });
                             ++handled;
                           }));
  // The publisher runs beside the test, which watches the lane fill up.
  std::atomic<int> failures{0};
  std::thread publisher([&] {
    for (int i = 0; i < n; ++i)
      if (!pub->Publish(context::Context::Background(), {"data", u, "n"}, std::to_string(i))) ++failures;
  });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{publisher};
  // Destroyed first: an early end of the test opens the gate before the join.
  struct Opener {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& open;
    ~Opener() {
      std::lock_guard lk(mu);
      open = true;
      cv.notify_all();
    }
  } opener{mu, cv, open};
  // Every handler waits: the lane fills up to its bound and stays there
  // while the receiving thread waits with the rest (a sanitizer build takes
  // many seconds to get there).
  std::size_t most = 0;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    most = std::max(most, ex.pending_messages());
    if (most >= bound) break;
    std::this_thread::sleep_for(5ms);
  }
  for (int i = 0; i < 100; ++i) {
    most = std::max(most, ex.pending_messages());
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(most, bound) << "the lane must fill to its bound and never beyond";
  EXPECT_EQ(handled.load(), 0);
  {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  publisher.join();
  EXPECT_EQ(failures.load(), 0);
  for (auto until = std::chrono::steady_clock::now() + 20s; handled < n && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(handled.load(), n) << "messages held back by the bound were lost";
}

TEST_F(MQTTTest, UnSubscriptionStopsDelivery) {
  if (addr_.empty()) return;
  auto bus = Bus();
  ASSERT_TRUE(bus);
  std::string u = Unique("unsub");
  Inbox gone, kept;
  auto ctx = context::Context::Background();
  ASSERT_TRUE(bus->Consume(ctx, {"data", u, "a"}, -1, gone.handler()));
  ASSERT_TRUE(bus->Consume(ctx, {"data", u, "b"}, -1, kept.handler()));
  ASSERT_TRUE(bus->Publish(ctx, {"data", u, "a"}, "1"));
  ASSERT_EQ(gone.Wait(1).size(), 1u);
  ASSERT_TRUE(bus->UnSubscription(ctx, {"data", u, "a"}));
  ASSERT_TRUE(bus->Publish(ctx, {"data", u, "a"}, "2"));
  ASSERT_TRUE(bus->Publish(ctx, {"data", u, "b"}, "3"));
  // The broker keeps order per connection: once "3" is handled, "2" would
  // have been queued before it.
  ASSERT_EQ(kept.Wait(1).size(), 1u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gone.size(), 1u);
}

TEST_F(MQTTTest, DoneContextFailsFast) {
  if (addr_.empty()) return;
  auto bus = Bus();
  ASSERT_TRUE(bus);
  auto [cancelled, cancel] = context::Context::Background().WithCancel();
  cancel();
  auto expired = context::Context::Background().WithTimeout(-1s);
  Inbox inbox;
  std::string u = Unique("ctx");
  struct Case {
    context::Context ctx;
    errors::Code code;
  };
  for (const auto& c : {Case{cancelled, errors::Code::kCanceled}, Case{expired, errors::Code::kDeadlineExceeded}}) {
    auto p = bus->Publish(c.ctx, {"data", u}, "x");
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(c.code)) << p.error().Text();
    auto s = bus->Consume(c.ctx, {"data", u}, 2, inbox.handler());
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(c.code)) << s.error().Text();
    auto un = bus->UnSubscription(c.ctx, {"data", u});
    ASSERT_FALSE(un);
    EXPECT_TRUE(un.error().Is(c.code)) << un.error().Text();
  }
  // The refused Consume left no handler behind.
  ASSERT_TRUE(bus->Publish(context::Context::Background(), {"data", u}, "x"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(inbox.size(), 0u);
}

TEST_F(MQTTTest, BadTopicsAreRefusedAndTheConnectionSurvives) {
  if (addr_.empty()) return;
  auto bus = Bus();
  ASSERT_TRUE(bus);
  auto ctx = context::Context::Background();
  Inbox inbox;
  // A broker closes the connection on any of these, which would end the
  // process; they must be refused before anything is sent.
  for (const Parts& topic : {Parts{}, Parts{"data", "+"}, Parts{"data", "#"}, Parts{"data", "a+b"}})
    EXPECT_FALSE(bus->Publish(ctx, topic, "x")) << JoinTopic(topic, "/");
  for (const Parts& filter : {Parts{}, Parts{"data", "#", "x"}, Parts{"data", "a#"}, Parts{"a+", "b"}})
    EXPECT_FALSE(bus->Consume(ctx, filter, 3, inbox.handler())) << JoinTopic(filter, "/");
  std::string u = Unique("bad");
  ASSERT_TRUE(bus->Consume(ctx, {"data", u, "+"}, 3, inbox.handler()));
  ASSERT_TRUE(bus->Publish(ctx, {"data", u, "n"}, "still here"));
  auto got = inbox.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "still here");
}

TEST_F(MQTTTest, PublishingDoesNotWaitWhileTheReceivingThreadIsHeldUp) {
  if (addr_.empty()) return;
  auto bus = Bus();
  auto pub = Bus();
  ASSERT_TRUE(bus && pub);
  // The receiving thread of `bus` is held up in an inline handler (as it is
  // while the message lane is full); the same bus must still publish.
  std::string u = Unique("held");
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  ASSERT_TRUE(bus->ConsumeInline(context::Context::Background(), {"data", u, "in"}, 3,
                                 [&](const std::string&, const Parts&, const std::string&, const Continue&) {
                                   std::unique_lock lk(mu);
                                   held = true;
                                   cv.notify_all();
                                   cv.wait(lk, [&] { return release; });
                                 }));
  Inbox out;
  ASSERT_TRUE(pub->Consume(context::Context::Background(), {"data", u, "out"}, 3, out.handler()));
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    ~Release() {
      std::lock_guard lk(mu);
      release = true;
      cv.notify_all();
    }
  } release_at_end{mu, cv, release};
  ASSERT_TRUE(pub->Publish(context::Context::Background(), {"data", u, "in"}, "hold"));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return held; }));
  }
  constexpr int kN = 200;
  auto ctx = context::Context::Background().WithTimeout(5s);
  for (int i = 0; i < kN; ++i) ASSERT_TRUE(bus->Publish(ctx, {"data", u, "out"}, std::to_string(i))) << i;
  EXPECT_EQ(out.Wait(kN).size(), static_cast<std::size_t>(kN)) << "publications waited behind the receiving thread";
}

TEST_F(MQTTTest, SharedSubscriptionSplitsMessagesBetweenItsMembers) {
  if (addr_.empty()) return;
  auto a = Bus();
  auto b = Bus();
  auto pub = Bus();
  ASSERT_TRUE(a && b && pub);
  auto ctx = context::Context::Background();
  std::string u = Unique("share");
  std::string group = "g" + u;
  std::mutex mu;
  std::condition_variable cv;
  std::multiset<std::string> got;
  std::map<std::string, int> per_member;
  auto member = [&](std::string name) {
    return [&, name](const std::string& topic, const Parts& parts, const std::string& payload) {
      std::lock_guard lk(mu);
      // The handler sees the topic the message was published on, never the
      // share prefix.
      EXPECT_EQ(topic, "data/" + u + "/n");
      EXPECT_EQ(parts, (Parts{"data", u, "n"}));
      got.insert(payload);
      ++per_member[name];
      cv.notify_all();
    };
  };
  ASSERT_TRUE(a->Consume(ctx, {"$share", group, "data", u, "#"}, 3, member("a")));
  ASSERT_TRUE(b->Consume(ctx, {"$share", group, "data", u, "#"}, 3, member("b")));
  constexpr int kN = 200;
  for (int i = 0; i < kN; ++i) ASSERT_TRUE(pub->Publish(ctx, {"data", u, "n"}, std::to_string(i)));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 15s, [&] { return got.size() >= kN; })) << got.size();
  }
  std::this_thread::sleep_for(200ms);  // room for duplicates to show up
  std::lock_guard lk(mu);
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kN));
  for (int i = 0; i < kN; ++i) EXPECT_EQ(got.count(std::to_string(i)), 1u) << i;
  EXPECT_GT(per_member["a"], 0);
  EXPECT_GT(per_member["b"], 0);
}

// The CONNECT packet as a server sees it: protocol "MQTT" level 4, a clean
// session, a 60 s keep-alive, an empty client identifier, and the user name
// and password only when configured.
TEST(MQTTConnect, TheConnectPacketCarriesTheSessionSettings) {
  struct Case {
    std::string user, pass;
  };
  for (const auto& c : {Case{"", ""}, Case{"svc", "s3cret"}}) {
    SCOPED_TRACE("user '" + c.user + "'");
    mqtest::ConnectProbe probe;
    config::MQTT cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = probe.port();
    cfg.Username = c.user;
    cfg.Password = c.pass;
    auto built = NewMQ({}, cfg, {});
    ASSERT_TRUE(built) << built.error().Text();
    std::string want("\x00\x04MQTT\x04", 7);
    want.push_back(static_cast<char>(0x02 | (c.user.empty() ? 0 : 0x80) | (c.pass.empty() ? 0 : 0x40)));
    want += std::string("\x00\x3c", 2);  // keep-alive 60 s
    want += std::string("\x00\x00", 2);  // empty client identifier
    for (const std::string* field : {&c.user, &c.pass}) {
      if (field->empty()) continue;
      want.push_back(static_cast<char>(field->size() >> 8));
      want.push_back(static_cast<char>(field->size() & 0xFF));
      want += *field;
    }
    EXPECT_EQ(probe.Connect(5s), want);
    built->second();
  }
}

// A burst far beyond what a broker at its default limits holds for one
// connection (max_queued_messages 1000, QoS 0 included) is taken whole: the
// transport reads at the broker's pace. A subscriber that stops reading
// loses much of the same burst at that broker: the broker really drops.
TEST(MQTTBurst, ABurstBeyondTheBrokersDefaultQueueIsTakenWhole) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer build reads too slowly to keep the broker's pace";
#endif
  mqtest::PrivateBroker own;  // Debian's defaults, like the stack's second broker
  int port = 0;
  std::string addr = testing_env::Get("STATUS_TEST_MQTT_DEFAULT_ADDR");
  if (addr.empty()) {
    ASSERT_EQ(own.Start(), "");
    port = own.port();
  } else {
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  constexpr int kBurst = 50000;
  const std::string payload(280, 'x');
  std::string u = Unique("burst");

  // The control: subscribed, but reading nothing while the burst goes out.
  {
    mqtest::RawClient idle, pub;
    ASSERT_TRUE(idle.Connect(port) && idle.Subscribe("burst/" + u + "/idle"));
    ASSERT_TRUE(pub.Connect(port));
    ASSERT_TRUE(pub.Send(mqtest::EncodeBurst("burst/" + u + "/idle", payload, kBurst)));
    std::this_thread::sleep_for(1s);  // the broker has routed (or dropped) all of it
    long got = idle.CountPublishes(1s);
    EXPECT_LT(got, kBurst) << "the broker kept the whole burst for a subscriber that did not read";
  }

  config::MQTT cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = port;
  auto built = NewMQ({}, cfg, {});
  ASSERT_TRUE(built) << built.error().Text();
  struct Cleanup {
    errors::CleanupFunc f;
    ~Cleanup() { f(); }
  } cleanup{built->second};
  auto bus = built->first;
  std::atomic<long> got{0};
  ASSERT_TRUE(bus->ConsumeInline(context::Context::Background(), {"burst", u, "bus"}, 3,
                                 [&](const std::string&, const Parts&, const std::string& body, const Continue&) {
                                   if (body.size() == payload.size()) got.fetch_add(1, std::memory_order_relaxed);
                                 }));
  mqtest::RawClient pub;
  ASSERT_TRUE(pub.Connect(port));
  ASSERT_TRUE(pub.Send(mqtest::EncodeBurst("burst/" + u + "/bus", payload, kBurst)));
  for (auto until = std::chrono::steady_clock::now() + 60s;
       got.load() < kBurst && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(got.load(), kBurst);
}

// Counts open file descriptors and threads of this process.
std::pair<int, int> OpenFilesAndThreads() {
  auto count = [](const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
      while (readdir(d)) ++n;
      closedir(d);
    }
    return n;
  };
  return {count("/proc/self/fd"), count("/proc/self/task")};
}

TEST(MQTTConnect, UnreachableBrokerFailsAndLeavesNothingOpen) {
  config::MQTT cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = mqtest::FreePort();
  executor::Shared();  // its threads are not the bus's
  // Clients of earlier tests may still be winding down: start from a settled
  // count, and allow it only to shrink.
  auto before = OpenFilesAndThreads();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    auto now = OpenFilesAndThreads();
    if (now == before) break;
    before = now;
  }
  auto built = NewMQ({}, cfg, {});
  ASSERT_FALSE(built);
  EXPECT_FALSE(built.error().Text().empty());
  EXPECT_NE(built.error().Text().find("MQTT error"), std::string::npos) << built.error().Text();
  // The library's threads end shortly after its last client goes.
  auto after = OpenFilesAndThreads();
  for (int i = 0; i < 50 && (after.first > before.first || after.second > before.second); ++i) {
    std::this_thread::sleep_for(100ms);
    after = OpenFilesAndThreads();
  }
  EXPECT_LE(after.first, before.first) << "file descriptors left open";
  EXPECT_LE(after.second, before.second) << "threads left running";
}

TEST_F(MQTTTest, CleanupDisconnectsAndIsSafeToRepeat) {
  if (addr_.empty()) return;
  auto built = NewMQ({}, cfg_, {});
  ASSERT_TRUE(built) << built.error().Text();
  auto [bus, cleanup] = std::move(*built);
  auto other = Bus();
  ASSERT_TRUE(other);
  std::string u = Unique("cleanup");
  Inbox inbox;
  auto ctx = context::Context::Background();
  ASSERT_TRUE(bus->Consume(ctx, {"data", u}, 2, inbox.handler()));
  ASSERT_TRUE(other->Publish(ctx, {"data", u}, "before"));
  ASSERT_EQ(inbox.Wait(1).size(), 1u);

  auto t0 = std::chrono::steady_clock::now();
  cleanup();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  cleanup();  // a second run does nothing

  EXPECT_FALSE(bus->Publish(ctx, {"data", u}, "after"));
  ASSERT_TRUE(other->Publish(ctx, {"data", u}, "after"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(inbox.size(), 1u);
}

// A clean-up run from a handler on the receiving thread cannot join that
// thread; the bus's end still waits for it, wherever the last hold on the
// bus goes (the test's thread, or the handler itself), so the thread never
// returns into a bus that is gone.
TEST_F(MQTTTest, ACleanupFromAHandlerLeavesNoThreadBehindTheBus) {
  if (addr_.empty()) return;
  // What the handler and the bus's end saw.
  struct Seen {
    std::atomic<bool> cleaned{false};      // the handler's clean-up returned
    std::atomic<bool> back{false};         // the handler is about to return into the bus
    std::atomic<bool> ended{false};        // the bus is being destroyed
    std::atomic<bool> back_at_end{false};  // `back` as the bus's end saw it
  };
  // Lives as long as the bus: its destructor marks the bus's end.
  struct EndWatcher : Callback {
    explicit EndWatcher(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
    ~EndWatcher() override {
      seen->back_at_end.store(seen->back.load());
      seen->ended.store(true);
    }
    errors::Status Connect(MQ&) override { return errors::Ok(); }
    errors::Status Lost(MQ&, const errors::Error&) override { return errors::Ok(); }
    std::shared_ptr<Seen> seen;
  };
  auto pub = Bus();
  ASSERT_TRUE(pub);
  for (bool dropped_in_handler : {false, true}) {
    SCOPED_TRACE(dropped_in_handler ? "the handler lets go of the bus" : "the test lets go of the bus");
    auto built = NewMQ({}, cfg_, {});
    ASSERT_TRUE(built) << built.error().Text();
    auto [bus, cleanup] = std::move(*built);
    auto seen = std::make_shared<Seen>();
    bus->Callback(std::make_shared<EndWatcher>(seen));
    std::shared_ptr<MQ> held = bus;
    bus.reset();
    const std::string u = Unique("handler_cleanup");
    ASSERT_TRUE(held->ConsumeInline(context::Context::Background(), {"data", u}, 2,
                                    [&held, cleanup = cleanup, seen, dropped_in_handler](
                                        const std::string&, const Parts&, const std::string&, const Continue&) {
                                      if (seen->cleaned.load()) return;
                                      cleanup();
                                      if (dropped_in_handler) held.reset();
                                      seen->cleaned.store(true);
                                      std::this_thread::sleep_for(300ms);
                                      seen->back.store(true);
                                    }));
    ASSERT_TRUE(pub->Publish(context::Context::Background(), {"data", u}, "stop"));
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!seen->cleaned.load() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(seen->cleaned.load());
    if (!dropped_in_handler) held.reset();
    while (!seen->ended.load() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(seen->ended.load()) << "the bus was never destroyed";
    EXPECT_TRUE(seen->back_at_end.load()) << "the bus went while its receiving thread was still in a handler";
  }
}

// A lost broker connection reaches the watchers with its cause, in the
// order they registered; the transport itself ends nothing, a watcher
// decides (as the service does: the fatal line, status 1), and a watcher's
// error is fatal before the later ones run. Shown with a child process and
// a private broker that the test kills.
TEST(MQTTLost, LosingTheBrokerIsReportedAndAWatcherDecides) {
  struct Case {
    std::string watchers;
    std::string out;    // what the watchers printed
    std::string fatal;  // the fatal line's message; empty: the process lives on
    bool lost_line;     // whether "MQTT Lost错误" is logged
  };
  const Case cases[] = {
      {"", "", "", false},
      {"ok,ok", "lost 0: connection lost\nlost 1: connection lost\n", "", false},
      {"ok,exit,ok", "lost 0: connection lost\nlost 1: connection lost\n", "MQTT Lost错误: connection lost", true},
      {"fail,exit", "lost 0: connection lost\n", "lost callback err, boom 0", false},
      {"ok,fail,ok", "lost 0: connection lost\nlost 1: connection lost\n", "lost callback err, boom 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("watchers '" + c.watchers + "'");
    mqtest::PrivateBroker broker;
    ASSERT_EQ(broker.Start(), "");
    mqtest::Child child({MQ_FATAL_CHILD, "127.0.0.1", std::to_string(broker.port()), c.watchers});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.WaitForOutput("ready\n", 10s)) << child.Finish(1s).err;
    broker.Kill();
    if (c.fatal.empty()) {
      // Nothing decides: the process is still there well after the loss.
      ASSERT_TRUE(c.out.empty() || child.WaitForOutput(c.out, 20s)) << child.Finish(1s).err;
      auto r = child.Finish(2s);
      EXPECT_FALSE(r.exited) << "status " << r.status << "\n" << r.err;
      EXPECT_EQ(r.out, "ready\n" + c.out);
      EXPECT_EQ(r.err.find("level=fatal"), std::string::npos) << r.err;
      continue;
    }
    auto r = child.Finish(20s);
    ASSERT_TRUE(r.exited) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "ready\n" + c.out);
    EXPECT_NE(r.err.find("level=fatal"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.fatal), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("MQTT Lost错误") != std::string::npos, c.lost_line) << r.err;
  }
}

// A batch goes out whole and in order; a publication refused before sending
// is reported by its index and does not stop the rest.
TEST_F(MQTTTest, ABatchGoesOutInOrderAndReportsEachRefusedPublication) {
  if (addr_.empty()) return;
  auto sub = Bus();
  auto pub = Bus();
  ASSERT_TRUE(sub && pub);
  std::string u = Unique("batch");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  auto ctx = context::Context::Background();
  ASSERT_TRUE(sub->ConsumeInline(ctx, {"node", u, "#"}, 3,
                                 [&](const std::string& topic, const Parts&, const std::string& body, const Continue&) {
                                   std::lock_guard lk(mu);
                                   got.push_back(topic + " " + body);
                                   cv.notify_all();
                                 }));
  constexpr int kN = 20000;  // several write blocks
  const std::string body(200, 'b');
  std::vector<std::string> bodies;
  for (int i = 0; i < kN; ++i) bodies.push_back(std::to_string(i) + body);
  std::vector<Publication> batch;
  std::vector<std::string> want;
  for (int i = 0; i < kN; ++i) {
    const std::string asset = i == 500 ? "bad+" : "a" + std::to_string(i);
    batch.push_back({{"node", u, asset}, bodies[i]});
    if (i != 500) want.push_back("node/" + u + "/" + asset + " " + bodies[i]);
  }
  std::vector<std::size_t> refused;
  auto st = pub->PublishBatch(ctx, batch, [&](std::size_t i, const errors::Error&) { refused.push_back(i); });
  EXPECT_FALSE(st);
  EXPECT_EQ(refused, (std::vector<std::size_t>{500}));
  std::unique_lock lk(mu);
  cv.wait_for(lk, 20s, [&] { return got.size() >= want.size(); });
  EXPECT_EQ(got, want);
}

// Write system calls made by this thread so far.
long ThreadWrites() {
  std::FILE* f = std::fopen("/proc/thread-self/io", "r");
  if (!f) return -1;
  char line[128];
  long n = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "syscw: %ld", &n) == 1) break;
  std::fclose(f);
  return n;
}

// A batch reaches the socket in a few large writes where the same messages
// published one by one take a write each; over plain TCP and over TLS.
TEST_F(MQTTTest, ABatchTakesAFewWritesWhereSinglePublicationsTakeOneEach) {
  if (addr_.empty()) return;
  if (ThreadWrites() < 0) GTEST_SKIP() << "no per-thread i/o accounting here";
  const std::string tls_addr = testing_env::Get("STATUS_TEST_MQTT_TLS_ADDR");
  const std::string dir = testing_env::Get("STATUS_TEST_TLS_DIR");
  std::vector<std::pair<const char*, config::MQTT>> links{{"plain TCP", cfg_}};
  if (!tls_addr.empty() && !dir.empty()) {
    auto tls = ConfigFor(tls_addr);
    tls.TLS = true;
    tls.TLSCAFile = dir + "/ca.pem";
    links.emplace_back("TLS", tls);
  }
  constexpr int kN = 2000;
  const std::string body(200, 'w');
  std::vector<Publication> batch;
  for (int i = 0; i < kN; ++i) batch.push_back({{"node", Unique("writes"), "a"}, body});
  for (auto& [name, cfg] : links) {
    SCOPED_TRACE(name);
    auto built = NewMQ({}, cfg, {});
    ASSERT_TRUE(built) << built.error().Text();
    auto [bus, cleanup] = std::move(*built);
    auto ctx = context::Context::Background();
    long before = ThreadWrites();
    for (const auto& p : batch) ASSERT_TRUE(bus->Publish(ctx, p.topicParams, std::string(p.payload)));
    const long single = ThreadWrites() - before;
    before = ThreadWrites();
    ASSERT_TRUE(bus->PublishBatch(ctx, batch));
    const long batched = ThreadWrites() - before;
    EXPECT_GE(single, kN);
    EXPECT_LE(batched, kN / 40) << "single publications took " << single;
    cleanup();
  }
}

// What the broker answers the CONNECT with decides the start: a refusal
// names the broker's reason, a packet that breaks the protocol names the
// rule.
TEST(MQTTConnect, TheBrokersAnswerDecidesTheStart) {
  struct Case {
    const char* name;
    std::string answer;
    std::string want;
  };
  const Case cases[] = {
      {"refused", std::string("\x20\x02\x00\x05", 4), "MQTT error [5]: connection refused: not authorized"},
      {"bad user", std::string("\x20\x02\x00\x04", 4), "MQTT error [4]: connection refused: bad user name or password"},
      {"a session on a clean session", std::string("\x20\x02\x01\x00", 4), "session present on a clean session"},
      {"no CONNACK first", std::string("\xD0\x00", 2), "the first packet is not a CONNACK"},
      {"a broken length", std::string("\x20\xFF\xFF\xFF\xFF\x01", 6), "remaining length longer than four bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mqtest::ConnectProbe probe(c.answer);
    config::MQTT cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = probe.port();
    auto t0 = std::chrono::steady_clock::now();
    auto built = NewMQ({}, cfg, {});
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().Text().find(c.want), std::string::npos) << built.error().Text();
    EXPECT_EQ(built.error().Text().rfind("MQTT error", 0), 0u) << built.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
}

// A broker that takes the connection and never answers fails the start at
// the 20 s connect limit, with plain TCP (no CONNACK) and with TLS (no
// handshake) alike; the two run side by side.
TEST(MQTTConnect, ABrokerThatNeverAnswersFailsAtTheConnectLimit) {
  mqtest::ConnectProbe plain(""), tls("");
  auto start = [](int port, bool use_tls) {
    return std::async(std::launch::async, [port, use_tls] {
      config::MQTT cfg;
      cfg.Host = "127.0.0.1";
      cfg.Port = port;
      cfg.TLS = use_tls;
      auto t0 = std::chrono::steady_clock::now();
      auto built = NewMQ({}, cfg, {});
      return std::pair(built ? std::string("connected") : built.error().Text(), std::chrono::steady_clock::now() - t0);
    });
  };
  auto a = start(plain.port(), false);
  auto b = start(tls.port(), true);
  const auto [plain_text, plain_took] = a.get();
  const auto [tls_text, tls_took] = b.get();
  EXPECT_EQ(plain_text, "MQTT error: no answer from tcp://127.0.0.1:" + std::to_string(plain.port()) + " within 20s");
  EXPECT_EQ(tls_text, "MQTT error: TLS to tls://127.0.0.1:" + std::to_string(tls.port()) +
                          ": no TLS handshake within the connect time limit (is it a TLS port?)");
  for (auto took : {plain_took, tls_took}) {
    EXPECT_GE(took, 19s);
    EXPECT_LT(took, 25s);
  }
}

// Records the causes of lost connections.
struct LostWatcher : Callback {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> causes;
  errors::Status Connect(MQ&) override { return errors::Ok(); }
  errors::Status Lost(MQ&, const errors::Error& e) override {
    std::lock_guard lk(mu);
    causes.push_back(e.Text());
    cv.notify_all();
    return errors::Ok();
  }
  std::vector<std::string> Wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, limit, [&] { return !causes.empty(); });
    return causes;
  }
};

// The keep-alive, with a 2 s period: an idle connection stays up past the
// broker's limit of one and a half periods (its pings keep it), and a broker
// that leaves a ping unanswered for the ping time-out is taken as gone.
TEST(MQTTKeepAlive, PingsKeepAnIdleConnectionAndAnUnansweredPingEndsIt) {
  const MQTTTiming timing{std::chrono::seconds(2), std::chrono::seconds(2)};
  {
    SCOPED_TRACE("the stack's broker");
    REQUIRE_SERVER(addr, "STATUS_TEST_MQTT_ADDR");
    auto built = NewMQTTClientWithTiming(ConfigFor(addr), timing);
    ASSERT_TRUE(built) << built.error().Text();
    auto [bus, cleanup] = std::move(*built);
    auto w = std::make_shared<LostWatcher>();
    bus->Callback(w);
    auto ctx = context::Context::Background();
    std::string u = Unique("keepalive");
    Inbox inbox;
    ASSERT_TRUE(bus->Consume(ctx, {"data", u}, 2, inbox.handler()));
    // Mosquitto looks at its clients' keep-alive every few seconds: 12 s is well past.
    EXPECT_TRUE(w->Wait(12s).empty()) << "the broker dropped an idle connection: " << w->causes.front();
    auto other = NewMQ({}, ConfigFor(addr), {});
    ASSERT_TRUE(other) << other.error().Text();
    ASSERT_TRUE(other->first->Publish(ctx, {"data", u}, "still up"));
    EXPECT_EQ(inbox.Wait(1).size(), 1u);
    other->second();
    cleanup();
  }
  {
    SCOPED_TRACE("a broker that answers nothing after its CONNACK");
    mqtest::ConnectProbe probe;
    config::MQTT cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = probe.port();
    auto built = NewMQTTClientWithTiming(cfg, timing);
    ASSERT_TRUE(built) << built.error().Text();
    auto [bus, cleanup] = std::move(*built);
    auto t0 = std::chrono::steady_clock::now();
    auto w = std::make_shared<LostWatcher>();
    bus->Callback(w);
    auto causes = w->Wait(10s);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(causes, (std::vector<std::string>{"connection lost: no answer from the broker within the keep-alive"}));
    EXPECT_GE(took, 3s) << "taken as gone before a ping could be answered";
    EXPECT_LT(took, 7s);
    cleanup();
  }
}

// A packet that breaks the protocol once connected ends the connection like
// a loss: the watchers hear why, and publishing fails from then on.
TEST(MQTTLost, APacketThatBreaksTheRulesEndsTheConnection) {
  // A QoS 1 PUBLISH on a QoS 0 subscription, a second after the CONNACK.
  mqtest::ConnectProbe probe(std::string("\x20\x02\x00\x00", 4), std::string("\x32\x06\x00\x01t\x00\x01x", 8), 1s);
  config::MQTT cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = probe.port();
  auto built = NewMQ({}, cfg, {});
  ASSERT_TRUE(built) << built.error().Text();
  auto [bus, cleanup] = std::move(*built);
  struct Watcher : Callback {
    std::mutex mu;
    std::condition_variable cv;
    std::string cause;
    errors::Status Connect(MQ&) override { return errors::Ok(); }
    errors::Status Lost(MQ&, const errors::Error& e) override {
      std::lock_guard lk(mu);
      cause = e.Text();
      cv.notify_all();
      return errors::Ok();
    }
  };
  auto w = std::make_shared<Watcher>();
  bus->Callback(w);
  {
    std::unique_lock lk(w->mu);
    ASSERT_TRUE(w->cv.wait_for(lk, 10s, [&] { return !w->cause.empty(); }));
    EXPECT_EQ(w->cause,
              "connection lost: malformed packet from the broker: PUBLISH above QoS 0 on a QoS 0 subscription");
  }
  auto st = bus->Publish(context::Context::Background(), {"data", "x"}, "after");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "MQTT error: not connected");
  cleanup();
}

}  // namespace
}  // namespace service::init::mq
