// Faults a real server cannot produce on demand, shown with a fake server or
// a silent listener, plus the checks that need no server at all.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "service/init/redisdb/clients.h"
#include "service/init/redisdb/engine.h"
#include "service/init/redisdb/slot.h"
#include "service/metrics/servers/servers.h"
#include "support.h"

namespace service::init::redisdb {
namespace {

using namespace std::chrono_literals;
using redisdb_test::Action;
using redisdb_test::FakeRedis;
using redisdb_test::OpenFds;

// RESP bulk strings carry their byte length first, so Bulk("v1") gives "$2\r\nv1\r\n".
std::string Bulk(const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

// A single-server client over `addr` with short timeouts, built without the
// start-up PING.
std::shared_ptr<RedisClient> ShortClient(const std::string& addr, Clock::duration io = 300ms, std::size_t pool = 2,
                                         bool cluster = false) {
  // The one `io` value sets the dial, read/write and pool-wait limits together. A test that passes
  // 10s leaves its context as the only limit that can end a call quickly.
  EngineOptions o;
  o.cluster = cluster;
  // Precondition: `addr` parses as host:port, because the result is dereferenced without a check.
  // FakeRedis::addr() has that form.
  o.seeds.push_back(*ParseAddr(addr));
  o.pool.size = pool;
  o.pool.dial_timeout = io;
  o.pool.io_timeout = io;
  o.pool.wait_timeout = io;
  return std::make_shared<RedisClient>(std::make_shared<Engine>(std::move(o)), UnlockScript());
}

TEST(SlotTest, CRC16MatchesTheXmodemCheckValue) {
  EXPECT_EQ(CRC16("123456789"), 0x31C3);
  // Empty input leaves the CRC register at its initial value, which is 0 in this variant.
  EXPECT_EQ(CRC16(""), 0);
}

TEST(SlotTest, HashTagsSelectThePartBetweenBraces) {
  EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("user1000"));
  // Both keys hash just "x"; the text outside the braces has no influence on the slot.
  EXPECT_EQ(KeySlot("a{x}b"), KeySlot("c{x}d"));
  EXPECT_EQ(KeySlot("foo{}{bar}"), CRC16("foo{}{bar}") % kSlotCount);  // empty tag: whole key
  EXPECT_EQ(KeySlot("foo{{bar}}zap"), KeySlot("{bar"));                // first '{' to first '}'
  // Only the first tag counts: "bar" is hashed and "{zap}" is ignored.
  EXPECT_EQ(KeySlot("foo{bar}{zap}"), KeySlot("bar"));
  EXPECT_EQ(KeySlot("foo{bar"), CRC16("foo{bar") % kSlotCount);  // unclosed: whole key
}

TEST(ConfigTest, AddressesAreCheckedBeforeAnyConnection) {
  // The last row puts a good address before a bad one, so a check of the first address alone would
  // miss it. 99999 exceeds the largest TCP port, 65535, and "x:" has an empty port.
  struct Case {
    config::Redis cfg;
    std::string want;
  } cases[] = {
      {{.Type = "", .Addrs = {}}, "redis: no address configured (Redis.Addrs is empty)"},
      {{.Type = "cluster", .Addrs = {}}, "redis: no address configured (Redis.Addrs is empty)"},
      {{.Type = "", .Addrs = {"localhost"}}, "redis: invalid address \"localhost\" (want host:port)"},
      {{.Type = "", .Addrs = {"127.0.0.1:99999"}}, "redis: invalid port in address \"127.0.0.1:99999\""},
      {{.Type = "Cluster", .Addrs = {"127.0.0.1:7000", "x:"}}, "redis: invalid port in address \"x:\""},
  };
  for (const auto& c : cases) {
    auto r = NewRedisDB(c.cfg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(StartTest, UnreachableServerFailsThePingAndLeavesNothingOpen) {
  for (std::string type : {"", "cluster"}) {
    // Counted anew in each round, so a descriptor leaked by one start type is not blamed on the
    // other.
    const int before = OpenFds();
    const std::string addr = "127.0.0.1:" + std::to_string(redisdb_test::ClosedPort());
    auto r = NewRedisDB({.Type = type, .Addrs = {addr}});
    ASSERT_FALSE(r.has_value()) << type;
    // A single server fails directly on the dial. A cluster start has to load the slot map first,
    // so its message has one more wrap around the same dial error.
    if (type.empty())
      EXPECT_EQ(r.error().Text(), "Redis客户端Ping错误: dial tcp " + addr + ": connect: Connection refused");
    else
      EXPECT_EQ(r.error().Text(), "Redis客户端Ping错误: redis: cannot load the cluster slot map: dial tcp " + addr +
                                      ": connect: Connection refused");
    EXPECT_EQ(OpenFds(), before) << type;
  }
}

// A start that reaches no server fails as a transport failure, also where
// the cause went through the slot-map load and the start's own wrap: a
// caller can tell a store that is away from one that refuses.
TEST(StartTest, AnUnreachableServerStaysATransportFailureThroughTheWraps) {
  const std::string a = "127.0.0.1:" + std::to_string(redisdb_test::ClosedPort());
  const std::string b = "127.0.0.1:" + std::to_string(redisdb_test::ClosedPort());
  struct Case {
    const char* name;
    config::Redis cfg;
    std::string want_prefix;
  } cases[] = {
      {"single server", {.Type = "", .Addrs = {a}}, "Redis客户端Ping错误: dial tcp "},
      {"cluster, one seed",
       {.Type = "cluster", .Addrs = {a}},
       "Redis客户端Ping错误: redis: cannot load the cluster slot map: dial tcp "},
      {"cluster, every seed",
       {.Type = "cluster", .Addrs = {a, b}},
       "Redis客户端Ping错误: redis: cannot load the cluster slot map: dial tcp "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewRedisDB(c.cfg);
    ASSERT_FALSE(r.has_value());
    // The code must survive each wrap as well as the text; callers branch on the code, not on the
    // message.
    EXPECT_EQ(r.error().code(), errors::Code::kTransport) << r.error().Text();
    // Only the prefix is compared, so the row with two seeds does not depend on which address the
    // error ends up naming.
    EXPECT_TRUE(r.error().Text().starts_with(c.want_prefix)) << r.error().Text();
  }
}

TEST(StartTest, SilentServerFailsThePingAfterTheReadTimeout) {
  // The kernel completes the TCP handshake for a listening socket even if nobody accepts. The dial
  // therefore succeeds and the failure shows up as a read timeout on the PING reply.
  redisdb_test::SilentListener silent;
  // Taken after the listener exists, so its own descriptor is in both counts.
  const int before = OpenFds();
  auto t0 = Clock::now();
  auto r = NewRedisDB({.Addrs = {silent.addr()}});
  auto took = Clock::now() - t0;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Redis客户端Ping错误: read " + silent.addr() + ": i/o timeout");
  // The config sets no timeout, so this waits out the default one. The lower bound shows the start
  // did not give up early, the upper one that it did not wait a second time.
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 12s);
  EXPECT_EQ(OpenFds(), before);
}

// Answers PING and AUTH, then never answers anything else.
Action PongThenSilence(const std::vector<std::string>& a) {
  // Only PING gets an answer. Any other command is swallowed with the connection left open, so the
  // client sees no close and has to end the wait by itself.
  if (a[0] == "PING") return {.reply = "+PONG\r\n"};
  return {.silent = true};
}

TEST(DeadlineTest, ServerThatStopsAnsweringEndsAtTheContextDeadline) {
  FakeRedis fake(PongThenSilence);
  // With 10s for I/O, only the 200ms context deadline can end the call within the 1s checked
  // below.
  auto client = ShortClient(fake.addr(), 10s);
  auto ctx = Context::Background().WithTimeout(200ms);
  // The counter outlives a single test, so the check is on its growth and not on its absolute
  // value.
  const uint64_t errors0 = metrics::ServerErrors(metrics::Upstream::kRedis);
  auto t0 = Clock::now();
  auto r = client->HGet(ctx, "h", "f");
  auto took = Clock::now() - t0;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errors::Code::kDeadlineExceeded)) << r.error().Text();
  // A call the server did not answer is Redis's error.
  EXPECT_EQ(metrics::ServerErrors(metrics::Upstream::kRedis) - errors0, 1u);
  // The 10ms below the deadline leaves room for timer and clock granularity.
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 1s);
  // The connection still owes a reply: it must not go back to the pool.
  EXPECT_EQ(client->engine().OpenConnections(), 0u);
}

TEST(DeadlineTest, WithoutDeadlineTheReadTimeoutApplies) {
  FakeRedis fake(PongThenSilence);
  auto client = ShortClient(fake.addr(), 250ms);
  auto t0 = Clock::now();
  auto r = client->Get(Context::Background(), "k");
  auto took = Clock::now() - t0;
  ASSERT_FALSE(r.has_value());
  // When the client's own read limit expires, the result is a transport error with the i/o timeout
  // text, not kDeadlineExceeded, which is kept for the caller's context.
  EXPECT_EQ(r.error().Text(), "read " + fake.addr() + ": i/o timeout");
  EXPECT_TRUE(r.error().Is(errors::Code::kTransport));
  EXPECT_GE(took, 240ms);
  EXPECT_LT(took, 1s);
  EXPECT_EQ(client->engine().OpenConnections(), 0u);
}

TEST(DeadlineTest, CancellationEndsTheWait) {
  FakeRedis fake(PongThenSilence);
  auto client = ShortClient(fake.addr(), 10s);
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The init-capture gives the thread its own copy of the cancel function.
  std::thread canceller([c = cancel] {
    // The pause lets Get reach its wait for the reply first. Cancelling earlier would exercise the
    // path for a context that is already done, which DoneContextFailsFastWithoutConnecting covers.
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto t0 = Clock::now();
  auto r = client->Get(ctx, "k");
  // Joined before the first ASSERT, which returns from the test on failure; destroying a
  // std::thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errors::Code::kCanceled)) << r.error().Text();
  EXPECT_LT(Clock::now() - t0, 1s);
}

TEST(DeadlineTest, DoneContextFailsFastWithoutConnecting) {
  FakeRedis fake(PongThenSilence);
  auto client = ShortClient(fake.addr());
  // A negative timeout puts the deadline in the past, so the context is done before the call
  // begins.
  auto ctx = Context::Background().WithTimeout(-1s);
  auto r = client->Get(ctx, "k");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errors::Code::kDeadlineExceeded));
  // Exec is a separate entry point from the single-command calls and needs its own check of the
  // context.
  auto p = client->Pipeline();
  p->HGet("h", "f");
  EXPECT_FALSE(p->Exec(ctx).has_value());
  // ShortClient sends no PING, so a count of zero proves that neither Get nor Exec dialled.
  EXPECT_EQ(fake.connections(), 0);
}

TEST(DeadlineTest, FullPoolWaitEndsAtTheDeadline) {
  FakeRedis fake(PongThenSilence);
  auto client = ShortClient(fake.addr(), 10s, /*pool=*/1);
  // This Get is never answered, so it occupies the pool's only connection until its own deadline
  // at 600ms.
  std::thread holder([&] { (void)client->Get(Context::Background().WithTimeout(600ms), "held"); });
  // Gives the holder time to take the connection. Without the pause the second Get could win it
  // and would then be waiting for a reply instead of for the pool.
  std::this_thread::sleep_for(100ms);
  auto t0 = Clock::now();
  auto r = client->Get(Context::Background().WithTimeout(200ms), "k");
  auto took = Clock::now() - t0;
  holder.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errors::Code::kDeadlineExceeded)) << r.error().Text();
  // The second call starts at about 100ms and should end at about 300ms. Had it waited for the
  // holder to finish at 600ms, it would have taken about 500ms and missed this bound.
  EXPECT_LT(took, 450ms);
  // The waiting call must not dial past the pool size of 1.
  EXPECT_EQ(fake.connections(), 1);
}

TEST(ReplyTest, UnexpectedReplyTypesBecomeErrors) {
  // Each reply is complete, well-formed RESP of a kind or length that does not fit its command, so
  // the stream stays in step and the connection remains usable.
  FakeRedis fake([](const std::vector<std::string>& a) -> Action {
    const std::string& c = a[0];
    if (c == "HGET") return {.reply = ":5\r\n"};
    if (c == "GET") return {.reply = "*1\r\n$1\r\nx\r\n"};
    // The type is right here but the count is not: one element is a field without its value.
    if (c == "HGETALL") return {.reply = "*1\r\n$1\r\na\r\n"};
    if (c == "HMGET") return {.reply = "*1\r\n$1\r\na\r\n"};  // one value for two fields
    if (c == "DEL" || c == "EXISTS") return {.reply = "$2\r\nno\r\n"};
    if (c == "HMSET") return {.reply = ":1\r\n"};
    if (c == "SETNX") return {.reply = "+OK\r\n"};
    if (c == "SET") return {.reply = ":1\r\n"};
    return {.reply = "-ERR unknown\r\n"};
  });
  auto client = ShortClient(fake.addr());
  Context ctx;
  // Answers the server gave, odd as they are, are not its errors.
  const uint64_t errors0 = metrics::ServerErrors(metrics::Upstream::kRedis);
  // The check sits in a destructor so that it also runs when an ASSERT leaves the test early.
  struct Expect {
    uint64_t errors0;
    ~Expect() { EXPECT_EQ(metrics::ServerErrors(metrics::Upstream::kRedis), errors0); }
  } unchanged{errors0};
  struct Case {
    std::string name;
    std::optional<errors::Error> err;
    std::string want;
  };
  // Takes `auto` because the calls return different result types. Success becomes nullopt, which
  // lets the loop report an unexpected success under the case's name.
  auto err_of = [](auto r) -> std::optional<errors::Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  // The calls run while this list is built, one after another in the order written, so a single
  // pooled connection is enough for all of them.
  std::vector<Case> cases = {
      {"HGet", err_of(client->HGet(ctx, "h", "f")), "redis: unexpected integer reply to HGET"},
      {"Get", err_of(client->Get(ctx, "k")), "redis: unexpected array reply to GET"},
      {"HGetAll", err_of(client->HGetAll(ctx, "h")), "redis: unexpected array reply to HGETALL"},
      {"HMGet", err_of(client->HMGet(ctx, "h", {"a", "b"})), "redis: unexpected array reply to HMGET"},
      {"Del", err_of(client->Del(ctx, {"a"})), "redis: unexpected string reply to DEL"},
      {"Exists", err_of(client->Exists(ctx, {"a"})), "redis: unexpected string reply to EXISTS"},
      {"HMSet", err_of(client->HMSet(ctx, "h", {{"a", "1"}})), "redis: unexpected integer reply to HMSET"},
      {"SetNX", err_of(client->SetNX(ctx, "k", "v", 0ms)), "redis: unexpected status reply to SETNX"},
      {"Set", err_of(client->Set(ctx, "k", "v", 0ms)), "redis: unexpected integer reply to SET"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err.has_value()) << c.name;
    EXPECT_EQ(c.err->Text(), c.want) << c.name;
  }
  // None of these broke the connection: the replies were complete.
  EXPECT_EQ(fake.connections(), 1);
}

TEST(ReplyTest, MalformedBytesBreakOnlyThatConnection) {
  // Atomic because the handler runs on the fake's threads. exchange(false) hands out the bad bytes
  // exactly once, so the second GET gets a normal reply.
  std::atomic<bool> garbage{true};
  FakeRedis fake([&](const std::vector<std::string>& a) -> Action {
    if (a[0] == "GET" && garbage.exchange(false)) return {.reply = "!what\r\n"};
    return {.reply = "$2\r\nok\r\n"};
  });
  auto client = ShortClient(fake.addr());
  auto r = client->Get(Context(), "k");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("redis: protocol error from " + fake.addr())) << r.error().Text();
  // After bytes that do not parse, the start of the next reply is unknown, so the connection has
  // to be closed and not pooled.
  EXPECT_EQ(client->engine().OpenConnections(), 0u);
  auto again = client->Get(Context(), "k");
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(*again, "ok");
  EXPECT_EQ(fake.connections(), 2);
}

TEST(ReplyTest, ArrayLongerThanTheBoundIsRefusedAtItsHeader) {
  // Thirteen bytes announcing 666666666 elements: refused at once, before
  // anything is reserved for them, with the count in the error.
  std::atomic<bool> huge{true};
  FakeRedis fake([&](const std::vector<std::string>&) -> Action {
    // No elements follow the header. A client that accepted the count would wait for them and end
    // with a read timeout instead of the protocol error expected below.
    if (huge.exchange(false)) return {.reply = "*666666666\r\n"};
    return {.reply = "*2\r\n$1\r\nf\r\n$1\r\nv\r\n"};
  });
  auto client = ShortClient(fake.addr());
  auto r = client->HGetAll(Context(), "h");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "redis: protocol error from " + fake.addr() +
                                  ": reply of 666666666 elements, more than the 16777216 accepted");
  EXPECT_EQ(client->engine().OpenConnections(), 0u);
  // Only that connection was given up; the next one reads as usual.
  auto again = client->HGetAll(Context(), "h");
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->at("f"), "v");
}

TEST(PipelineFaultTest, DroppedConnectionMidPipelineIsAnErrorAndTheConnectionIsDiscarded) {
  std::atomic<int> served{0};
  std::atomic<bool> drop{true};
  FakeRedis fake([&](const std::vector<std::string>&) -> Action {
    // Counts commands over all connections: the first three get v1 to v3, and the fourth gets a
    // close with no reply.
    int n = ++served;
    if (drop && n == 4) {
      drop = false;
      return {.close = true};
    }
    return {.reply = Bulk("v" + std::to_string(n))};
  });
  auto client = ShortClient(fake.addr(), 2s);
  auto p = client->Pipeline();
  for (int i = 0; i < 10; ++i) p->HGet("h", "f" + std::to_string(i));
  auto t0 = Clock::now();
  auto r = p->Exec(Context().WithTimeout(3s));
  ASSERT_FALSE(r.has_value());
  // The three replies already received are not handed out; a connection lost midway fails the
  // whole Exec.
  EXPECT_EQ(r.error().Text(), "read " + fake.addr() + ": connection closed by the server");
  EXPECT_TRUE(r.error().Is(errors::Code::kTransport));
  // Well under both the 2s read limit and the 3s deadline, so the close itself must have ended the
  // call.
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(client->engine().OpenConnections(), 0u);

  // A fresh connection serves the next call.
  auto v = client->HGet(Context(), "h", "f");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(fake.connections(), 2);
}

TEST(PipelineFaultTest, IdleConnectionClosedByTheServerIsNotReused) {
  std::atomic<bool> close_after{true};
  FakeRedis fake([&](const std::vector<std::string>&) -> Action {
    // The first connection answers once and is then closed by the server.
    return {.reply = "$1\r\nx\r\n", .close = close_after.exchange(false)};
  });
  auto client = ShortClient(fake.addr());
  ASSERT_TRUE(client->Get(Context(), "a").has_value());
  std::this_thread::sleep_for(100ms);  // let the close arrive
  auto r = client->Get(Context(), "b");
  // The caller must not notice the dead connection: it has to be detected before the command is
  // sent and replaced by a new one.
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(fake.connections(), 2);
}

// A cluster node that claims every slot and then redirects every command to
// itself: the client must give up after a bounded number of redirections.
TEST(ClusterFaultTest, RedirectionLoopEndsWithAnError) {
  // The handler captures this by reference, since the port is known only once the fake is
  // listening. It is set before the client is built, so no command can read the 0.
  int port = 0;
  std::atomic<int> data_cmds{0};
  FakeRedis fake([&](const std::vector<std::string>& a) -> Action {
    if (a[0] == "PING") return {.reply = "+PONG\r\n"};
    if (a[0] == "CLUSTER")
      return {.reply =
                  "*1\r\n*3\r\n:0\r\n:16383\r\n*3\r\n$9\r\n127.0.0.1\r\n:" + std::to_string(port) + "\r\n$2\r\nid\r\n"};
    // PING and CLUSTER return earlier, so start-up and slot-map loads do not disturb the count of
    // attempts.
    ++data_cmds;
    return {.reply = "-MOVED 866 127.0.0.1:" + std::to_string(port) + "\r\n"};
  });
  port = fake.port();
  auto built = NewRedisDB({.Type = "cluster", .Addrs = {fake.addr()}});
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  auto [client, cleanup] = std::move(*built);
  auto t0 = Clock::now();
  auto r = client->Get(Context().WithTimeout(5s), "k");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "redis: too many cluster redirections (last: MOVED 866 " + fake.addr() + ")");
  EXPECT_EQ(data_cmds.load(), 6);  // the first try and five redirections
  EXPECT_LT(Clock::now() - t0, 2s);

  // In a pipeline the loop fails that command alone.
  auto p = client->Pipeline();
  p->Get("a");
  // Answered normally, as a control: its result must come through beside the failed GET.
  p->Do({"PING"});
  auto res = p->Exec(Context().WithTimeout(5s));
  // Exec as a whole succeeds; the redirection error sits only in the first command's own result.
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_FALSE((*res)[0].has_value());
  ASSERT_TRUE((*res)[1].has_value());
  EXPECT_EQ((*res)[1]->str, "PONG");
  cleanup();
}

// A master that disappears (as in a failover, which the stack's cluster
// without replicas cannot show): the call that meets it fails, the next one
// reloads the slot map from another node and goes to the new owner.
TEST(ClusterFaultTest, LostMasterTriggersASlotMapReload) {
  // Each node claims the whole range 0 to 16383 for itself, so the owner of a key is whichever
  // node the slot map was last loaded from. The port goes in by pointer because it is known only
  // after the fake is built.
  auto node = [](const std::string& name, int* port) {
    return std::make_unique<FakeRedis>([name, port](const std::vector<std::string>& a) -> Action {
      if (a[0] == "PING") return {.reply = "+PONG\r\n"};
      if (a[0] == "CLUSTER")
        return {.reply = "*1\r\n*3\r\n:0\r\n:16383\r\n*3\r\n$9\r\n127.0.0.1\r\n:" + std::to_string(*port) +
                         "\r\n$2\r\nid\r\n"};
      // The node answers with its own name, so the value read tells which node served the call.
      return {.reply = Bulk(name)};
    });
  };
  // Declared before the nodes so that they outlive the handlers that read them through pointers.
  int port_a = 0, port_b = 0;
  auto a = node("A", &port_a);
  port_a = a->port();
  auto b = node("B", &port_b);
  port_b = b->port();
  auto built = NewRedisDB({.Type = "cluster", .Addrs = {a->addr(), b->addr()}});
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  auto [client, cleanup] = std::move(*built);
  EXPECT_EQ(client->Get(Context(), "k").value(), "A");

  // Copied first, because the reset below destroys the object that supplies the address.
  const std::string gone = a->addr();
  a.reset();
  auto failed = client->Get(Context(), "k");
  ASSERT_FALSE(failed.has_value());
  // The error names a dial and not a read: the connection left from the first Get is not used
  // again, and the attempt to open a new one is refused.
  EXPECT_EQ(failed.error().Text(), "dial tcp " + gone + ": connect: Connection refused");
  EXPECT_TRUE(failed.error().Is(errors::Code::kTransport));
  auto moved_on = client->Get(Context(), "k");
  ASSERT_TRUE(moved_on.has_value()) << moved_on.error().Text();
  EXPECT_EQ(*moved_on, "B");
  cleanup();
}

TEST(CloseTest, CallsAfterTheCleanupFailAndNothingStaysOpen) {
  FakeRedis fake([](const std::vector<std::string>& a) -> Action {
    if (a[0] == "PING") return {.reply = "+PONG\r\n"};
    return {.reply = "$1\r\nv\r\n"};
  });
  // The fake already listens at this point, so its socket is part of the baseline. It lives in
  // this process, so each connection adds a descriptor on its side as well as on the client's.
  const int before = OpenFds();
  auto built = NewRedisDB({.Addrs = {fake.addr()}, .PoolSize = 3});
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  auto [client, cleanup] = std::move(*built);
  ASSERT_TRUE(client->Get(Context(), "k").has_value());
  // Shows that the client really held something open; otherwise the equality after the cleanup
  // would prove nothing.
  EXPECT_GT(OpenFds(), before);
  cleanup();
  // The fake closes its side of each connection once it sees ours closed; if
  // the client left one open, the count never comes back.
  for (int i = 0; i < 50 && OpenFds() != before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(OpenFds(), before);
  // The client object is still alive after the cleanup because `client` shares ownership of it, so
  // a late call must return an error.
  auto r = client->Get(Context(), "k");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "redis: client is closed");
}

}  // namespace
}  // namespace service::init::redisdb
