// The facade against the real three-master cluster of the local stack.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>

#include "service/init/redisdb/clients.h"
#include "service/init/redisdb/slot.h"
#include "support.h"
#include "testing/env.h"

namespace service::init::redisdb {
namespace {

using namespace std::chrono_literals;
using redisdb_test::RawRedis;

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, sep);)
    if (!part.empty()) out.push_back(part);
  return out;
}

// The cluster's own view (CLUSTER NODES): masters and who serves each slot.
struct ClusterView {
  std::map<std::string, std::string> addr_of;  // node id -> host:port
  std::array<std::string, kSlotCount> owner;   // slot -> node id

  static ClusterView Load(RawRedis& raw) {
    ClusterView v;
    for (const auto& line : Split(raw.Text({"CLUSTER", "NODES"}), '\n')) {
      auto f = Split(line, ' ');
      if (f.size() < 8 || f[2].find("master") == std::string::npos) continue;
      v.addr_of[f[0]] = f[1].substr(0, f[1].find('@'));
      for (size_t i = 8; i < f.size(); ++i) {
        if (f[i].starts_with("[")) continue;  // a slot being migrated
        auto dash = f[i].find('-');
        int lo = std::stoi(f[i].substr(0, dash));
        int hi = dash == std::string::npos ? lo : std::stoi(f[i].substr(dash + 1));
        for (int s = lo; s <= hi; ++s) v.owner[s] = f[0];
      }
    }
    return v;
  }
  std::string AddrOfKey(const std::string& key) const { return addr_of.at(owner[KeySlot(key)]); }
};

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string addrs = testing_env::RequireServer("STATUS_TEST_REDIS_CLUSTER_ADDRS");
    ASSERT_FALSE(addrs.empty());
    seeds_ = Split(addrs, ',');
    ASSERT_EQ(seeds_.size(), 3u);
    for (const auto& s : seeds_) {
      raw_[s] = std::make_unique<RawRedis>(s);
      ASSERT_TRUE(raw_[s]->ok()) << s;
    }
    view_ = ClusterView::Load(*raw_[seeds_[0]]);
    ASSERT_EQ(view_.addr_of.size(), 3u);
    prefix_ = "redisdb-test:" + std::to_string(::getpid()) + ":" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ":";
    auto built = NewRedisDB({.Type = "cluster", .Addrs = seeds_, .PoolSize = 3});
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    client_ = built->first;
    cleanup_ = built->second;
  }
  void TearDown() override {
    for (auto& [addr, raw] : raw_) {
      auto keys = raw->Cmd({"KEYS", prefix_ + "*"});
      if (keys)
        for (size_t i = 0; i < keys->elements; ++i) raw->Cmd({"DEL", keys->element[i]->str});
    }
    if (cleanup_) cleanup_();
  }
  RawRedis& RawFor(const std::string& key) { return *raw_.at(view_.AddrOfKey(key)); }
  // Keys named prefix+name+i that together land on all three masters.
  std::vector<std::string> SpreadKeys(const std::string& name, int n) {
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back(prefix_ + name + std::to_string(i));
    return keys;
  }
  std::set<std::string> MastersOf(const std::vector<std::string>& keys) {
    std::set<std::string> m;
    for (const auto& k : keys) m.insert(view_.AddrOfKey(k));
    return m;
  }

  std::vector<std::string> seeds_;
  std::map<std::string, std::unique_ptr<RawRedis>> raw_;
  ClusterView view_;
  std::string prefix_;
  std::shared_ptr<Client> client_;
  errors::CleanupFunc cleanup_;
  Context ctx_ = Context::Background().WithTimeout(10s);
};

TEST_F(ClusterTest, KeySlotAgreesWithTheServer) {
  RawRedis& raw = *raw_[seeds_[0]];
  for (const std::string& key : std::vector<std::string>{
           "", "a", "foo", "123456789", "{user1000}.following", "{user1000}.followers", "foo{}{bar}", "foo{{bar}}zap",
           "foo{bar}{zap}", "foo{bar", "}{x}", "redisdb-test:1:k0", "项目/data", std::string("bin\0ary", 7)}) {
    EXPECT_EQ(std::to_string(KeySlot(key)), raw.Text({"CLUSTER", "KEYSLOT", key})) << key;
  }
}

TEST_F(ClusterTest, KeysReachTheirOwnMasterOnAllThree) {
  auto keys = SpreadKeys("k", 12);
  ASSERT_EQ(MastersOf(keys).size(), 3u) << "test keys must cover every master";
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(client_->Set(ctx_, keys[i], "v" + std::to_string(i), 0ms).value(), "OK") << keys[i];
    // Stored on the master that owns the slot.
    EXPECT_EQ(RawFor(keys[i]).Text({"GET", keys[i]}), "v" + std::to_string(i)) << keys[i];
    EXPECT_EQ(client_->Get(ctx_, keys[i]).value(), "v" + std::to_string(i));
    EXPECT_EQ(client_->HSet(ctx_, keys[i] + ":h", {{"f", "x"}}).value(), 1);
    auto nil = client_->HGet(ctx_, keys[i] + ":h", "nope");
    ASSERT_FALSE(nil.has_value());
    EXPECT_TRUE(nil.error().Is(errors::Code::kNil));
  }
}

TEST_F(ClusterTest, DelAndExistsAcrossSlotsAddUpTheCounts) {
  auto keys = SpreadKeys("m", 9);
  ASSERT_EQ(MastersOf(keys).size(), 3u);
  for (size_t i = 0; i < keys.size(); i += 2) ASSERT_EQ(RawFor(keys[i]).Text({"SET", keys[i], "x"}), "OK");
  // Keys 0,2,4,6,8 exist; repeats count twice as on a single server.
  std::vector<std::string> ask = keys;
  ask.push_back(keys[0]);
  auto ex = client_->Exists(ctx_, ask);
  ASSERT_TRUE(ex.has_value()) << ex.error().Text();
  EXPECT_EQ(*ex, 6);
  auto del = client_->Del(ctx_, keys);
  ASSERT_TRUE(del.has_value()) << del.error().Text();
  EXPECT_EQ(*del, 5);
  EXPECT_EQ(client_->Exists(ctx_, keys).value(), 0);
  // Same slot through a hash tag: one command, no split needed.
  auto tagged = std::vector<std::string>{prefix_ + "{t}a", prefix_ + "{t}b"};
  ASSERT_EQ(client_->Set(ctx_, tagged[0], "1", 0ms).value(), "OK");
  EXPECT_EQ(client_->Exists(ctx_, tagged).value(), 1);
}

TEST_F(ClusterTest, PipelineGroupsByNodeAndKeepsOrder) {
  auto keys = SpreadKeys("p", 60);
  ASSERT_EQ(MastersOf(keys).size(), 3u);
  for (size_t i = 0; i < keys.size(); i += 3)
    ASSERT_EQ(RawFor(keys[i]).Text({"HSET", keys[i], "f", "v" + std::to_string(i)}), "1");
  ASSERT_EQ(RawFor(keys[1]).Text({"SET", keys[1], "str"}), "OK");
  auto p = client_->Pipeline();
  for (const auto& k : keys) p->HGet(k, "f");
  auto r = p->Exec(ctx_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i % 3 == 0) {
      ASSERT_TRUE((*r)[i].has_value()) << i;
      EXPECT_EQ((*r)[i]->str, "v" + std::to_string(i));
    } else if (i == 1) {
      EXPECT_TRUE((*r)[i].error().Text().starts_with("WRONGTYPE")) << (*r)[i].error().Text();
    } else {
      EXPECT_TRUE((*r)[i].error().Is(errors::Code::kNil)) << i;
    }
  }
}

TEST_F(ClusterTest, TxPipelineRunsOneBlockPerSlot) {
  const std::string a = prefix_ + "{txa}", b = prefix_ + "{txb}";
  auto tx = client_->TxPipeline();
  tx->Do({"SET", a + "1", "x"});
  tx->Do({"SET", b + "1", "y"});
  tx->Do({"INCR", a + "n"});
  tx->Get(b + "1");
  auto r = tx->Exec(ctx_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].value().str, "OK");
  EXPECT_EQ((*r)[1].value().str, "OK");
  EXPECT_EQ((*r)[2].value().integer, 1);
  EXPECT_EQ((*r)[3].value().str, "y");
  EXPECT_EQ(RawFor(a + "1").Text({"GET", a + "1"}), "x");
}

TEST_F(ClusterTest, UnlockAndSetNX) {
  const auto lock = prefix_ + "lock";
  EXPECT_TRUE(client_->SetNX(ctx_, lock, "me", 10s).value());
  EXPECT_FALSE(client_->SetNX(ctx_, lock, "you", 0ms).value());
  EXPECT_TRUE(client_->Unlock(ctx_, lock, "you").has_value());
  EXPECT_EQ(RawFor(lock).Text({"GET", lock}), "me");
  EXPECT_TRUE(client_->Unlock(ctx_, lock, "me").has_value());
  EXPECT_EQ(RawFor(lock).Int({"EXISTS", lock}), 0);
}

// Moves one slot between two masters with the cluster's own commands, so
// that the client meets real ASK and MOVED replies, then moves it back.
class SlotMigrationTest : public ClusterTest {
 public:
  void SetSlotEverywhere(const std::vector<std::string>& args) {
    for (auto& [addr, raw] : raw_) raw->Text(args);
  }
  // How many replies of this error kind the node has sent (INFO errorstats).
  static long ErrorCount(RawRedis& raw, const std::string& kind) {
    std::string info = raw.Text({"INFO", "errorstats"});
    auto at = info.find("errorstat_" + kind + ":count=");
    if (at == std::string::npos) return 0;
    return std::stol(info.substr(at + kind.size() + 17));
  }
  std::string IdOf(const std::string& addr) {
    for (auto& [id, a] : view_.addr_of)
      if (a == addr) return id;
    return {};
  }
};

TEST_F(SlotMigrationTest, AskAndMovedAreFollowed) {
  const std::string tag = "{" + prefix_ + "mig}";
  const std::string k1 = tag + "a", k2 = tag + "b", k3 = tag + "c";
  const int slot = KeySlot(k1);
  const std::string s = std::to_string(slot);
  const std::string src_addr = view_.AddrOfKey(k1);
  std::string dst_addr;
  for (auto& [id, a] : view_.addr_of)
    if (a != src_addr) dst_addr = a;
  const std::string src_id = IdOf(src_addr), dst_id = IdOf(dst_addr);
  RawRedis& src = *raw_.at(src_addr);
  RawRedis& dst = *raw_.at(dst_addr);

  // Whatever happens below, leave the slot stable and owned by its first master.
  struct Restore {
    SlotMigrationTest* t;
    std::string slot, src_id;
    ~Restore() {
      t->SetSlotEverywhere({"CLUSTER", "SETSLOT", slot, "STABLE"});
      t->SetSlotEverywhere({"CLUSTER", "SETSLOT", slot, "NODE", src_id});
    }
  } restore{this, s, src_id};

  ASSERT_EQ(client_->Set(ctx_, k1, "v1", 0ms).value(), "OK");
  ASSERT_EQ(src.Text({"GET", k1}), "v1");

  ASSERT_EQ(dst.Text({"CLUSTER", "SETSLOT", s, "IMPORTING", src_id}), "OK");
  ASSERT_EQ(src.Text({"CLUSTER", "SETSLOT", s, "MIGRATING", dst_id}), "OK");

  // k1 is still on the source; k2 is new and goes to the target through ASK.
  const long asks = ErrorCount(src, "ASK");
  EXPECT_EQ(client_->Get(ctx_, k1).value(), "v1");
  auto set2 = client_->Set(ctx_, k2, "v2", 0ms);
  ASSERT_TRUE(set2.has_value()) << set2.error().Text();
  EXPECT_TRUE(src.Text({"GET", k2}).starts_with("ERR! ASK " + s)) << "k2 must not be on the source";
  ASSERT_EQ(dst.Text({"ASKING"}), "OK");
  EXPECT_EQ(dst.Text({"GET", k2}), "v2");
  auto p = client_->Pipeline();
  p->Get(k1);
  p->Get(k2);
  auto pr = p->Exec(ctx_);
  ASSERT_TRUE(pr.has_value()) << pr.error().Text();
  EXPECT_EQ((*pr)[0].value().str, "v1");
  EXPECT_EQ((*pr)[1].value().str, "v2");
  // A MULTI/EXEC block on the migrating slot is redirected whole.
  auto tx = client_->TxPipeline();
  tx->Do({"SET", k3, "v3"});
  tx->Get(k3);  // one key: the server refuses several keys of a slot in migration
  auto txr = tx->Exec(ctx_);
  ASSERT_TRUE(txr.has_value()) << txr.error().Text();
  ASSERT_TRUE((*txr)[0].has_value()) << (*txr)[0].error().Text();
  EXPECT_EQ((*txr)[0]->str, "OK");
  EXPECT_EQ((*txr)[1].value().str, "v3");
  ASSERT_EQ(dst.Text({"ASKING"}), "OK");
  EXPECT_EQ(dst.Text({"GET", k3}), "v3");
  // The client's SET and pipelined GET of k2, the raw GET above and the
  // block (its first queued command).
  EXPECT_GE(ErrorCount(src, "ASK") - asks, 4);

  // Finish the move: the client still believes the source owns the slot.
  auto [host, port] = std::pair{dst_addr.substr(0, dst_addr.rfind(':')), dst_addr.substr(dst_addr.rfind(':') + 1)};
  ASSERT_EQ(src.Text({"MIGRATE", host, port, "", "0", "5000", "KEYS", k1}), "OK");
  ASSERT_EQ(dst.Text({"CLUSTER", "SETSLOT", s, "NODE", dst_id}), "OK");
  SetSlotEverywhere({"CLUSTER", "SETSLOT", s, "NODE", dst_id});
  const long src_moved = ErrorCount(src, "MOVED");
  auto moved = client_->Get(ctx_, k1);
  ASSERT_TRUE(moved.has_value()) << moved.error().Text();
  EXPECT_EQ(*moved, "v1");
  EXPECT_EQ(client_->Exists(ctx_, {k1, k2, prefix_ + "elsewhere"}).value(), 2);
  // One MOVED, then the reloaded map sends the rest straight to the target.
  EXPECT_EQ(ErrorCount(src, "MOVED") - src_moved, 1);

  // And back: empty the slot, hand it to the source again.
  EXPECT_EQ(client_->Del(ctx_, {k1, k2, k3}).value(), 3);
  ASSERT_EQ(dst.Text({"CLUSTER", "SETSLOT", s, "NODE", src_id}), "OK");
  SetSlotEverywhere({"CLUSTER", "SETSLOT", s, "NODE", src_id});
  const long dst_moved = ErrorCount(dst, "MOVED");
  ASSERT_EQ(client_->Set(ctx_, k1, "v3", 0ms).value(), "OK");
  EXPECT_EQ(src.Text({"GET", k1}), "v3");
  EXPECT_EQ(ErrorCount(dst, "MOVED") - dst_moved, 1);
  EXPECT_EQ(client_->Del(ctx_, {k1}).value(), 1);
}

}  // namespace
}  // namespace service::init::redisdb
