// The facade against the real single Redis server of the local stack.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "service/init/redisdb/clients.h"
#include "service/init/redisdb/engine.h"
#include "service/logger/logger.h"
#include "support.h"
#include "testing/env.h"

namespace service::init::redisdb {
namespace {

using namespace std::chrono_literals;
using redisdb_test::RawRedis;

// Gives a test two ways to the same server: client_ is the code under test, while raw_ is a
// separate connection that prepares data and checks what was really stored, so a client error
// cannot hide itself.
class SingleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_ = testing_env::RequireServer("STATUS_TEST_REDIS_ADDR");
    ASSERT_FALSE(addr_.empty());
    // Process id and test name keep parallel runs and other tests apart: process 42 running
    // HashCommands gets "redisdb-test:42:HashCommands:". TearDown deletes by this prefix, so keys
    // must be made with K() to be removed.
    prefix_ = "redisdb-test:" + std::to_string(::getpid()) + ":" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ":";
    auto built = NewRedisDB({.Type = "", .Addrs = {addr_}, .PoolSize = 4});
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    client_ = built->first;
    cleanup_ = built->second;
    raw_ = std::make_unique<RawRedis>(addr_);
    ASSERT_TRUE(raw_->ok());
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when an ASSERT ended SetUp early, so raw_ and cleanup_ may
    // both still be empty here.
    if (raw_) {
      auto keys = raw_->Cmd({"KEYS", prefix_ + "*"});
      if (keys)
        for (size_t i = 0; i < keys->elements; ++i) raw_->Cmd({"DEL", keys->element[i]->str});
    }
    if (cleanup_) cleanup_();
  }
  std::string K(const std::string& name) const { return prefix_ + name; }
  // Casting to a reference throws std::bad_cast if the factory returned another kind of client, so
  // a test cannot go on with a null engine.
  Engine& engine() { return dynamic_cast<RedisClient&>(*client_).engine(); }

  std::string addr_, prefix_;
  std::shared_ptr<Client> client_;
  errors::CleanupFunc cleanup_;
  std::unique_ptr<RawRedis> raw_;
  Context ctx_ = Context::Background().WithTimeout(10s);
};

TEST_F(SingleTest, HashCommands) {
  const auto h = K("h");
  auto hs = client_->HSet(ctx_, h, {{"a", "1"}, {"b", "2"}});
  ASSERT_TRUE(hs.has_value()) << hs.error().Text();
  EXPECT_EQ(*hs, 2);
  // HSET counts the fields it creates, not those it overwrites: a changes from 1 to 10 without
  // adding to the result.
  EXPECT_EQ(client_->HSet(ctx_, h, {{"a", "10"}, {"c", "3"}}).value(), 1);  // only c is new
  EXPECT_EQ(client_->HMSet(ctx_, h, {{"d", "4"}, {"e", ""}}).value(), true);
  EXPECT_EQ(client_->HGet(ctx_, h, "a").value(), "10");
  EXPECT_EQ(client_->HGet(ctx_, h, "e").value(), "");  // empty value is not nil

  EXPECT_EQ(client_->HSetNX(ctx_, h, "a", "x").value(), false);
  EXPECT_EQ(client_->HSetNX(ctx_, h, "f", "6").value(), true);
  // The refused HSetNX must leave the 10 written by the second HSet, not its own x.
  EXPECT_EQ(raw_->Text({"HGET", h, "a"}), "10");

  auto all = client_->HGetAll(ctx_, h);
  ASSERT_TRUE(all.has_value());
  std::map<std::string, std::string> want = {{"a", "10"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", ""}, {"f", "6"}};
  EXPECT_EQ(*all, want);
  EXPECT_TRUE(client_->HGetAll(ctx_, K("absent")).value().empty());

  auto mg = client_->HMGet(ctx_, h, {"b", "zz", "e"});
  ASSERT_TRUE(mg.has_value());
  // HMGet answers by position, with a slot for the absent field too. That slot holds nullopt,
  // while e, stored as an empty string, comes back as a present empty value.
  ASSERT_EQ(mg->size(), 3u);
  EXPECT_EQ((*mg)[0], "2");
  EXPECT_EQ((*mg)[1], std::nullopt);
  EXPECT_EQ((*mg)[2], "");

  EXPECT_EQ(client_->HDel(ctx_, h, {"a", "b", "nope"}).value(), 2);
  // Six fields were there, a to f; removing a and b leaves four, and the unknown name adds nothing
  // to the count.
  EXPECT_EQ(raw_->Int({"HLEN", h}), 4);
}

TEST_F(SingleTest, MissingKeyOrFieldIsTheNilReply) {
  ASSERT_EQ(raw_->Text({"HSET", K("h"), "f", "v"}), "1");
  // The calls run while this array is being built, so all three replies are in hand before the
  // loop checks the first one.
  struct Case {
    const char* what;
    Result<std::string> got;
  } cases[] = {
      {"HGet of a missing field", client_->HGet(ctx_, K("h"), "missing")},
      {"HGet of a missing key", client_->HGet(ctx_, K("nokey"), "f")},
      {"Get of a missing key", client_->Get(ctx_, K("nokey"))},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.what;
    EXPECT_TRUE(c.got.error().Is(errors::Code::kNil)) << c.what;
    EXPECT_EQ(c.got.error().Text(), "redis: nil") << c.what;
  }
  // A real failure is not nil.
  ASSERT_EQ(raw_->Text({"SET", K("str"), "x"}), "OK");
  // HGET on a plain string makes the server reply with an error, whose text must come through
  // unchanged at the start and must not be mistaken for a missing value.
  auto wrong = client_->HGet(ctx_, K("str"), "f");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_FALSE(wrong.error().Is(errors::Code::kNil));
  EXPECT_TRUE(wrong.error().Text().starts_with("WRONGTYPE")) << wrong.error().Text();
}

TEST_F(SingleTest, SetGetDelExists) {
  EXPECT_EQ(client_->Set(ctx_, K("a"), "1", 0ms).value(), "OK");
  // TTL answers -1 for a key without expiry and -2 for a missing key, so this also proves that the
  // key exists.
  EXPECT_EQ(raw_->Int({"TTL", K("a")}), -1);
  // 1500 ms is not a whole number of seconds, so the upper bound below catches an expiry that was
  // rounded up to 2 s.
  EXPECT_EQ(client_->Set(ctx_, K("b"), "2", 1500ms).value(), "OK");
  auto pttl = raw_->Int({"PTTL", K("b")});
  EXPECT_GT(pttl, 0);
  EXPECT_LE(pttl, 1500);
  EXPECT_EQ(client_->Set(ctx_, K("c"), "3", 30s).value(), "OK");
  auto ttl = raw_->Int({"TTL", K("c")});
  // The lower bound leaves about five seconds for a slow run while still showing that the unit was
  // seconds.
  EXPECT_GT(ttl, 25);
  EXPECT_LE(ttl, 30);
  EXPECT_EQ(client_->Get(ctx_, K("a")).value(), "1");

  EXPECT_EQ(client_->Exists(ctx_, {K("a"), K("b"), K("none"), K("a")}).value(), 3);  // repeats count
  EXPECT_EQ(client_->Del(ctx_, {K("a"), K("b"), K("none")}).value(), 2);
  EXPECT_EQ(client_->Exists(ctx_, {K("a"), K("b")}).value(), 0);
  EXPECT_EQ(raw_->Text({"GET", K("c")}), "3");
}

// Zero and negative expiries must both store the key without a time limit. The second SetNX on a
// key has to report false and leave both the value and the expiry of the first.
TEST_F(SingleTest, SetNXExpiry) {
  struct Case {
    std::string key;
    std::chrono::milliseconds exp;
    bool expires;
  } cases[] = {{K("zero"), 0ms, false}, {K("neg"), -5ms, false}, {K("timed"), 20s, true}};
  for (const auto& c : cases) {
    auto first = client_->SetNX(ctx_, c.key, "owner", c.exp);
    ASSERT_TRUE(first.has_value()) << c.key << ": " << first.error().Text();
    EXPECT_TRUE(*first) << c.key;
    auto second = client_->SetNX(ctx_, c.key, "other", c.exp);
    ASSERT_TRUE(second.has_value()) << c.key << ": " << second.error().Text();
    EXPECT_FALSE(*second) << c.key;
    EXPECT_EQ(raw_->Text({"GET", c.key}), "owner") << c.key;
    auto pttl = raw_->Int({"PTTL", c.key});
    if (c.expires) {
      EXPECT_GT(pttl, 15000) << c.key;
      EXPECT_LE(pttl, 20000) << c.key;
    } else {
      EXPECT_EQ(pttl, -1) << c.key;
    }
  }
}

// A wrong token gives a successful result, not an error, so the test asks the raw connection
// whether the lock is still there.
TEST_F(SingleTest, UnlockDeletesOnlyForTheOwner) {
  const auto lock = K("lock");
  ASSERT_EQ(raw_->Text({"SET", lock, "token-1"}), "OK");
  auto wrong = client_->Unlock(ctx_, lock, "token-2");
  ASSERT_TRUE(wrong.has_value()) << wrong.error().Text();
  EXPECT_EQ(raw_->Text({"GET", lock}), "token-1");

  auto right = client_->Unlock(ctx_, lock, "token-1");
  ASSERT_TRUE(right.has_value()) << right.error().Text();
  EXPECT_EQ(raw_->Int({"EXISTS", lock}), 0);

  // Absent key: nothing to do, no error.
  EXPECT_TRUE(client_->Unlock(ctx_, lock, "token-1").has_value());

  // The server forgot the script: the client sends its text again.
  ASSERT_EQ(raw_->Text({"SET", lock, "t"}), "OK");
  // This empties the script cache of the whole server, not just the entry this client uses.
  ASSERT_EQ(raw_->Text({"SCRIPT", "FLUSH"}), "OK");
  auto again = client_->Unlock(ctx_, lock, "t");
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(raw_->Int({"EXISTS", lock}), 0);
  // ... and it is cached under the digest the client uses.
  auto exists = raw_->Cmd({"SCRIPT", "EXISTS", UnlockScript().sha1});
  // SCRIPT EXISTS replies with an array holding 1 or 0 per digest; its shape is checked first
  // because the next line reads element 0.
  ASSERT_TRUE(exists && exists->type == REDIS_REPLY_ARRAY && exists->elements == 1);
  EXPECT_EQ(exists->element[0]->integer, 1);

  // A lock held as another type is a real error.
  ASSERT_EQ(raw_->Text({"HSET", lock, "f", "v"}), "1");
  EXPECT_FALSE(client_->Unlock(ctx_, lock, "t").has_value());
}

// Queueing a command returns its index, and Exec puts that command's result at the same index. The
// nil at 1 and the type error at 2 stay in their own slots: Exec as a whole succeeds and the
// commands after them still deliver.
TEST_F(SingleTest, PipelineKeepsOrderAndPerCommandResults) {
  ASSERT_EQ(raw_->Text({"HSET", K("h"), "f1", "v1", "f3", "v3"}), "2");
  ASSERT_EQ(raw_->Text({"SET", K("s"), "x"}), "OK");
  auto p = client_->Pipeline();
  EXPECT_EQ(p->HGet(K("h"), "f1"), 0u);
  EXPECT_EQ(p->HGet(K("h"), "f2"), 1u);
  EXPECT_EQ(p->HGet(K("s"), "f"), 2u);  // wrong type
  EXPECT_EQ(p->HGet(K("h"), "f3"), 3u);
  EXPECT_EQ(p->Get(K("s")), 4u);
  EXPECT_EQ(p->Size(), 5u);
  auto r = p->Exec(ctx_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[0].value().str, "v1");
  ASSERT_FALSE((*r)[1].has_value());
  EXPECT_TRUE((*r)[1].error().Is(errors::Code::kNil));
  ASSERT_FALSE((*r)[2].has_value());
  EXPECT_TRUE((*r)[2].error().Text().starts_with("WRONGTYPE"));
  EXPECT_EQ((*r)[3].value().str, "v3");
  EXPECT_EQ((*r)[4].value().Text().value(), "x");
  EXPECT_EQ(p->Size(), 0u);  // executed once, then empty

  // Running a pipeline with nothing queued is a success with an empty list.
  auto empty = client_->Pipeline()->Exec(ctx_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(SingleTest, LargePipelineRepliesMatchTheirCommands) {
  const int n = 5000;
  auto w = client_->Pipeline();
  // Storing seven times the index ties a value to its field, so replies shifted by one place
  // cannot pass as correct.
  for (int i = 0; i < n; ++i) w->Do({"HSET", K("big"), "f" + std::to_string(i), "v" + std::to_string(i * 7)});
  auto wr = w->Exec(ctx_);
  ASSERT_TRUE(wr.has_value()) << wr.error().Text();
  auto p = client_->Pipeline();
  // Reads go backwards, from f4999 to f0, then on to f-1, f-2 and f-3, which were not written.
  // That makes 5003 commands in an order unlike that of the writes.
  for (int i = n - 1; i >= -3; --i) p->HGet(K("big"), "f" + std::to_string(i));
  auto r = p->Exec(ctx_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), static_cast<size_t>(n + 3));
  for (int k = 0; k < n; ++k) {
    // Result k belongs to field n - 1 - k: k = 0 is f4999 and must hold v34993.
    int i = n - 1 - k;
    ASSERT_TRUE((*r)[k].has_value()) << k;
    ASSERT_EQ((*r)[k]->str, "v" + std::to_string(i * 7)) << k;
  }
  for (int k = n; k < n + 3; ++k) EXPECT_TRUE((*r)[k].error().Is(errors::Code::kNil));
}

TEST_F(SingleTest, TxPipelineWrapsInMultiExec) {
  ASSERT_EQ(raw_->Text({"SET", K("text"), "abc"}), "OK");
  auto tx = client_->TxPipeline();
  tx->Do({"SET", K("a"), "1"});
  tx->Do({"INCR", K("a")});
  tx->Do({"INCR", K("text")});  // fails at run time; the others still apply
  tx->Get(K("a"));
  tx->Get(K("missing"));
  auto r = tx->Exec(ctx_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Five commands give five results; the replies to MULTI, EXEC and the queueing steps are not
  // among them.
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[0].value().str, "OK");
  EXPECT_EQ((*r)[1].value().integer, 2);
  ASSERT_FALSE((*r)[2].has_value());
  EXPECT_TRUE((*r)[2].error().Text().starts_with("ERR value is not an integer")) << (*r)[2].error().Text();
  EXPECT_EQ((*r)[3].value().str, "2");
  EXPECT_TRUE((*r)[4].error().Is(errors::Code::kNil));

  // A command the server refuses while queueing aborts the whole block.
  auto bad = client_->TxPipeline();
  bad->Do({"SET", K("b"), "1"});
  // GET without a key has the wrong number of arguments, which the server notices on queueing,
  // before anything runs. The INCR on text above fails later, during EXEC, and so does not stop
  // its neighbours.
  bad->Do({"GET"});
  auto br = bad->Exec(ctx_);
  // Exec still returns a list for an aborted block. The refused command keeps its own error, the
  // sound one gets EXECABORT, and the raw check shows that its SET was not applied.
  ASSERT_TRUE(br.has_value()) << br.error().Text();
  EXPECT_TRUE((*br)[0].error().Text().starts_with("EXECABORT")) << (*br)[0].error().Text();
  EXPECT_TRUE((*br)[1].error().Text().starts_with("ERR wrong number of arguments")) << (*br)[1].error().Text();
  EXPECT_EQ(raw_->Int({"EXISTS", K("b")}), 0);
}

TEST_F(SingleTest, DeadlineShorterThanABlockingCommand) {
  // This first call leaves one idle connection in the pool, so that the count can be seen to fall
  // from 1 to 0 after the timeout.
  ASSERT_TRUE(client_->Get(ctx_, K("warm")).error().Is(errors::Code::kNil));
  const auto open_before = engine().OpenConnections();
  auto p = client_->Pipeline();
  p->Do({"BLPOP", K("never"), "5"});
  auto t0 = std::chrono::steady_clock::now();
  auto r = p->Exec(Context::Background().WithTimeout(300ms));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errors::Code::kDeadlineExceeded)) << r.error().Text();
  // The lower bound allows 10 ms of timer slack. The upper one lies well under the 5 s of BLPOP,
  // so passing it means the client gave up by itself.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);
  // The pooled connection that carried the pending BLPOP was dropped.
  ASSERT_EQ(open_before, 1u);
  // The connection cannot go back to the pool: the late BLPOP reply would be read as the answer to
  // the next command.
  EXPECT_EQ(engine().OpenConnections(), 0u);
  // If the server still had the old BLPOP waiting, it would hand this element to it and LLEN would
  // drop to 0. The pause gives that time to happen.
  ASSERT_EQ(raw_->Text({"RPUSH", K("never"), "x"}), "1");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(raw_->Int({"LLEN", K("never")}), 1);  // nobody is still waiting on it
  EXPECT_EQ(client_->Set(ctx_, K("after"), "ok", 0ms).value(), "OK");
}

// Eight threads compete for four connections, so callers have to wait for one another. Each thread
// writes its own hash and reads the value straight back, so a reply delivered to the wrong caller
// for a missing field or an unexpected value counts as a failure.
TEST_F(SingleTest, ConcurrentCallersShareABoundedPool) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        auto key = K("c" + std::to_string(t));
        if (!client_->HSet(ctx_, key, {{std::to_string(i), "v"}})) ++failures;
        auto v = client_->HGet(ctx_, key, std::to_string(i));
        if (!v || *v != "v") ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(engine().OpenConnections(), 4u);  // PoolSize
  // Thread 7 wrote 150 different fields to this hash, so a smaller number would mean a lost write.
  EXPECT_EQ(raw_->Int({"HLEN", K("c7")}), 150);
}

// Type selection and the address list.
TEST(NewRedisDBTest, TypeSelectsTheMode) {
  REQUIRE_SERVER(single, "STATUS_TEST_REDIS_ADDR");
  REQUIRE_SERVER(cluster_addrs, "STATUS_TEST_REDIS_CLUSTER_ADDRS");
  std::vector<std::string> seeds;
  // Cuts the list at its commas. For "a,b", s = 0 finds e = 1 and takes "a"; s = 2 finds no comma,
  // so e becomes 3 and "b" is taken; then s = 4 is past the size and the loop ends.
  for (size_t s = 0, e; s <= cluster_addrs.size(); s = e + 1) {
    e = cluster_addrs.find(',', s);
    if (e == std::string::npos) e = cluster_addrs.size();
    seeds.push_back(cluster_addrs.substr(s, e - s));
  }
  const std::string unreachable = "127.0.0.1:" + std::to_string(redisdb_test::ClosedPort());
  // The word cluster selects cluster mode in any of the three spellings, and the other types here,
  // even an unknown one, give a single server. The last row reads seeds[1], so the cluster list
  // must name at least two nodes.
  struct Case {
    std::string type;
    std::vector<std::string> addrs;
    bool cluster;
  } cases[] = {
      {"", {single, unreachable, "not an address"}, false},  // only the first address is used
      {"single", {single}, false},
      {"Single", {single, unreachable}, false},
      {"whatever", {single}, false},
      {"cluster", seeds, true},
      {"Cluster", seeds, true},
      {"CLUSTER", {unreachable, seeds[1]}, true},  // any seed that answers
  };
  for (const auto& c : cases) {
    auto built = NewRedisDB({.Type = c.type, .Addrs = c.addrs});
    ASSERT_TRUE(built.has_value()) << c.type << ": " << built.error().Text();
    auto& [client, cleanup] = *built;
    auto* redis = dynamic_cast<RedisClient*>(client.get());
    ASSERT_NE(redis, nullptr) << c.type;
    EXPECT_EQ(redis->engine().cluster(), c.cluster) << c.type;
    auto v = client->Get(Context::Background().WithTimeout(5s), "redisdb-test:type:" + c.type);
    // The key is not written by this test, so a nil reply, rather than a network error, shows that
    // the client really reached a server in the chosen mode.
    EXPECT_TRUE(!v && v.error().Is(errors::Code::kNil)) << c.type;
    cleanup();
  }

  // The first address alone counts: an unreachable first entry fails even
  // with a good second one.
  auto first_bad = NewRedisDB({.Type = "", .Addrs = {unreachable, single}});
  // The factory pings before it returns, so a bad address shows up here and not at the first
  // command.
  ASSERT_FALSE(first_bad.has_value());
  EXPECT_EQ(first_bad.error().Text(), "Redis客户端Ping错误: dial tcp " + unreachable + ": connect: Connection refused");

  // Cluster mode on a server without cluster support fails the start.
  auto not_cluster = NewRedisDB({.Type = "cluster", .Addrs = {single}});
  ASSERT_FALSE(not_cluster.has_value());
  EXPECT_EQ(not_cluster.error().Text(),
            "Redis客户端Ping错误: redis: cannot load the cluster slot map: ERR This instance has cluster support "
            "disabled");
}

// Password handling needs a server that requires one; the shared stack server
// must not be reconfigured, so this starts its own redis-server.
class PasswordServer {
 public:
  // Forks a child that becomes redis-server, then waits in the parent until that server answers.
  PasswordServer() {
    port_ = redisdb_test::ClosedPort();
    pid_ = ::fork();
    // The child must not return into the test program: it is either replaced by the server or, if
    // that fails, leaves through _exit without running the parent's exit handlers.
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::string port = std::to_string(port_);
      ::execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save", "",
               "--appendonly", "no", "--requirepass", "s3cret pass", "--loglevel", "warning", nullptr);
      ::_exit(127);
    }
    // Waits at most about 5 s, 100 tries with 50 ms between them. NOAUTH in reply to PING proves
    // both that the server is up and that it demands a password. If it does not come, the
    // constructor returns anyway and building the client in the test fails.
    for (int i = 0; i < 100; ++i) {
      RawRedis probe(addr());
      if (probe.ok() && probe.Text({"PING"}).find("NOAUTH") != std::string::npos) return;
      std::this_thread::sleep_for(50ms);
    }
  }
  ~PasswordServer() {
    // A failed fork leaves -1 in pid_, and kill with -1 would signal every process this user may
    // signal. Waiting after the signal reaps the child, so no zombie stays behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(NewRedisDBTest, PasswordIsSentOnEveryConnection) {
  REQUIRE_SERVER(single, "STATUS_TEST_REDIS_ADDR");  // the stack provides redis-server
  PasswordServer server;
  // The password contains a space, so it has to reach the server as a single argument.
  auto good = NewRedisDB({.Addrs = {server.addr()}, .Password = "s3cret pass", .PoolSize = 3});
  ASSERT_TRUE(good.has_value()) << good.error().Text();
  auto& [client, cleanup] = *good;
  // Several connections at once: each must authenticate.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  // Six callers share a pool of three, and a connection that skipped authentication would fail its
  // Set and leave ok below 6.
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&, i] {
      if (client->Set(Context(), "k" + std::to_string(i), "v", 0ms)) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 6);
  cleanup();

  // Without a password no AUTH is sent and the ping itself is refused, so the server's text
  // follows the prefix directly. With a wrong one, the failure below comes from AUTH and names the
  // address.
  auto none = NewRedisDB({.Addrs = {server.addr()}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "Redis客户端Ping错误: NOAUTH Authentication required.");

  auto wrong = NewRedisDB({.Addrs = {server.addr()}, .Password = "nope"});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "Redis客户端Ping错误: redis: AUTH at " + server.addr() +
                                      ": WRONGPASS invalid username-password pair or user is disabled.");
}

// The clean-up logs only when closing fails.
class CaptureWriter : public logger::Writer {
 public:
  // The line is copied into a string, because the view need not stay valid after the call.
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(NewRedisDBTest, CleanupClosesQuietly) {
  REQUIRE_SERVER(single, "STATUS_TEST_REDIS_ADDR");
  // Taken before the client exists, so the same count after the clean-up shows that its sockets
  // were closed.
  const int before = redisdb_test::OpenFds();
  auto built = NewRedisDB({.Addrs = {single}});
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  auto& [client, cleanup] = *built;
  auto p = client->Pipeline();
  p->Do({"PING"});
  ASSERT_TRUE(p->Exec(Context()).has_value());
  auto capture = std::make_shared<CaptureWriter>();
  auto old = logger::Output();
  // The logger's output is shared by the whole process, so it is swapped just around cleanup() and
  // put back before the checks, which may report failures.
  logger::SetOutput(capture);
  cleanup();
  logger::SetOutput(old);
  EXPECT_TRUE(capture->lines.empty());
  EXPECT_EQ(redisdb_test::OpenFds(), before);
}

}  // namespace
}  // namespace service::init::redisdb
