// TLS and ACL users against the stack's Redis TLS server and TLS cluster
// (TLS ports only, so whatever reaches them went through TLS), with the test
// CA's certificates; servers with a bad certificate are started here.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "service/init/redisdb/clients.h"
#include "service/init/redisdb/engine.h"
#include "service/init/redisdb/slot.h"
#include "testing/env.h"

namespace service::init::redisdb {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, sep);)
    if (!part.empty()) out.push_back(part);
  return out;
}

// "user:password" of the stack's ACL users.
std::pair<std::string, std::string> UserOf(const std::string& v) {
  auto colon = v.find(':');
  return {v.substr(0, colon), v.substr(colon + 1)};
}

struct TlsFiles {
  std::string dir;
  std::string File(const std::string& name) const { return dir + "/" + name; }
};

// A Redis section for TLS with the test CA.
config::Redis TlsConfig(const TlsFiles& f, std::vector<std::string> addrs) {
  config::Redis c;
  c.Addrs = std::move(addrs);
  c.TLS = true;
  c.TLSCAFile = f.File("ca.pem");
  return c;
}

// A redis-server of its own on a TLS port with the given certificate, for the
// certificates the stack's servers must not present.
class TlsServer {
 public:
  // auth_clients: "optional", or "yes" to require a client certificate.
  TlsServer(const TlsFiles& f, const std::string& cert, const char* auth_clients = "optional") {
    port_ = testing_env::ClosedPort();
    const std::string port = std::to_string(port_), pem = f.File(cert + ".pem"), key = f.File(cert + ".key"),
                      ca = f.File("ca.pem");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("redis-server", "redis-server", "--port", "0", "--tls-port", port.c_str(), "--bind", "127.0.0.1",
               "--tls-cert-file", pem.c_str(), "--tls-key-file", key.c_str(), "--tls-ca-cert-file", ca.c_str(),
               "--tls-auth-clients", auth_clients, "--save", "", "--appendonly", "no", "--loglevel", "warning",
               "--logfile", "/dev/null", nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !testing_env::Listening(port_); ++i) std::this_thread::sleep_for(25ms);
  }
  ~TlsServer() {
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

class RedisTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    single_ = testing_env::RequireServer("STATUS_TEST_REDIS_TLS_ADDR");
    files_.dir = testing_env::RequireServer("STATUS_TEST_TLS_DIR");
    plain_ = testing_env::RequireServer("STATUS_TEST_REDIS_ADDR");
    user_ = UserOf(testing_env::RequireServer("STATUS_TEST_REDIS_ACL_USER"));
    limited_ = UserOf(testing_env::RequireServer("STATUS_TEST_REDIS_ACL_LIMITED_USER"));
    ASSERT_FALSE(HasFailure());
    prefix_ = "redisdb-tls-test:" + std::to_string(::getpid()) + ":";
  }
  std::string single_, plain_, prefix_;
  TlsFiles files_;
  std::pair<std::string, std::string> user_, limited_;
  Context ctx_ = Context::Background().WithTimeout(20s);
};

// Every command family of the service goes through a verified connection,
// with and without a client certificate, by address and by a server name.
TEST_F(RedisTlsTest, DataGoesThroughAVerifiedConnection) {
  config::Redis by_ip = TlsConfig(files_, {single_});
  config::Redis with_cert = by_ip;
  with_cert.TLSCertFile = files_.File("client.pem");
  with_cert.TLSKeyFile = files_.File("client.key");
  config::Redis by_name = by_ip;
  by_name.Addrs = {"localhost:" + single_.substr(single_.rfind(':') + 1)};
  config::Redis named = by_ip;
  named.TLSServerName = "localhost";  // the name checked instead of 127.0.0.1
  for (const auto& [what, cfg] : {std::pair{"by address", by_ip}, std::pair{"with a client certificate", with_cert},
                                  std::pair{"by host name", by_name}, std::pair{"with TLSServerName", named}}) {
    SCOPED_TRACE(what);
    auto built = NewRedisDB(cfg);
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    auto& [client, cleanup] = *built;
    const std::string h = prefix_ + "h", k = prefix_ + "k";
    ASSERT_TRUE(client->HMSet(ctx_, h, {{"a", "1"}, {"b", std::string(200000, 'x')}}).value_or(false));
    EXPECT_EQ(client->HGet(ctx_, h, "a").value_or("?"), "1");
    EXPECT_EQ(client->HGet(ctx_, h, "b").value_or("?").size(), 200000u);  // many TLS records
    EXPECT_TRUE(client->HGet(ctx_, h, "absent").error().Is(errors::Code::kNil));
    auto p = client->Pipeline();
    for (int i = 0; i < 500; ++i) p->HGet(h, i % 2 ? "a" : "none");
    auto pr = p->Exec(ctx_);
    ASSERT_TRUE(pr.has_value()) << pr.error().Text();
    ASSERT_EQ(pr->size(), 500u);
    EXPECT_EQ((*pr)[1].value().str, "1");
    ASSERT_EQ(client->Set(ctx_, k, "owner", 5000ms).value_or(""), "OK");
    EXPECT_TRUE(client->Unlock(ctx_, k, "owner").has_value());
    EXPECT_EQ(client->Exists(ctx_, {k, h}).value_or(-1), 1);
    EXPECT_EQ(client->Del(ctx_, {h}).value_or(-1), 1);
    // An idle pooled TLS connection is reused, not taken for stale.
    auto& engine = dynamic_cast<RedisClient&>(*client).engine();
    const auto open = engine.OpenConnections();
    EXPECT_EQ(client->Get(ctx_, k).error().Is(errors::Code::kNil), true);
    EXPECT_EQ(engine.OpenConnections(), open);
    cleanup();
  }
}

// Each way a server can fail verification fails the start, with a line that
// names the cause; none falls back to plain TCP.
TEST_F(RedisTlsTest, AServerThatFailsVerificationFailsTheStart) {
  TlsServer expired(files_, "expired");
  TlsServer wrong_name(files_, "wrong-name");
  config::Redis wrong_ca = TlsConfig(files_, {single_});
  wrong_ca.TLSCAFile = files_.File("other-ca.pem");
  config::Redis misnamed = TlsConfig(files_, {single_});
  misnamed.TLSServerName = "redis.example";
  struct Case {
    const char* what;
    config::Redis cfg;
    std::string want;
  } cases[] = {
      {"wrong CA", wrong_ca,
       "Redis客户端Ping错误: tls handshake with " + single_ +
           ": certificate verify failed: the server's certificate is not signed by a CA in Redis.TLSCAFile "
           "(self-signed certificate in certificate chain)"},
      {"expired certificate", TlsConfig(files_, {expired.addr()}),
       "Redis客户端Ping错误: tls handshake with " + expired.addr() +
           ": certificate verify failed: the server's certificate has expired"},
      {"certificate for another host", TlsConfig(files_, {wrong_name.addr()}),
       "Redis客户端Ping错误: tls handshake with " + wrong_name.addr() +
           ": certificate verify failed: the server's certificate is not for \"127.0.0.1\""},
      {"another server name asked for", misnamed,
       "Redis客户端Ping错误: tls handshake with " + single_ +
           ": certificate verify failed: the server's certificate is not for \"redis.example\""},
      {"plain-TCP port", TlsConfig(files_, {plain_}),
       "Redis客户端Ping错误: tls handshake with " + plain_ + ": i/o timeout (no TLS answer: a plain-TCP port?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto built = NewRedisDB(c.cfg);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().Text(), c.want);
  }
  // And the other way round: plain TCP to a TLS port is refused by the server.
  auto plain_to_tls = NewRedisDB({.Addrs = {single_}});
  ASSERT_FALSE(plain_to_tls.has_value());
  const std::string text = plain_to_tls.error().Text(), head = "Redis客户端Ping错误: read " + single_ + ": ";
  EXPECT_TRUE(text == head + "connection closed by the server" || text == head + "Connection reset by peer") << text;
}

// A server that requires a client certificate takes the configured one and
// refuses a client without one. Under TLS 1.3 the server judges the client's
// certificate after the client's handshake is done, so the refusal reaches
// the client's first exchange either as the server's alert or, when the
// server's reset overtakes the alert, as a reset of the write.
TEST_F(RedisTlsTest, AClientCertificateIsShownWhenTheServerAsks) {
  TlsServer strict(files_, "server", "yes");
  config::Redis with = TlsConfig(files_, {strict.addr()});
  with.TLSCertFile = files_.File("client.pem");
  with.TLSKeyFile = files_.File("client.key");
  auto built = NewRedisDB(with);
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  EXPECT_EQ(built->first->Set(ctx_, prefix_ + "cert", "v", 0ms).value_or(""), "OK");
  built->second();

  auto without = NewRedisDB(TlsConfig(files_, {strict.addr()}));
  ASSERT_FALSE(without.has_value());
  const std::string text = without.error().Text();
  const bool alert = text.starts_with("Redis客户端Ping错误: read " + strict.addr() + ": tls: ") &&
                     text.find("alert certificate required") != std::string::npos;
  const bool reset = text == "Redis客户端Ping错误: write " + strict.addr() + ": Connection reset by peer";
  EXPECT_TRUE(alert || reset) << text;
}

// The user with the service's rights runs every operation; the read-only
// one is refused each write with the server's NOPERM line, which is an
// error, not an absent value; a wrong password fails the start naming the
// user, never the password.
TEST_F(RedisTlsTest, AclUsersWithAndWithoutTheServiceRights) {
  config::Redis cfg = TlsConfig(files_, {single_});
  cfg.Username = user_.first;
  cfg.Password = user_.second;
  {
    auto built = NewRedisDB(cfg);
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    auto& [client, cleanup] = *built;
    const std::string h = prefix_ + "acl", k = prefix_ + "acl-lock";
    EXPECT_TRUE(client->HSetNX(ctx_, h, "model", "m1").value_or(false));
    EXPECT_TRUE(client->HMSet(ctx_, h, {{"status", "运行"}}).value_or(false));
    EXPECT_EQ(client->HGet(ctx_, h, "model").value_or("?"), "m1");
    EXPECT_TRUE(client->SetNX(ctx_, k, "me", 5000ms).value_or(false));
    EXPECT_TRUE(client->Unlock(ctx_, k, "me").has_value());
    EXPECT_EQ(client->Exists(ctx_, {k}).value_or(-1), 0);
    auto tx = client->TxPipeline();
    tx->Do({"HGET", h, "status"});
    auto txr = tx->Exec(ctx_);
    ASSERT_TRUE(txr.has_value()) << txr.error().Text();
    EXPECT_EQ((*txr)[0].value().str, "运行");
    EXPECT_EQ(client->Del(ctx_, {h}).value_or(-1), 1);
    cleanup();
  }
  config::Redis ro = cfg;
  ro.Username = limited_.first;
  ro.Password = limited_.second;
  {
    auto built = NewRedisDB(ro);
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    auto& [client, cleanup] = *built;
    EXPECT_TRUE(client->HGet(ctx_, prefix_ + "none", "f").error().Is(errors::Code::kNil));
    auto w = client->HMSet(ctx_, prefix_ + "ro", {{"a", "1"}});
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().Text(), "NOPERM this user has no permissions to run the 'hmset' command");
    auto u = client->Unlock(ctx_, prefix_ + "ro", "x");
    ASSERT_FALSE(u.has_value());
    EXPECT_TRUE(u.error().Text().starts_with("NOPERM")) << u.error().Text();
    cleanup();
  }
  config::Redis wrong = cfg;
  wrong.Password = "not-" + user_.second;
  auto refused = NewRedisDB(wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "Redis客户端Ping错误: redis: AUTH as user \"" + user_.first + "\" at " + single_ +
                                        ": WRONGPASS invalid username-password pair or user is disabled.");
  EXPECT_EQ(refused.error().Text().find(wrong.Password), std::string::npos);
}

// The settings are checked before anything connects; each mistake is named.
TEST_F(RedisTlsTest, SettingsAreCheckedBeforeConnecting) {
  const std::string a = "127.0.0.1:1";  // never dialled
  auto with = [&](auto change) {
    config::Redis c = TlsConfig(files_, {a});
    change(c);
    return c;
  };
  struct Case {
    config::Redis cfg;
    std::string want;
  } cases[] = {
      {with([](auto& c) { c.TLS = false; }), "redis: Redis.TLSCAFile is set but Redis.TLS is off (set TLS = true)"},
      {{.Addrs = {a}, .TLSServerName = "x"}, "redis: Redis.TLSServerName is set but Redis.TLS is off (set TLS = true)"},
      {with([&](auto& c) { c.TLSCertFile = files_.File("client.pem"); }),
       "redis: Redis.TLSCertFile is set without Redis.TLSKeyFile"},
      {with([&](auto& c) { c.TLSKeyFile = files_.File("client.key"); }),
       "redis: Redis.TLSKeyFile is set without Redis.TLSCertFile"},
      {{.Addrs = {a}, .Username = "u"}, "redis: Redis.Username is set without Redis.Password"},
      {with([&](auto& c) {
         c.TLSCertFile = files_.File("client.pem");
         c.TLSKeyFile = files_.File("server.key");
       }),
       "redis: Redis.TLSKeyFile \"" + files_.File("server.key") + "\" does not belong to Redis.TLSCertFile \"" +
           files_.File("client.pem") + "\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckConfig(c.cfg).error().Text(), c.want);
    auto built = NewRedisDB(c.cfg);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().Text(), c.want);
  }
  // Unreadable files: the key and the file are named (OpenSSL's words follow).
  auto missing = CheckConfig(with([&](auto& c) { c.TLSCAFile = files_.File("absent.pem"); }));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("redis: Redis.TLSCAFile \"" + files_.File("absent.pem") + "\": "))
      << missing.error().Text();
  auto not_a_cert = CheckConfig(with([&](auto& c) {
    c.TLSCertFile = files_.File("client.key");
    c.TLSKeyFile = files_.File("client.key");
  }));
  ASSERT_FALSE(not_a_cert.has_value());
  EXPECT_TRUE(not_a_cert.error().Text().starts_with("redis: Redis.TLSCertFile \"" + files_.File("client.key")))
      << not_a_cert.error().Text();
  // The good settings pass, the client certificate included.
  EXPECT_TRUE(CheckConfig(with([&](auto& c) {
                c.TLSCertFile = files_.File("client.pem");
                c.TLSKeyFile = files_.File("client.key");
                c.Username = "u";
                c.Password = "p";
              })).has_value());
}

// The TLS cluster, seeded with one node: the other masters, found through
// CLUSTER SLOTS, and a node first reached on a MOVED reply are dialled with
// TLS and verified too.
class RedisTlsClusterTest : public RedisTlsTest {
 protected:
  void SetUp() override {
    RedisTlsTest::SetUp();
    nodes_ = Split(testing_env::RequireServer("STATUS_TEST_REDIS_TLS_CLUSTER_ADDRS"), ',');
    ASSERT_EQ(nodes_.size(), 3u);
  }
  config::Redis ClusterConfig(std::vector<std::string> seeds) {
    config::Redis c = TlsConfig(files_, std::move(seeds));
    c.Type = "cluster";
    c.Username = user_.first;
    c.Password = user_.second;
    return c;
  }
  // A single-server client on one node: the cluster's commands by hand.
  std::shared_ptr<Client> Node(const std::string& addr) {
    config::Redis c = TlsConfig(files_, {addr});
    auto built = NewRedisDB(c);
    if (!built) {
      ADD_FAILURE() << built.error().Text();
      return nullptr;
    }
    cleanups_.push_back(built->second);
    return built->first;
  }
  static Result<Reply> Cmd(Client& c, std::vector<std::string> args) {
    auto p = c.Pipeline();
    p->Do(std::move(args));
    STATUS_TRY(auto r, p->Exec(Context::Background().WithTimeout(10s)));
    return std::move(r.front());
  }
  void TearDown() override {
    for (auto& c : cleanups_) c();
  }
  std::vector<std::string> nodes_;
  std::vector<errors::CleanupFunc> cleanups_;
};

TEST_F(RedisTlsClusterTest, EveryNodeConnectionIsVerifiedTls) {
  auto wrong_ca = ClusterConfig(nodes_);
  wrong_ca.TLSCAFile = files_.File("other-ca.pem");
  auto refused = NewRedisDB(wrong_ca);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find(
                "certificate verify failed: the server's certificate is not signed by a CA in Redis.TLSCAFile"),
            std::string::npos)
      << refused.error().Text();

  // The node that serves slot 0 answers the start-up PING; it is the seed.
  auto any = Node(nodes_[0]);
  ASSERT_TRUE(any);
  auto slots = Cmd(*any, {"CLUSTER", "SLOTS"});
  ASSERT_TRUE(slots.has_value()) << slots.error().Text();
  std::map<std::string, std::string> id_of;  // addr -> node id
  std::string seed;
  for (const auto& range : slots->elements) {
    const auto& m = range.elements[2].elements;
    std::string addr = m[0].str + ":" + std::to_string(m[1].integer);
    id_of[addr] = m[2].str;
    if (range.elements[0].integer == 0) seed = addr;
  }
  ASSERT_EQ(id_of.size(), 3u);

  auto built = NewRedisDB(ClusterConfig({seed}));
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  auto& [client, cleanup] = *built;
  auto& engine = dynamic_cast<RedisClient&>(*client).engine();
  EXPECT_EQ(engine.Nodes().size(), 3u);

  // Keys on all three masters.
  std::vector<std::string> keys;
  for (int i = 0; i < 60; ++i) keys.push_back(prefix_ + "c" + std::to_string(i));
  for (const auto& k : keys) ASSERT_EQ(client->Set(ctx_, k, k, 0ms).value_or(""), "OK") << k;
  auto p = client->Pipeline();
  for (const auto& k : keys) p->Get(k);
  auto pr = p->Exec(ctx_);
  ASSERT_TRUE(pr.has_value()) << pr.error().Text();
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ((*pr)[i].value().str, keys[i]);
  EXPECT_EQ(client->Del(ctx_, keys).value_or(-1), 60);

  // A slot handed from the seed to another master: the client still routes
  // it to the seed, meets MOVED and opens its first connection to the new
  // owner.
  auto fresh = NewRedisDB(ClusterConfig({seed}));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  auto& [fclient, fcleanup] = *fresh;
  auto& fengine = dynamic_cast<RedisClient&>(*fclient).engine();
  std::string dst;
  for (const auto& [addr, id] : id_of)
    if (addr != seed) dst = addr;
  std::string key;
  for (int i = 0; key.empty(); ++i) {
    std::string k = prefix_ + "{m" + std::to_string(i) + "}";
    if (KeySlot(k) <= 5000) key = k;  // the seed serves slot 0 and the ones after it
  }
  const std::string slot = std::to_string(KeySlot(key));
  std::vector<std::shared_ptr<Client>> all;
  for (const auto& [addr, id] : id_of) all.push_back(Node(addr));
  auto hand = [&](const std::string& to) {
    for (auto& n : all) ASSERT_TRUE(n && Cmd(*n, {"CLUSTER", "SETSLOT", slot, "NODE", id_of[to]}).has_value());
  };
  const std::size_t before = fengine.OpenConnections();
  hand(dst);
  struct HandBack {
    std::function<void()> f;
    ~HandBack() { f(); }
  } back{[&] { hand(seed); }};
  auto set = fclient->Set(ctx_, key, "moved", 0ms);
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  EXPECT_EQ(fengine.OpenConnections(), before + 1);  // the new owner's, in TLS
  auto dst_client = Node(dst);
  ASSERT_TRUE(dst_client);
  EXPECT_EQ(Cmd(*dst_client, {"GET", key}).value_or(Reply{}).str, "moved");
  EXPECT_EQ(fclient->Del(ctx_, {key}).value_or(-1), 1);
  fcleanup();
  cleanup();
}

}  // namespace
}  // namespace service::init::redisdb
