/*
 * Exercises the AMQP bus that NewMQ builds, against a running broker. The fixture opens a second,
 * independent client beside the bus, so a test can publish, fetch or look up names without relying
 * on the code under test. Handlers run on other threads; they store what they receive under a
 * mutex, and the test waits on a condition variable with a time limit. Subscriptions are made
 * before messages are published, because a topic exchange drops what no queue is bound to. The
 * loss tests cut the connections through a proxy, or stop a private broker and watch how a child
 * process ends.
 */
#include "service/init/mq/amqp.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "amqp_peer.h"
#include "broker.h"
#include "service/executor/executor.h"
#include "service/init/mq/amqp_rabbit.h"  // the transport class, for its type
#include "service/init/mq/mq.h"
#include "service/logger/logger.h"
#include "testing/env.h"
#include "testing/proxy.h"

namespace service::init::mq {
namespace {

using namespace std::chrono_literals;
using context::Context;
using Parts = std::vector<std::string>;

// Holds copies of a handler's arguments, which are references and may not outlive the call.
struct Delivery {
  std::string topic;
  Parts parts;
  std::string payload;
};

// Collects what a handler receives (from any number of tasks at once).
class Inbox {
 public:
  // The returned function holds a plain pointer to this Inbox, so it must not be called once the
  // Inbox is gone.
  Handler handler() {
    return [this](const std::string& topic, const Parts& parts, const std::string& payload) {
      std::lock_guard lk(mu_);
      got_.push_back({topic, parts, payload});
      cv_.notify_all();
    };
  }
  // Returns a copy of everything received so far, as soon as n deliveries are there or the limit
  // passes. The result may be shorter or longer than n, so callers check its size.
  std::vector<Delivery> Wait(std::size_t n, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return got_.size() >= n; });
    return got_;
  }
  // Does not wait, which suits checks that nothing further has arrived.
  std::size_t size() {
    std::lock_guard lk(mu_);
    return got_.size();
  }

 private:
  // Guards got_, which handlers on several threads append to.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivery> got_;
};

// A name no other test run uses.
std::string Unique(const std::string& base) {
  // The counter separates names within one process, and the seed, drawn once, separates processes:
  // the first call with "ex" gives "ex-<seed>-0", the next ends in "-1".
  static std::atomic<int> n{0};
  static const unsigned seed = std::random_device{}();
  return base + "-" + std::to_string(seed) + "-" + std::to_string(n++);
}

// Values are std::any so that a test can also store something that is not text under a name.
// WithValue returns a new context, hence the reassignment in the loop.
Context With(std::map<std::string, std::any> values) {
  Context ctx = Context::Background();
  for (auto& [k, v] : values) ctx = ctx.WithValue(k, v);
  return ctx;
}

config::RabbitMQ ConfigFor(const std::string& addr) {
  config::RabbitMQ cfg;
  // Splits at the last colon, so "host:5672" gives "host" and 5672. A missing or non-numeric port
  // makes std::stoi throw.
  auto colon = addr.rfind(':');
  cfg.Host = addr.substr(0, colon);
  cfg.Port = std::stoi(addr.substr(colon + 1));
  cfg.Username = "guest";
  cfg.Password = "guest";
  return cfg;
}

config::MQ Rabbit(std::string type = "rabbit") {
  config::MQ m;
  m.MQType = std::move(type);
  return m;
}

// A test asks for names with Exchange() and QueueName() and for a bus with Bus(); TearDown then
// undoes all three. The peer has its own connection, so it still works when a bus has failed.
class AMQPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_ = testing_env::RequireServer("STATUS_TEST_AMQP_ADDR");
    // Without an address neither cfg_ nor peer_ is set up, which is why the tests and TearDown
    // repeat this check.
    if (addr_.empty()) return;
    cfg_ = ConfigFor(addr_);
    // Connect returns the reason for a failure, or "" on success. A fatal failure in SetUp makes
    // GoogleTest skip the test body.
    ASSERT_EQ(peer_.Connect(cfg_.Host, cfg_.Port), "");
  }
  void TearDown() override {
    // Buses are closed before their queues and exchanges are deleted. Deletion results are
    // ignored, since a name may never have been declared or may already be gone.
    for (auto& c : cleanups_) c();
    if (addr_.empty()) return;
    for (auto& q : queues_) (void)peer_.DeleteQueue(q);
    for (auto& e : exchanges_) (void)peer_.DeleteExchange(e);
  }
  // Returns null after recording the failure, so callers assert on the result before using it.
  std::shared_ptr<MQ> Bus(config::MQ m = Rabbit()) {
    auto built = NewMQ(m, {}, cfg_);
    EXPECT_TRUE(built) << built.error().Text();
    if (!built) return nullptr;
    // Registered here so that the bus is closed even when the test returns early from an
    // assertion.
    cleanups_.push_back(built->second);
    return built->first;
  }
  // Names removed from the broker after the test.
  std::string Exchange() { return exchanges_.emplace_back(Unique("ex")); }
  // Records the name and hands out a copy of it; nothing is declared on the broker yet.
  std::string QueueName() { return queues_.emplace_back(Unique("qu")); }

  std::string addr_;
  config::RabbitMQ cfg_;
  mqtest::AMQPPeer peer_;
  std::vector<errors::CleanupFunc> cleanups_;
  std::vector<std::string> exchanges_, queues_;
};

TEST_F(AMQPTest, NewMQPicksAMQPForRabbitInAnyCase) {
  if (addr_.empty()) return;
  for (std::string type : {"rabbit", "Rabbit", "RABBIT", "rAbBiT"}) {
    auto built = NewMQ(Rabbit(type), {}, cfg_);
    ASSERT_TRUE(built) << type << ": " << built.error().Text();
    // The qualified name means the transport class; a plain Rabbit would find the helper function
    // above, which hides it in this scope.
    EXPECT_NE(dynamic_cast<mq::Rabbit*>(built->first.get()), nullptr) << type;
    built->second();
    built->second();  // a second clean-up does nothing
  }
  // Not AMQP: "rabbitmq" goes to MQTT, which points nowhere here.
  config::MQTT nowhere;
  nowhere.Host = "127.0.0.1";
  nowhere.Port = testing_env::ClosedPort();
  auto mqtt = NewMQ(Rabbit("rabbitmq"), nowhere, cfg_);
  ASSERT_FALSE(mqtt);
  // A failure is expected either way, so the check is on whose failure it is: the text must not
  // come from the AMQP side.
  EXPECT_EQ(mqtt.error().Text().find("AMQP"), std::string::npos) << mqtt.error().Text();

  struct Case {
    std::string name;
    config::RabbitMQ cfg;
    std::string want;  // part of the error
  };
  // Each broken configuration is a copy of the working one with a single field changed, so the
  // error can be tied to that field.
  config::RabbitMQ closed = cfg_;
  closed.Port = testing_env::ClosedPort();
  config::RabbitMQ wrong_password = cfg_;
  wrong_password.Password = "not-the-password";
  config::RabbitMQ no_vhost = cfg_;
  no_vhost.VHost = "no-such-vhost";
  const Case cases[] = {
      {"closed port", closed, "dial tcp 127.0.0.1:" + std::to_string(closed.Port)},
      {"wrong password", wrong_password, "ACCESS_REFUSED"},
      {"unknown vhost", no_vhost, "no-such-vhost"},
  };
  for (const auto& c : cases) {
    auto built = NewMQ(Rabbit(), {}, c.cfg);
    ASSERT_FALSE(built) << c.name;
    const std::string& text = built.error().Text();
    // rfind with position 0 tests for a prefix: the wrapper text comes first, and the cause
    // follows it.
    EXPECT_EQ(text.rfind("创建AMQP客户端错误: ", 0), 0u) << c.name << ": " << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << c.name << ": " << text;
    EXPECT_TRUE(built.error().Is(errors::Code::kTransport)) << c.name << ": the cause's code is kept";
    // The configured password must not leak into an error text that may be logged.
    EXPECT_EQ(text.find("not-the-password"), std::string::npos) << text;
  }
}

// "data", "#" binds data.# on a topic exchange; routing keys reach the
// handler whole and split into at most splitN parts on ".".
TEST_F(AMQPTest, ConsumeBindsJoinedKeyAndSplitsRoutingKeys) {
  if (addr_.empty()) return;
  config::MQ m = Rabbit();
  m.TopicPrefix = "prefix";  // must have no effect on any key
  auto bus = Bus(m);
  ASSERT_TRUE(bus);
  const std::string ex = Exchange();

  struct Case {
    std::string first;  // first word of the binding "<first>.#"
    int splitN;
    std::map<std::string, Parts> want;  // routing key -> parts
  };
  // A positive splitN caps the number of parts, and the last one keeps the rest: with 3,
  // "data.proj.pump.extra" ends in "pump.extra". -1 splits without a cap, 0 gives no parts, and 1
  // gives the whole key.
  const Case cases[] = {
      {"data",
       3,
       {{"data.proj.pump", {"data", "proj", "pump"}},
        {"data.proj.pump.extra", {"data", "proj", "pump.extra"}},
        {"data.proj", {"data", "proj"}},
        {"data", {"data"}}}},  // "#" matches zero words too
      {"all", -1, {{"all.a.b.c", {"all", "a", "b", "c"}}}},
      {"none", 0, {{"none.a.b", {}}}},
      {"one", 1, {{"one.a.b", {"one.a.b"}}}},
  };
  // Inboxes are held by pointer because they contain a mutex and cannot move, and because the
  // handlers keep their addresses while the vector grows.
  std::vector<std::unique_ptr<Inbox>> inboxes;
  for (const auto& c : cases) {
    const std::string qu = QueueName();
    auto& inbox = *inboxes.emplace_back(std::make_unique<Inbox>());
    // The four queues share one exchange but have different first words, so a key reaches just the
    // queue of its own case.
    ASSERT_TRUE(bus->Consume(With({{"exchange", ex}, {"queue", qu}}), {c.first, "#"}, c.splitN, inbox.handler()));
    // Declared as asked: the broker knows both names now.
    EXPECT_TRUE(peer_.QueueExists(qu));
    EXPECT_TRUE(peer_.ExchangeExists(ex));
  }
  ASSERT_EQ(peer_.Publish(ex, "node.proj.pump", "{}"), "");  // bound by nobody
  ASSERT_EQ(peer_.Publish(ex, "prefix.data.x", "{}"), "");   // nor this
  // The body repeats the key, which lets the check below match each payload to its topic whatever
  // the order of arrival.
  for (const auto& c : cases)
    for (const auto& [key, parts] : c.want) ASSERT_EQ(peer_.Publish(ex, key, "body of " + key), "");

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto got = inboxes[i]->Wait(c.want.size());
    ASSERT_EQ(got.size(), c.want.size()) << c.first;
    for (const auto& d : got) {
      auto it = c.want.find(d.topic);
      ASSERT_NE(it, c.want.end()) << "unexpected routing key " << d.topic;
      EXPECT_EQ(d.parts, it->second) << d.topic;
      EXPECT_EQ(d.payload, "body of " + d.topic);
    }
  }
  // Wait returned as soon as the expected number was there; this pause gives a wrongly routed
  // message time to show up before the count is taken again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(inboxes[0]->size(), cases[0].want.size()) << "an unbound key was delivered";
}

TEST_F(AMQPTest, TwoSubscriptionsAtOnceEachGetTheirOwnKeys) {
  if (addr_.empty()) return;
  auto bus = Bus();
  ASSERT_TRUE(bus);
  const std::string ex = Exchange();
  const std::string qa = QueueName(), qb = QueueName();
  Inbox data, node;
  // Each subscription needs its own queue: two consumers on one queue would share its messages
  // between them.
  ASSERT_TRUE(bus->Consume(With({{"exchange", ex}, {"queue", qa}}), {"data", "#"}, 3, data.handler()));
  ASSERT_TRUE(bus->Consume(With({{"exchange", ex}, {"queue", qb}}), {"node", "#"}, 3, node.handler()));

  constexpr int kEach = 500;
  // A failed assertion here leaves only the lambda, ending that thread's sending; the counts below
  // then fall short too.
  auto send = [&](const std::string& first) {
    auto ctx = With({{"exchange", ex}});
    for (int i = 0; i < kEach; ++i)
      ASSERT_TRUE(bus->Publish(ctx, {first, "p", "a" + std::to_string(i)}, std::to_string(i)));
  };
  // Both threads publish through the same bus at once. They are joined before the locals they
  // refer to go away.
  std::thread t1(send, "data"), t2(send, "node");
  t1.join();
  t2.join();
  auto got_data = data.Wait(kEach);
  auto got_node = node.Wait(kEach);
  ASSERT_EQ(got_data.size(), static_cast<std::size_t>(kEach));
  ASSERT_EQ(got_node.size(), static_cast<std::size_t>(kEach));
  // The keys data.p.a0 to data.p.a499 are distinct, so 500 deliveries with 500 different topics
  // leave no room for a duplicate.
  std::set<std::string> keys;
  for (const auto& d : got_data) {
    EXPECT_EQ(d.parts[0], "data");
    keys.insert(d.topic);
  }
  for (const auto& d : got_node) EXPECT_EQ(d.parts[0], "node");
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kEach)) << "each message exactly once";
}

// Each delivery is handled as a task of its own: a handler waiting for the
// next message's handler does not hold that message back.
TEST_F(AMQPTest, DeliveriesOfOneSubscriptionAreHandledConcurrently) {
  if (addr_.empty()) return;
  auto bus = Bus();
  ASSERT_TRUE(bus);
  const std::string ex = Exchange(), qu = QueueName();
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu, unlike overlapped, which is atomic because the test polls it without the lock.
  int started = 0;
  std::atomic<int> overlapped{0};
  ASSERT_TRUE(bus->Consume(With({{"exchange", ex}, {"queue", qu}}), {"data", "#"}, 3,
                           [&](const std::string&, const Parts&, const std::string&) {
                             std::unique_lock lk(mu);
                             ++started;
                             cv.notify_all();
                             // Waiting releases mu, so a second handler can enter. If deliveries
                             // ran one after another, the first would time out at started == 1 and
                             // not count, and the second would count alone: overlapped would end
                             // at 1 instead of 2.
                             if (cv.wait_for(lk, 10s, [&] { return started >= 2; })) ++overlapped;
                           }));
  auto ctx = With({{"exchange", ex}});
  ASSERT_TRUE(bus->Publish(ctx, {"data", "p", "a"}, "1"));
  ASSERT_TRUE(bus->Publish(ctx, {"data", "p", "b"}, "2"));
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 15s, [&] { return started >= 2; }));
  // The handlers need mu again to return from their wait, so it is released before polling for
  // their result.
  lk.unlock();
  // Allows up to a second (100 rounds of 10 ms) for both handlers to get from waking to counting.
  for (int i = 0; i < 100 && overlapped.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(overlapped.load(), 2);
}

// Inline handlers run on the receiving thread in the broker's order, a
// throwing one included; what they hand on runs on the executor.
TEST_F(AMQPTest, InlineHandlersRunInOrderOnTheReceivingThreadAndHandOnToTheExecutor) {
  if (addr_.empty()) return;
  auto bus = Bus();
  ASSERT_TRUE(bus);
  const std::string ex = Exchange(), qu = QueueName();
  constexpr int kN = 5000;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;
  std::set<std::thread::id> handler_threads;
  int on_worker = 0, handed_on = 0, handed_on_worker = 0;
  // An empty handler is refused, and the refusal does not get in the way of the real subscription
  // that follows with the same names.
  ASSERT_FALSE(bus->ConsumeInline(With({{"exchange", ex}, {"queue", qu}}), {"data", "#"}, 3, nullptr));
  ASSERT_TRUE(bus->ConsumeInline(
      With({{"exchange", ex}, {"queue", qu}}), {"data", "#"}, 3,
      [&](const std::string& topic, const Parts& parts, const std::string& payload, const Continue& next) {
        // The payload is the sequence number, from which the expected routing key is derived:
        // message 9 goes to data.p.a2.
        const int i = std::stoi(payload);
        {
          // This lock ends before next is called, because the function handed on takes mu as well
          // and the mutex is not recursive.
          std::lock_guard lk(mu);
          EXPECT_EQ(topic, "data.p.a" + std::to_string(i % 7));
          EXPECT_EQ(parts, (Parts{"data", "p", "a" + std::to_string(i % 7)}));
          order.push_back(payload);
          handler_threads.insert(std::this_thread::get_id());
          // OnWorker is added as 0 or 1, so the total counts the calls that ran on an executor
          // worker; for the handler itself it has to stay 0.
          on_worker += executor::Shared().OnWorker();
          cv.notify_all();
        }
        if (i % 10 == 0)
          next([&] {
            std::lock_guard lk2(mu);
            ++handed_on;
            handed_on_worker += executor::Shared().OnWorker();
            cv.notify_all();
          });
        // The receiving thread survives a handler that throws.
        if (i == 1) throw std::runtime_error("handler fault");
      }));
  auto ctx = With({{"exchange", ex}});
  // A single publisher sends the messages one by one, which is what makes a broker order to
  // compare with. Seven keys take turns, so order is checked across keys and not just within one.
  for (int i = 0; i < kN; ++i)
    ASSERT_TRUE(bus->Publish(ctx, {"data", "p", "a" + std::to_string(i % 7)}, std::to_string(i)));
  std::unique_lock lk(mu);
  // Every tenth message hands work on, numbers 0, 10 up to 4990, which makes 500 tasks for 5000
  // messages.
  ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return order.size() == kN && handed_on == kN / 10; }))
      << order.size() << " delivered, " << handed_on << " handed on";
  for (int i = 0; i < kN; ++i) ASSERT_EQ(order[i], std::to_string(i));
  // One thread ran the handler throughout, and it is not the publishing thread of the test.
  EXPECT_EQ(handler_threads.size(), 1u);
  EXPECT_EQ(handler_threads.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(on_worker, 0) << "an inline handler ran on an executor worker";
  EXPECT_EQ(handed_on_worker, kN / 10) << "handed-on work ran outside the executor";
}

TEST_F(AMQPTest, PublishSendsTextPlainTransientToTheJoinedKey) {
  if (addr_.empty()) return;
  auto bus = Bus();
  ASSERT_TRUE(bus);
  const std::string ex = Exchange(), qu = QueueName();
  // The peer declares and binds everything here, so the test depends on the bus for publishing
  // alone. The "#" binding catches any key, so a wrongly joined one would still arrive and be
  // shown.
  ASSERT_EQ(peer_.DeclareExchange(ex, "topic"), "");
  ASSERT_EQ(peer_.DeclareQueue(qu, false, false), "");
  ASSERT_EQ(peer_.Bind(qu, ex, "#"), "");
  // The explicit length is needed because the data starts with a NUL, where a plain C string would
  // end.
  const std::string binary("\x00\x01\xff{\"a\":1}\n", 10);
  const std::string large(300 * 1024, 'x');  // more than one frame
  // The empty text is a case of its own: a message without a body must still be delivered.
  for (const std::string& payload : {std::string(R"({"status":"运行"})"), std::string(), binary, large}) {
    ASSERT_TRUE(bus->Publish(With({{"exchange", ex}}), {"node", "proj", "pump"}, payload));
    auto got = peer_.Get(qu, 10s);
    ASSERT_TRUE(got) << "payload of " << payload.size() << " bytes not delivered";
    EXPECT_EQ(got->routing_key, "node.proj.pump");
    EXPECT_EQ(got->body, payload);
    EXPECT_EQ(got->content_type, "text/plain");
    // In AMQP, delivery mode 1 marks a message as non-persistent.
    EXPECT_EQ(got->delivery_mode, 1);
  }
}

TEST_F(AMQPTest, MissingContextValuesAreErrorsWithACallStack) {
  if (addr_.empty()) return;
  auto bus = Bus();
  ASSERT_TRUE(bus);
  const std::string ex = Exchange(), qu = QueueName();
  struct Case {
    std::string name;
    bool consume;
    std::map<std::string, std::any> values;
    std::string want;
  };
  // The cases fix the order of the checks: consuming looks for the queue first, so with neither
  // value present the queue is the one reported. A value that is not text counts as missing.
  const Case cases[] = {
      {"publish, nothing", false, {}, "context exchange not found"},
      {"publish, queue only", false, {{"queue", qu}}, "context exchange not found"},
      {"publish, exchange not a text", false, {{"exchange", 42}}, "context exchange not found"},
      {"consume, nothing", true, {}, "context queue not found"},
      {"consume, exchange only", true, {{"exchange", ex}}, "context queue not found"},
      {"consume, queue only", true, {{"queue", qu}}, "context exchange not found"},
      {"consume, queue not a text", true, {{"queue", 7}, {"exchange", ex}}, "context queue not found"},
  };
  Inbox inbox;
  for (const auto& c : cases) {
    auto ctx = With(c.values);
    auto st =
        c.consume ? bus->Consume(ctx, {"data", "#"}, 3, inbox.handler()) : bus->Publish(ctx, {"data", "p", "a"}, "{}");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
    // The stack shows which caller passed the incomplete context, which the short message cannot.
    EXPECT_TRUE(st.error().HasStack()) << c.name;
  }
  // Nothing was declared on the way.
  EXPECT_FALSE(peer_.QueueExists(qu));
  // Proves that names are checked before the broker is touched: even the cases that supply one
  // valid name leave nothing behind.
  EXPECT_FALSE(peer_.ExchangeExists(ex));

  // A context that is already done fails before anything is sent.
  auto [done, cancel] = With({{"exchange", ex}, {"queue", qu}}).WithCancel();
  // Both names are present in this context, so the error can only come from the cancellation.
  cancel();
  auto st = bus->Consume(done, {"data", "#"}, 3, inbox.handler());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context canceled");
  st = bus->Publish(done, {"data"}, "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context canceled");
  EXPECT_FALSE(peer_.QueueExists(qu));
}

// What the broker refuses comes back as its reply; the bus goes on working.
TEST_F(AMQPTest, RefusedDeclarationsAndPublicationsReturnTheBrokersReply) {
  if (addr_.empty()) return;
  auto bus = Bus();
  ASSERT_TRUE(bus);
  const std::string direct = Exchange(), good = Exchange(), missing = Exchange();
  const std::string q1 = QueueName(), transient = QueueName(), q2 = QueueName();
  // Prepares the conflicts with the peer: AMQP refuses a redeclaration whose kind or flags differ
  // from what exists.
  ASSERT_EQ(peer_.DeclareExchange(direct, "direct"), "");
  ASSERT_EQ(peer_.DeclareQueue(transient, /*durable=*/false, /*auto_delete=*/false), "");
  Inbox inbox;
  struct Case {
    std::string name, exchange, queue, want;
  };
  const Case cases[] = {
      // The exchange exists with another kind.
      {"exchange kind", direct, q1, "PRECONDITION_FAILED"},
      // The queue exists, but not durable and not auto-deleted.
      {"queue flags", good, transient, "PRECONDITION_FAILED"},
  };
  for (const auto& c : cases) {
    auto st = bus->Consume(With({{"exchange", c.exchange}, {"queue", c.queue}}), {"data", "#"}, 3, inbox.handler());
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().Text().find(c.want), std::string::npos) << c.name << ": " << st.error().Text();
    // 406 is the AMQP reply code that belongs to PRECONDITION_FAILED.
    EXPECT_NE(st.error().Text().find("406"), std::string::npos) << st.error().Text();
  }
  // A publication to an exchange that does not exist.
  for (int i = 0; i < 2; ++i) {
    // Done twice because such a refusal closes the AMQP channel; the second call shows that
    // publishing recovers and again returns the broker's own reply.
    auto st = bus->Publish(With({{"exchange", missing}}), {"data", "p", "a"}, "{}");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("NOT_FOUND"), std::string::npos) << st.error().Text();
  }

  // Both connections still work: a subscription and a publication that
  // follow are served.
  ASSERT_TRUE(bus->Consume(With({{"exchange", good}, {"queue", q2}}), {"data", "#"}, 3, inbox.handler()));
  ASSERT_TRUE(bus->Publish(With({{"exchange", good}}), {"data", "p", "a"}, "after"));
  auto got = inbox.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  // The inbox was also offered to the refused subscriptions, so a single delivery shows that those
  // left no active consumer behind.
  EXPECT_EQ(got[0].payload, "after");
}

// The publishing channel is reused: publications by the thousand from
// several threads stay far beyond the broker's channel limit (2047).
TEST_F(AMQPTest, ThousandsOfPublicationsFromSeveralThreadsAllArrive) {
  if (addr_.empty()) return;
  auto bus = Bus();
  ASSERT_TRUE(bus);
  const std::string ex = Exchange(), qu = QueueName();
  Inbox inbox;
  ASSERT_TRUE(bus->Consume(With({{"exchange", ex}, {"queue", qu}}), {"node", "#"}, 3, inbox.handler()));
  // 4 x 1500 gives 6000 publications, nearly three times the channel limit, so a channel left open
  // for each one would exhaust it.
  constexpr int kThreads = 4, kEach = 1500;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  // The thread number is captured by value, since the loop variable changes while the threads run.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      auto ctx = With({{"exchange", ex}});
      for (int i = 0; i < kEach; ++i)
        if (!bus->Publish(ctx, {"node", "p" + std::to_string(t), "a" + std::to_string(i)}, "{}")) ++failed;
    });
  for (auto& t : threads) t.join();
  // Failures are counted in the threads and asserted here, so one failure does not stop the
  // remaining publications.
  EXPECT_EQ(failed.load(), 0);
  auto got = inbox.Wait(kThreads * kEach, 60s);
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(AMQPTest, UnSubscriptionEndsDeliveriesAndTheQueueGoesWithItsConsumer) {
  if (addr_.empty()) return;
  auto bus = Bus();
  ASSERT_TRUE(bus);
  const std::string ex = Exchange(), qu = QueueName(), other = QueueName();
  Inbox inbox, stays;
  ASSERT_TRUE(bus->Consume(With({{"exchange", ex}, {"queue", qu}}), {"data", "#"}, 3, inbox.handler()));
  ASSERT_TRUE(bus->Consume(With({{"exchange", ex}, {"queue", other}}), {"node", "#"}, 3, stays.handler()));
  // Makes sure the subscription delivers at all; otherwise the silence after unsubscribing would
  // prove nothing.
  ASSERT_EQ(peer_.Publish(ex, "data.p.a", "1"), "");
  ASSERT_EQ(inbox.Wait(1).size(), 1u);

  // A subscription is named by the same words that were given to Consume, not by its queue.
  ASSERT_TRUE(bus->UnSubscription(Context::Background(), {"data", "#"}));
  // Ending a subscription that was never made counts as success.
  ASSERT_TRUE(bus->UnSubscription(Context::Background(), {"never", "subscribed"}));
  // Auto-deleted once its last consumer is gone.
  bool gone = false;
  // The broker removes the queue on its own time, so its absence is polled for, up to about five
  // seconds.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !peer_.QueueExists(qu);
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "queue " << qu << " still exists";
  EXPECT_TRUE(peer_.ExchangeExists(ex)) << "the exchange is not auto-deleted";

  ASSERT_EQ(peer_.Publish(ex, "data.p.a", "2"), "");
  ASSERT_EQ(peer_.Publish(ex, "node.p.a", "3"), "");
  // This message is sent after the data one, so waiting for it also gives an unwanted second
  // delivery time to reach the first inbox.
  ASSERT_EQ(stays.Wait(1).size(), 1u) << "the other subscription goes on";
  EXPECT_EQ(inbox.size(), 1u);
}

// Needs no broker: BusContext works from the configuration alone, so this is a plain test outside
// the fixture.
TEST(BusContextTest, CarriesTheConfiguredNamesUnderAMQPOnly) {
  config::RabbitMQ r;
  r.Exchange = "ex";
  r.Queue = "qu";
  auto ctx = BusContext(Rabbit("Rabbit"), r);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->StringValue("exchange"), "ex");
  EXPECT_EQ(ctx->StringValue("queue"), "qu");

  auto plain = BusContext(Rabbit("mqtt"), r);
  ASSERT_TRUE(plain);
  // Under another transport the names are left out altogether, not stored as empty text.
  EXPECT_EQ(plain->Value("exchange"), nullptr);
  EXPECT_EQ(plain->Value("queue"), nullptr);

  // Either name missing is enough to fail under AMQP, and the same incomplete configuration is
  // accepted for MQTT.
  for (auto [e, q] : {std::pair{"", "qu"}, std::pair{"ex", ""}, std::pair{"", ""}}) {
    config::RabbitMQ missing;
    missing.Exchange = e;
    missing.Queue = q;
    auto st = BusContext(Rabbit(), missing);
    ASSERT_FALSE(st) << e << "/" << q;
    EXPECT_NE(st.error().Text().find("RabbitMQ.Exchange"), std::string::npos) << st.error().Text();
    EXPECT_TRUE(BusContext(Rabbit("mqtt"), missing)) << "MQTT needs no names";
  }
}

// Watchers that write down, in one shared record, what they are told and on
// which thread; a failing one then returns "boom <index>".
class LossRecord {
 public:
  // Keeps a reference to the shared record, so the record must outlive any call to the watcher.
  class Watcher : public mq::Callback {
   public:
    Watcher(LossRecord& record, int index, bool fail) : record_(record), index_(index), fail_(fail) {}
    errors::Status Connect(MQ&) override {
      record_.Add("connect " + std::to_string(index_), std::nullopt);
      return errors::Ok();
    }
    errors::Status Lost(MQ&, const errors::Error& cause) override {
      // The entry is written before the failure is returned, so a failing watcher still shows up
      // in the record.
      record_.Add("lost " + std::to_string(index_), cause);
      if (fail_) return errors::Fail("boom " + std::to_string(index_));
      return errors::Ok();
    }

   private:
    LossRecord& record_;
    int index_;
    bool fail_;
  };

  // Entries without a cause add nothing to causes_, so the two lists can differ in length. The
  // calling thread is noted to show later where watchers are run.
  void Add(std::string entry, std::optional<errors::Error> cause) {
    std::lock_guard lk(mu_);
    entries_.push_back(std::move(entry));
    if (cause) causes_.push_back(*cause);
    threads_.insert(std::this_thread::get_id());
    cv_.notify_all();
  }
  // With a limit of 0 this is a snapshot: the condition is tested once and the current entries are
  // returned.
  std::vector<std::string> Wait(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return entries_.size() >= n; });
    return entries_;
  }
  std::vector<errors::Error> causes() {
    std::lock_guard lk(mu_);
    return causes_;
  }
  std::set<std::thread::id> threads() {
    std::lock_guard lk(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
  std::vector<errors::Error> causes_;
  std::set<std::thread::id> threads_;
};

// Stands in for the log output. Its text is guarded because log lines may come from the
// transport's threads while the test reads.
class CaptureWriter : public logger::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    text_.append(line);
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    text_.clear();
  }
  // The first line that holds `part`, waiting for it until `limit`.
  std::string Line(const std::string& part, std::chrono::milliseconds limit) {
    // Polls on a copy of the text, so the lock is not held during the sleep and logging can go on.
    // The text is looked at before the deadline is, so even a zero limit searches once. "" means
    // not found.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string all = text();
      if (auto at = all.find(part); at != std::string::npos) {
        // Widens the match to its whole line: in "a\nlevel=error x\n", searching for "x" finds the
        // newline at 1, so the line starts at 2 and "level=error x" is returned.
        auto begin = all.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        return all.substr(begin, all.find('\n', at) - begin);
      }
      if (std::chrono::steady_clock::now() >= end) return "";
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Both connections of a working bus are cut (a forwarder in front of the
// broker drops them): each watcher is told once, in registration order, on
// the transport's thread, with the client's error; a failing watcher is
// logged and the next one still runs; the transport ends nothing; every
// later call fails at once with the same error and a late watcher is told
// when it registers. Without watchers the loss is logged at the error level.
TEST_F(AMQPTest, ALostConnectionIsReportedOnceAndEveryLaterCallFailsWithItsCause) {
  if (addr_.empty()) return;
  auto capture = std::make_shared<CaptureWriter>();
  auto old_out = logger::Output();
  logger::SetOutput(capture);
  // A destructor puts the old output back, because a failed assertion returns from the middle of
  // the test.
  struct Restore {
    std::shared_ptr<logger::Writer> out;
    ~Restore() { logger::SetOutput(out); }
  } restore{old_out};

  struct Case {
    std::vector<bool> fail;  // one watcher per entry: whether it fails
    std::string line;        // logged at the error level for the loss
  };
  // In turn: no watcher, so the transport logs the loss itself; two that succeed, with no
  // particular line expected; and a first one that fails, whose error is logged while the second
  // must still be told.
  const Case cases[] = {
      {{}, "AMQP Lost错误: amqp: "},
      {{false, false}, ""},
      {{true, false}, "lost callback err, boom 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fail.size()) +
                 " watchers, first fails: " + (c.fail.empty() ? "-" : std::to_string(c.fail[0])));
    // A new proxy for each round, since the previous one has been taken down. The bus connects to
    // its port, so the broker itself keeps running and the fixture's peer is unaffected.
    testing_env::TcpProxy proxy(cfg_.Host, cfg_.Port);
    config::RabbitMQ cfg = cfg_;
    cfg.Port = proxy.Port();
    auto built = NewMQ(Rabbit(), {}, cfg);
    ASSERT_TRUE(built) << built.error().Text();
    auto [bus, cleanup] = std::move(*built);
    cleanups_.push_back(cleanup);
    const std::string ex = Exchange(), qu = QueueName();
    const Context names = With({{"exchange", ex}, {"queue", qu}});
    Inbox inbox;
    ASSERT_TRUE(bus->Consume(names, {"data", "#"}, 3, inbox.handler()));
    ASSERT_TRUE(bus->Publish(names, {"data", "p", "a"}, "before"));
    // One message through the whole path shows that both consuming and publishing worked through
    // the proxy.
    ASSERT_EQ(inbox.Wait(1).size(), 1u) << "the bus did not work before the cut";

    // Drops the lines from setting up, so that the searches below see only what the loss caused.
    capture->Clear();
    LossRecord record;
    for (std::size_t i = 0; i < c.fail.size(); ++i)
      bus->Callback(std::make_shared<LossRecord::Watcher>(record, static_cast<int>(i), c.fail[i]));
    proxy.Down();

    std::vector<std::string> want;
    for (std::size_t i = 0; i < c.fail.size(); ++i) want.push_back("lost " + std::to_string(i));
    if (!c.line.empty()) {
      const std::string line = capture->Line(c.line, 20s);
      EXPECT_NE(line.find("level=error"), std::string::npos) << line << "\n" << capture->text();
    }
    EXPECT_EQ(record.Wait(want.size(), 20s), want);
    // Both connections went: still one report for each watcher.
    std::this_thread::sleep_for(500ms);
    // The entries are compared in full, so a second report caused by the other connection would
    // appear as an extra one.
    EXPECT_EQ(record.Wait(want.size(), 0ms), want);
    const auto causes = record.causes();
    for (const auto& cause : causes) {
      EXPECT_TRUE(cause.Is(errors::Code::kTransport)) << cause.Text();
      EXPECT_EQ(cause.Text().rfind("amqp: ", 0), 0u) << cause.Text();
      // The watchers must agree on one cause, whichever connection was noticed first.
      EXPECT_EQ(cause.Text(), causes[0].Text());
    }
    // Without watchers there are no causes, and the transport's own log line is then the expected
    // outcome, so these checks do not apply.
    if (!causes.empty()) {
      EXPECT_EQ(record.threads().count(std::this_thread::get_id()), 0u) << "told on the caller's thread";
      EXPECT_EQ(capture->text().find("AMQP Lost错误"), std::string::npos) << "the watchers decide";
    }
    EXPECT_EQ(capture->text().find("level=fatal"), std::string::npos) << capture->text();

    // The bus stays down: every call fails with the loss, well before its
    // deadline.
    const Context bounded = names.WithTimeout(10s);
    Inbox late;
    // The calls run while the array is filled, in the order written, so all three outcomes are
    // known before the first is checked.
    const errors::Status after[] = {
        bus->Publish(bounded, {"data", "p", "a"}, "after"),
        bus->Consume(bounded, {"node", "#"}, 3, late.handler()),
        bus->UnSubscription(bounded, {"data", "#"}),
    };
    for (const auto& st : after) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(errors::Code::kTransport)) << st.error().Text();
      if (!causes.empty()) {
        EXPECT_EQ(st.error().Text(), causes[0].Text());
      }
      EXPECT_EQ(st.error().Text().rfind("amqp: ", 0), 0u) << st.error().Text();
    }
    // A watcher that comes after the loss learns of it as it registers.
    LossRecord latecomer;
    bus->Callback(std::make_shared<LossRecord::Watcher>(latecomer, 9, false));
    // The zero limit matters: the entry must already be there when Callback returns, not arrive
    // some time later.
    EXPECT_EQ(latecomer.Wait(1, 0ms), std::vector<std::string>{"lost 9"});
    ASSERT_EQ(latecomer.causes().size(), 1u);
    EXPECT_EQ(latecomer.causes()[0].Text(), after[0].error().Text());
  }
}

// Stopping the broker while a subscription consumes is reported to the
// watchers in order; the process ends only because a watcher decides as the
// service does (the fatal line, status 1). Shown with a child process and a
// broker node of its own that the test stops.
TEST(AMQPLost, StoppingTheBrokerIsReportedAndAWatcherEndsTheProcess) {
  // The shared broker is only a sign that the tools exist; it is not stopped, because other tests
  // use it.
  REQUIRE_SERVER(stack, "STATUS_TEST_AMQP_ADDR");  // the stack's tools are installed
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / Unique("status-amqp-node");
  fs::create_directories(dir);
  const std::string node = (dir / "node").string();
  std::string port;
  {
    // The script prints the port of the node it started, and that output is read here and stripped
    // of trailing blanks and newlines.
    FILE* p = ::popen((std::string(STACK_SCRIPT) + " rabbitmq-node start " + node).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64];
    while (std::fgets(buf, sizeof buf, p)) port += buf;
    ::pclose(p);
    while (!port.empty() && (port.back() == '\n' || port.back() == ' ')) port.pop_back();
  }
  // Stops the node and removes its directory however the test ends. After a normal run the node is
  // already stopped, so the result and messages of this second stop are ignored.
  struct StopNode {
    std::string node;
    fs::path dir;
    ~StopNode() {
      (void)std::system((std::string(STACK_SCRIPT) + " rabbitmq-node stop " + node + " 2>/dev/null").c_str());
      std::error_code ec;
      // The error_code form reports failure without throwing, which a destructor must not do.
      fs::remove_all(dir, ec);
    }
  } stop{node, dir};
  ASSERT_FALSE(port.empty()) << "the private broker did not start";

  // Created after the guard above and so destroyed before it, while the node's directory still
  // exists. "ok,exit" registers two watchers, of which only the second ends the process.
  mqtest::Child child({AMQP_FATAL_CHILD, "127.0.0.1", port, "ex-lost", "qu-lost", "ok,exit"});
  ASSERT_TRUE(child.started());
  // The child prints this after subscribing and registering its watchers, so from here on neither
  // a message nor the loss can come too early.
  ASSERT_TRUE(child.WaitForOutput("ready\n", 30s)) << child.Finish(1s).err;
  {
    // The peer lives in its own block and is gone before the broker is stopped.
    mqtest::AMQPPeer peer;
    ASSERT_EQ(peer.Connect("127.0.0.1", std::stoi(port)), "");
    ASSERT_EQ(peer.Publish("ex-lost", "data.p.a", "{}"), "");
    ASSERT_TRUE(child.WaitForOutput("got data.p.a\n", 10s)) << "the subscription did not consume";
  }
  ASSERT_EQ(std::system((std::string(STACK_SCRIPT) + " rabbitmq-node stop " + node).c_str()), 0);
  auto r = child.Finish(60s);
  ASSERT_TRUE(r.exited) << "status " << r.status << "\n" << r.err;
  // The status tells the outcomes apart: 1 comes from the fatal log call, 2 from a failed start,
  // and 3 from a child that waited its 60 seconds without being ended.
  EXPECT_EQ(r.status, 1) << r.err;
  // Both watchers, in order, with one cause; then the deciding watcher's
  // fatal line with that cause.
  const std::string told = "ready\ngot data.p.a\nlost 0: ";
  ASSERT_EQ(r.out.rfind(told, 0), 0u) << r.out;
  // Takes the rest of the first "lost" line as the cause, since its wording is not fixed beyond
  // the prefix checked next.
  const std::string cause = r.out.substr(told.size(), r.out.find('\n', told.size()) - told.size());
  EXPECT_EQ(cause.rfind("amqp: ", 0), 0u) << cause;
  // Comparing the whole output also rules out a repeated report or a reconnection.
  EXPECT_EQ(r.out, told + cause + "\nlost 1: " + cause + "\n");
  const auto fatal = r.err.find("AMQP Lost错误: " + cause);
  ASSERT_NE(fatal, std::string::npos) << r.err;
  // Searching backwards from the message finds the level that was written ahead of it.
  EXPECT_NE(r.err.rfind("level=fatal", fatal), std::string::npos) << r.err;
}

}  // namespace
}  // namespace service::init::mq
