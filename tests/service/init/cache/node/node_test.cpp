// The asset cache against the local Redis and document store: the three
// levels, the set-once Redis writes, and every error wrapper.
#include "service/init/cache/node/node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "service/init/cache/entity/node.h"
#include "service/init/cache/fixture.h"
#include "service/init/cache/node/clock.h"
#include "service/init/mongodb/collection.h"
#include "service/util/json/json.h"

namespace service::init::cache::node {
namespace {

using namespace std::chrono_literals;
using cache_test::kWrongType;
namespace json = util::json;
using mongodb::Array;
using mongodb::Document;

class NodeCacheTest : public cache_test::ClockedStackTest<&SetClock> {
 protected:
  // A clock that moves only by hand (SetClock(&Frozen)).
  static inline std::atomic<int64_t> frozen_s_{1'000'000};
  static Clock::time_point Frozen() { return Clock::time_point(std::chrono::seconds(frozen_s_.load())); }

  std::shared_ptr<const Asset> MustGet(const std::string& id) {
    auto v = Get(ctx_, *redis_, *mongo_, project_, id);
    EXPECT_TRUE(v) << v.error().Text();
    return v ? *v : nullptr;
  }
  // The whole asset, decoded from the entry's text.
  static json::Value Whole(const std::shared_ptr<const Asset>& a) {
    if (!a) return json::Value();
    auto v = a->Decode();
    EXPECT_TRUE(v) << v.error().Text();
    return v ? *v : json::Value();
  }
};

TEST_F(NodeCacheTest, FreshEntryAnswersAloneAndExpiredEntryReadsRedisAgain) {
  Insert("node", Document{{"_id", "a1"},
                          {"name", "泵<1>"},
                          {"model", "m1"},
                          {"parent", Array{"pa", "pb"}},
                          {"n", int32_t{7}},
                          {"inner", Document{{"_id", "x1"}, {"list", Array{Document{{"_id", "y1"}}}}}}});

  // 1. Miss everywhere but MongoDB: "_id" became "id" at every depth.
  auto first = MustGet("a1");
  ASSERT_TRUE(first);
  EXPECT_EQ(Whole(first), *json::Parse(R"({"id":"a1","name":"泵<1>","model":"m1","parent":["pa","pb"],"n":7,
                                     "inner":{"id":"x1","list":[{"id":"y1"}]}})"));
  // The members callers read, from the entry's index.
  EXPECT_EQ(first->ID(), "a1");
  EXPECT_EQ(first->Name(), "泵<1>");
  EXPECT_EQ(first->Model(), "m1");
  EXPECT_EQ(first->Status(), "");
  EXPECT_EQ(first->Parents(), (std::vector<std::string_view>{"pa", "pb"}));
  EXPECT_FALSE(first->Empty());
  const std::string stored = HGet(Key("node"), "a1");
  EXPECT_EQ(stored, *json::Marshal(*json::Parse(stored)));  // keys sorted, as the codec writes them
  EXPECT_EQ(first->Text(), stored);
  EXPECT_NE(stored.find("\\u003c1\\u003e"), std::string::npos) << stored;
  for (const auto* hash : {"node", "m1/model", "pa/parent", "pb/parent"}) {
    EXPECT_EQ(HGet(Key(hash), "a1"), stored) << hash;
    EXPECT_EQ(HGet(Key(std::string(hash) + "/lock"), "a1"), "0") << hash;
  }

  // 2. Within 60 s neither Redis nor MongoDB is read: both now say otherwise.
  Remove("node", "a1");
  HSet(Key("node"), "a1", R"({"id":"a1","model":"m2"})");
  Advance(59s);
  auto second = MustGet("a1");
  EXPECT_EQ(second.get(), first.get()) << "the cached object itself is handed out";

  // 3. Past the 60 s Redis is read again and the entry replaced.
  Advance(2s);
  auto third = MustGet("a1");
  EXPECT_EQ(Whole(third), *json::Parse(R"({"id":"a1","model":"m2"})"));
  EXPECT_EQ(third->Model(), "m2");
  EXPECT_EQ(MustGet("a1").get(), third.get());

  // 4. Gone from Redis and MongoDB: {}, and nothing is written for it.
  ASSERT_TRUE(redis_->HDel(ctx_, Key("node"), {"a1"}));
  Advance(61s);
  auto fourth = MustGet("a1");
  EXPECT_EQ(Whole(fourth), json::Value::object());
  EXPECT_TRUE(fourth->Empty());
  EXPECT_EQ(fourth->Model(), "");
  EXPECT_EQ(HGet(Key("node"), "a1"), "(nil)");
  EXPECT_EQ(HGet(Key("m1/model"), "a1"), stored);
  EXPECT_EQ(HGet(Key("/model"), "a1"), "(nil)");
  EXPECT_EQ(HGet(Key("/model/lock"), "a1"), "(nil)");
}

TEST_F(NodeCacheTest, EntriesOfOtherTypesAreDecodedFromTheCachedText) {
  HSet(Key("node"), "t1", R"({"id":"t1","name":"阀","model":"m9","custom":{"YPMC":"x","k":[1,2]}})");

  auto typed = GetAs<entity::Node>(ctx_, *redis_, *mongo_, project_, "t1");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->ID, "t1");
  EXPECT_EQ(typed->Name, "阀");
  EXPECT_EQ(typed->Model, "m9");

  // Redis loses the asset: a generic look-up within 60 s still sees every key.
  ASSERT_TRUE(redis_->Del(ctx_, {Key("node")}));
  auto generic = GetAs<json::Value>(ctx_, *redis_, *mongo_, project_, "t1");
  ASSERT_TRUE(generic);
  EXPECT_EQ((*generic)["custom"], *json::Parse(R"({"YPMC":"x","k":[1,2]})"));
  EXPECT_EQ(generic->size(), 4u);
  EXPECT_EQ(HGet(Key("node"), "t1"), "(nil)") << "no Redis access";

  // One entry answers every kind of caller, each decoding it afresh.
  auto again = GetAs<entity::Node>(ctx_, *redis_, *mongo_, project_, "t1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Model, "m9");
  auto compact = MustGet("t1");
  EXPECT_EQ(compact->Model(), "m9");
  EXPECT_EQ(compact->Name(), "阀");
}

TEST_F(NodeCacheTest, AssetMissingEverywhereIsEmptyNeverWrittenAndAskedForAgainSoon) {
  cache_test::ForwardingRedis counting(redis_);
  auto get = [&](const std::string& id) {
    auto v = GetAs<json::Value>(ctx_, counting, *mongo_, project_, id);
    EXPECT_TRUE(v) << v.error().Text();
    return v ? *v : json::Value();
  };

  // Unknown: {}, and no trace in Redis.
  EXPECT_EQ(get("late"), json::Value::object());
  EXPECT_EQ(counting.hgets.load(), 1);
  auto typed = GetAs<entity::Node>(ctx_, counting, *mongo_, project_, "late");
  ASSERT_TRUE(typed);
  EXPECT_TRUE(typed->ID.empty() && typed->Model.empty());
  for (const auto* key : {"node", "node/lock", "/model", "/model/lock"})
    EXPECT_EQ(*redis_->Exists(ctx_, {Key(key)}), 0) << key;

  // The document appears: the short entry still answers for a while ...
  Insert("node", Document{{"_id", "late"}, {"model", "m1"}});
  Advance(kMissingFor - 1s);
  EXPECT_EQ(get("late"), json::Value::object());
  EXPECT_EQ(counting.hgets.load(), 1);
  // ... and once it has run out the asset is found and cached as usual.
  Advance(1s);
  EXPECT_EQ(get("late"), *json::Parse(R"({"id":"late","model":"m1"})"));
  EXPECT_EQ(counting.hgets.load(), 2);
  EXPECT_EQ(HGet(Key("node"), "late"), R"({"id":"late","model":"m1"})");
  EXPECT_EQ(HGet(Key("m1/model"), "late"), R"({"id":"late","model":"m1"})");
  Advance(kFreshFor - 1s);
  EXPECT_EQ(get("late"), *json::Parse(R"({"id":"late","model":"m1"})"));
  EXPECT_EQ(counting.hgets.load(), 2) << "a found asset answers for the full minute";

  // A {} that another writer left in Redis (lock taken) is no answer: the
  // store is asked, and the entry stays as that writer left it.
  HSet(Key("node"), "peer", "{}");
  HSet(Key("node/lock"), "peer", "0");
  EXPECT_EQ(get("peer"), json::Value::object());
  Insert("node", Document{{"_id", "peer"}, {"model", "m2"}});
  Advance(kMissingFor);
  EXPECT_EQ(get("peer"), *json::Parse(R"({"id":"peer","model":"m2"})"));
  EXPECT_EQ(HGet(Key("node"), "peer"), "{}");
  EXPECT_EQ(HGet(Key("m2/model"), "peer"), R"({"id":"peer","model":"m2"})");
  // Any other entry of a peer answers as before, whatever the store holds.
  HSet(Key("node"), "peer2", R"({"id":"peer2","model":"m3"})");
  EXPECT_EQ(get("peer2"), *json::Parse(R"({"id":"peer2","model":"m3"})"));

  EXPECT_EQ(*GetByDB(ctx_, *redis_, *mongo_, project_, "node", "ghost"), "{}");
  EXPECT_EQ(HGet(Key("node"), "ghost"), "(nil)");
  EXPECT_EQ(HGet(Key("node/lock"), "ghost"), "(nil)");
}

// A publisher that sends data for thousands of ids that do not exist.
TEST_F(NodeCacheTest, FloodOfUnknownIdsLeavesRedisCleanSparesTheStoreAndIsEvicted) {
  SetClock(&Frozen);
  cache_test::ForwardingRedis counting(redis_);
  for (int i = 0; i < 10; ++i) Insert("node", Document{{"_id", "known" + std::to_string(i)}, {"model", "m1"}});
  std::vector<std::string> unknown, known, later;
  for (int i = 0; i < 2000; ++i) unknown.push_back("unknown" + std::to_string(i));
  for (int i = 0; i < 10; ++i) known.push_back("known" + std::to_string(i));
  for (std::size_t i = 0; i < NodeCache::kSweepEvery * NodeCache::kShards; ++i)
    later.push_back("later" + std::to_string(i));
  // Eight tasks share the ids, as the message tasks would.
  auto lookUp = [&](const std::vector<std::string>& ids) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (std::size_t i = t; i < ids.size(); i += 8) {
          if (!GetAs<json::Value>(ctx_, counting, *mongo_, project_, ids[i])) ++failed;
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
  };
  auto storeReads = [&] { return counting.hgets.exchange(0); };  // every Redis miss reads the store once

  lookUp(unknown);
  lookUp(known);
  EXPECT_EQ(storeReads(), 2010);
  EXPECT_EQ(*redis_->Exists(ctx_, {Key("/model"), Key("/model/lock")}), 0);
  auto fields = [&](const std::string& key) { return redis_->HGetAll(ctx_, Key(key))->size(); };
  EXPECT_EQ(fields("node"), 10u) << "only the assets that exist";
  EXPECT_EQ(fields("node/lock"), 10u);
  EXPECT_EQ(fields("m1/model"), 10u);

  // The same flood again within the negative period: no store read.
  frozen_s_ += kMissingFor.count() - 1;
  lookUp(unknown);
  lookUp(unknown);
  EXPECT_EQ(storeReads(), 0);
  // Once per id and period.
  frozen_s_ += 1;
  lookUp(unknown);
  EXPECT_EQ(storeReads(), 2000);
  EXPECT_EQ(fields("node"), 10u);

  // A minute later every one of those entries has run out; the next
  // fillings sweep each shard once, and only the new entries stay.
  for (const auto& id : known) EXPECT_TRUE(Cache().Find(project_, id));
  frozen_s_ += kFreshFor.count();
  lookUp(later);
  std::size_t left = 0;
  for (const auto* ids : {&unknown, &known}) {
    for (const auto& id : *ids) left += Cache().Find(project_, id) != nullptr;
  }
  EXPECT_EQ(left, 0u);
  for (const auto& id : later) EXPECT_TRUE(Cache().Find(project_, id)) << id;
}

TEST_F(NodeCacheTest, SetWritesOnlyWhereItCreatesTheLock) {
  HSet(Key("node"), "s1", "old");
  HSet(Key("node/lock"), "s1", "0");
  auto doc = *json::Parse(R"({"id":"s1","model":"m1","parent":["p1","p2"]})");
  ASSERT_TRUE(Set(ctx_, *redis_, project_, "node", "s1", doc));
  const std::string text = *json::Marshal(doc);
  EXPECT_EQ(HGet(Key("node"), "s1"), "old") << "an existing lock field keeps the data field";
  EXPECT_EQ(HGet(Key("m1/model"), "s1"), text);
  EXPECT_EQ(HGet(Key("p1/parent"), "s1"), text);
  EXPECT_EQ(HGet(Key("p2/parent"), "s1"), text);

  // A second Set with other content changes nothing: every lock is taken.
  ASSERT_TRUE(Set(ctx_, *redis_, project_, "node", "s1", *json::Parse(R"({"model":"m1","parent":["p1"],"x":1})")));
  EXPECT_EQ(HGet(Key("m1/model"), "s1"), text);
  EXPECT_EQ(HGet(Key("p1/parent"), "s1"), text);

  // A typed record takes the same path.
  entity::Node rec{"s2", "n", "m3", {"p3"}};
  ASSERT_TRUE(Set(ctx_, *redis_, project_, "node", "s2", rec));
  EXPECT_EQ(HGet(Key("m3/model"), "s2"), R"({"id":"s2","name":"n","model":"m3","parent":["p3"]})");
  EXPECT_EQ(HGet(Key("p3/parent"), "s2"), HGet(Key("node"), "s2"));
}

TEST_F(NodeCacheTest, ParentsAreWrittenInListOrderAndTheFirstFailureStops) {
  MakeString(Key("pb/parent/lock"));
  auto st = Set(ctx_, *redis_, project_, "node", "o1", *json::Parse(R"({"model":"m1","parent":["pa","pb","pc"]})"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), std::string("增加缓存数据锁错误, ") + kWrongType);
  EXPECT_NE(HGet(Key("pa/parent"), "o1"), "(nil)") << "written before the failure";
  EXPECT_EQ(HGet(Key("pc/parent"), "o1"), "(nil)") << "not reached";
  EXPECT_NE(HGet(Key("node"), "o1"), "(nil)") << "writes already made stay";
}

TEST_F(NodeCacheTest, SetErrors) {
  struct Case {
    const char* name;
    const char* string_key;  // made a plain string first; "" for none
    json::Value data;
    std::string want;
  };
  json::Value nan = json::Value::object();
  nan["v"] = std::numeric_limits<double>::quiet_NaN();
  const std::string nan_err = json::Marshal(nan).error().Text();
  const json::Value ok = *json::Parse(R"({"model":"m1","parent":["p1"]})");
  const std::vector<Case> cases = {
      {"marshal", "", nan, "序列化数据错误, " + nan_err},
      {"model not text", "", *json::Parse(R"({"model":5})"), "解序列化错误, "},
      {"parent not texts", "", *json::Parse(R"({"parent":[1]})"), "解序列化错误, "},
      {"data lock", "node/lock", ok, std::string("增加缓存锁错误, ") + kWrongType},
      {"data", "node", ok, std::string("更新缓存数据错误, ") + kWrongType},
      {"model lock", "m1/model/lock", ok, std::string("增加缓存数据锁错误, ") + kWrongType},
      {"model data", "m1/model", ok, std::string("更新缓存模型资产数据错误, ") + kWrongType},
      {"parent lock", "p1/parent/lock", ok, std::string("增加缓存数据锁错误, ") + kWrongType},
      {"parent data", "p1/parent", ok, std::string("更新缓存模型资产数据错误, ") + kWrongType},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.string_key != '\0') {
      ASSERT_TRUE(redis_->Del(ctx_, {Key("node"), Key("node/lock"), Key("m1/model"), Key("m1/model/lock"),
                                     Key("p1/parent"), Key("p1/parent/lock")}));
      MakeString(Key(c.string_key));
    }
    auto st = Set(ctx_, *redis_, project_, "node", "e" + std::to_string(i++), c.data);
    ASSERT_FALSE(st);
    if (c.want.ends_with(", ")) {
      EXPECT_TRUE(st.error().Text().starts_with(c.want)) << st.error().Text();
      EXPECT_NE(st.error().Text().find("of type string"), std::string::npos) << st.error().Text();
    } else {
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }

  // HMSET answering other than success.
  cache_test::ForwardingRedis refusing(redis_);
  refusing.hmset_fails = true;
  auto st = Set(ctx_, refusing, project_, "node", "refused", ok);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "保存数据未成功");
}

TEST_F(NodeCacheTest, GetErrorWrappers) {
  // Redis cannot be reached.
  auto closed = cache_test::ClosedRedis();
  auto direct = closed->HGet(ctx_, Key("node"), "r1");
  ASSERT_FALSE(direct);
  auto st = GetAs<json::Value>(ctx_, *closed, *mongo_, project_, "r1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "按ID查询资产错误,查询资产详情错误," + direct.error().Text());
  auto raw = GetByDB(ctx_, *closed, *mongo_, project_, "node", "r1");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Text(), direct.error().Text()) << "GetByDB returns Redis errors unchanged";

  // MongoDB cannot be reached (Redis misses).
  auto no_store = cache_test::ClosedMongo();
  ASSERT_TRUE(no_store);
  auto store_err = mongodb::FindByID<Document>(ctx_, no_store->Database(project_).Collection("node"), "r2");
  ASSERT_FALSE(store_err);
  st = GetAs<json::Value>(ctx_, *redis_, *no_store, project_, "r2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "按ID查询资产错误,查询资产详情错误," + store_err.error().Text());
  EXPECT_EQ(HGet(Key("node"), "r2"), "(nil)");

  // A Redis write of Set fails (an asset without a model goes under "<project>//model").
  Insert("node", Document{{"_id", "r3"}});
  MakeString(Key("/model/lock"));
  st = GetAs<json::Value>(ctx_, *redis_, *mongo_, project_, "r3");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            std::string("按ID查询资产错误,查询资产详情错误,更新缓存数据错误, 增加缓存数据锁错误, ") + kWrongType);

  // The cached text does not decode into the asked type.
  HSet(Key("node"), "r4", "[1,2]");
  HSet(Key("node"), "r5", "{bad");
  HSet(Key("node"), "r6", R"({"id":"r6","model":5})");
  const std::string not_json = json::Unmarshal<json::Value>("{bad").error().Text();
  const std::string bad_model = json::Unmarshal<entity::Node>(R"({"id":"r6","model":5})").error().Text();
  st = GetAs<json::Value>(ctx_, *redis_, *mongo_, project_, "r4");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "按ID查询资产错误,资产反序列化错误,json: cannot unmarshal array into Go value of type "
            "map[string]interface {}");
  st = GetAs<json::Value>(ctx_, *redis_, *mongo_, project_, "r5");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "按ID查询资产错误,资产反序列化错误," + not_json);
  // The compact form refuses the same texts with the same errors, and keeps no entry.
  for (const char* id : {"r4", "r5"}) {
    auto cst = Get(ctx_, *redis_, *mongo_, project_, id);
    ASSERT_FALSE(cst) << id;
    EXPECT_EQ(cst.error().Text(), GetAs<json::Value>(ctx_, *redis_, *mongo_, project_, id).error().Text());
    EXPECT_EQ(Cache().Find(project_, id), nullptr) << id;
  }
  auto typed = GetAs<entity::Node>(ctx_, *redis_, *mongo_, project_, "r6");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().Text(), "按ID查询资产错误,资产反序列化错误," + bad_model);

  // A fresh entry of another type that does not decode: the decoder's error alone.
  ASSERT_TRUE(GetAs<json::Value>(ctx_, *redis_, *mongo_, project_, "r6"));
  typed = GetAs<entity::Node>(ctx_, *redis_, *mongo_, project_, "r6");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().Text(), bad_model);
}

TEST_F(NodeCacheTest, GetByDBReadsThroughAndReportsWriteFailures) {
  Insert("node", Document{{"_id", "g1"}, {"model", "m1"}, {"at", mongodb::DateTime{1700000000123}}});
  auto text = GetByDB(ctx_, *redis_, *mongo_, project_, "node", "g1");
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, R"({"at":"2023-11-14T22:13:20.123Z","id":"g1","model":"m1"})");
  EXPECT_EQ(HGet(Key("node"), "g1"), *text);

  // Redis answers from now on, even when the document changes.
  Remove("node", "g1");
  EXPECT_EQ(*GetByDB(ctx_, *redis_, *mongo_, project_, "node", "g1"), *text);

  Insert("other", Document{{"_id", "g2"}});
  MakeString(Key("other/lock"));
  auto failed = GetByDB(ctx_, *redis_, *mongo_, project_, "other", "g2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), std::string("更新缓存数据错误, 增加缓存锁错误, ") + kWrongType);
}

TEST_F(NodeCacheTest, ConcurrentLookupsShareOneFreshEntry) {
  HSet(Key("node"), "c1", R"({"id":"c1","model":"m1"})");
  auto first = MustGet("c1");
  cache_test::ForwardingRedis counting(redis_);
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto v = Get(ctx_, counting, *mongo_, project_, "c1");
        if (v && v->get() == first.get()) ++same;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(same.load(), 8000);
  EXPECT_EQ(counting.hgets.load(), 0);
}

// The index holds what the callers read, read as they read it: a record's
// keys ("id", "name", "model", "parent") without regard to case, the status
// as a generic map's exact key; a member of another kind counts as absent.
TEST(AssetTest, IndexReadsTheMembersAsCallersDo) {
  struct Case {
    const char* json;
    std::string_view id, name, model, status;
    std::vector<std::string_view> parents;
    bool empty;
  };
  const std::vector<Case> cases = {
      {R"({"id":"a","name":"泵","model":"m","status":"停止","parent":["p1","p2"],"x":{"model":"inner"}})",
       "a",
       "泵",
       "m",
       "停止",
       {"p1", "p2"},
       false},
      {R"({"Model":"upper","STATUS":"运行","Parent":["p"]})", "", "", "upper", "", {"p"}, false},
      {R"({"MODEL":"loose","model":"exact"})", "", "", "exact", "", {}, false},
      {R"({"model":5,"status":1,"parent":["p",2],"id":null})", "", "", "", "", {}, false},
      {R"({"model":"a\"b\u003c","status":"\u505c\u6b62"})", "", "", "a\"b<", "停止", {}, false},
      {R"({"model":"m","model":"later"})", "", "", "later", "", {}, false},
      {"{}", "", "", "", "", {}, true},
      {"null", "", "", "", "", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto a = Asset::Parse(c.json);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->Text(), c.json);
    EXPECT_EQ(a->ID(), c.id);
    EXPECT_EQ(a->Name(), c.name);
    EXPECT_EQ(a->Model(), c.model);
    EXPECT_EQ(a->Status(), c.status);
    EXPECT_EQ(a->Parents(), c.parents);
    EXPECT_EQ(a->Empty(), c.empty);
    auto whole = a->Decode();
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, std::string_view(c.json) == "null" ? json::Value::object() : *json::Parse(c.json));
  }
  // A copy moved elsewhere keeps its views valid.
  auto a = Asset::Parse(R"({"model":"m1","name":"only-here-\u0041"})");
  ASSERT_TRUE(a);
  std::vector<Asset> moved;
  moved.push_back(std::move(*a));
  EXPECT_EQ(moved[0].Model(), "m1");
  EXPECT_EQ(moved[0].Name(), "only-here-A");
  for (const char* bad : {"[1]", "\"text\"", "{bad", ""}) EXPECT_FALSE(Asset::Parse(bad)) << bad;
}

}  // namespace
}  // namespace service::init::cache::node
