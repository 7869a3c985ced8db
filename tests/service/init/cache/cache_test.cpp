// Caching documents of any collection: the set-once write and the read of a
// whole collection, against the local Redis and document store.
#include "service/init/cache/cache.h"

#include <gtest/gtest.h>

#include <limits>

#include "service/init/cache/fixture.h"
#include "service/init/mongodb/collection.h"

namespace service::init::cache {
namespace {

using cache_test::kWrongType;
namespace json = util::json;
using mongodb::Document;

// StackTest supplies the connected clients and a fresh project_, which Key puts in front of each
// key, so tests do not meet in Redis. The subclass only names the suite.
class CacheTest : public cache_test::StackTest {};

TEST_F(CacheTest, SetWritesOnceAndOnlyTheCollectionHash) {
  auto doc = *json::Parse(R"({"id":"s1","model":"m1","parent":["p1"],"v":"a&b"})");
  ASSERT_TRUE(Set(ctx_, *redis_, project_, "setting", "s1", doc));
  EXPECT_EQ(HGet(Key("setting"), "s1"), R"({"id":"s1","model":"m1","parent":["p1"],"v":"a\u0026b"})");
  EXPECT_EQ(HGet(Key("setting/lock"), "s1"), "0");
  EXPECT_EQ(HGet(Key("m1/model"), "s1"), "(nil)") << "no model or parent hashes here";
  EXPECT_EQ(HGet(Key("p1/parent"), "s1"), "(nil)");

  // The lock is taken: a later Set leaves the entry as it is.
  ASSERT_TRUE(Set(ctx_, *redis_, project_, "setting", "s1", *json::Parse(R"({"id":"s1"})")));
  // The second Set succeeded without writing, so its result does not tell a caller which document
  // is stored.
  EXPECT_EQ(HGet(Key("setting"), "s1"), R"({"id":"s1","model":"m1","parent":["p1"],"v":"a\u0026b"})");
}

// The failures follow Set's path: writing the JSON, taking the lock, storing the hash. Each step
// uses its own id, so a lock left by an earlier one cannot cut a later one short.
TEST_F(CacheTest, SetErrors) {
  json::Value nan = json::Value::object();
  nan["v"] = std::numeric_limits<double>::infinity();
  auto st = Set(ctx_, *redis_, project_, "setting", "e1", nan);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "序列化数据错误, " + json::Marshal(nan).error().Text());

  MakeString(Key("a/lock"));
  st = Set(ctx_, *redis_, project_, "a", "e2", json::Value::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), std::string("增加缓存锁错误, ") + kWrongType);

  // Only the data key is a string here and b/lock is free, so Set gets the lock and fails one step
  // later than for "a".
  MakeString(Key("b"));
  st = Set(ctx_, *redis_, project_, "b", "e3", json::Value::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), std::string("更新缓存数据错误, ") + kWrongType);
  EXPECT_EQ(HGet(Key("b/lock"), "e3"), "0") << "the lock taken before the failed write stays";

  cache_test::ForwardingRedis refusing(redis_);
  // HMSet now answers false without an error, so there is no cause to append and the message
  // stands alone.
  refusing.hmset_fails = true;
  st = Set(ctx_, refusing, project_, "c", "e4", json::Value::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "保存数据未成功");

  auto closed = cache_test::ClosedRedis();
  auto direct = closed->HSetNX(ctx_, Key("c/lock"), "e5", "0");
  ASSERT_FALSE(direct);
  st = Set(ctx_, *closed, project_, "c", "e5", json::Value::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "增加缓存锁错误, " + direct.error().Text());
}

TEST_F(CacheTest, GetByDBAllToOneCachesDocumentsWithTextIDs) {
  auto empty = GetByDBAllToOne(ctx_, *redis_, *mongo_, project_, "setting");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(*empty, "{}");

  // The nested _id checks that the renaming to id reaches subdocuments too.
  Insert("setting", Document{{"_id", "cfg1"}, {"k", "v1"}, {"sub", Document{{"_id", "inner"}}}});
  Insert("setting", Document{{"_id", "cfg2"}, {"k", "v2"}});
  const auto oid = mongodb::ObjectID::New();
  Insert("setting", Document{{"_id", oid}, {"k", "v3"}});

  // The first document as the store returns it.
  auto read = mongodb::FindPipeline<Document>(ctx_, mongo_->Database(project_).Collection("setting"), {});
  ASSERT_TRUE(read);
  const std::vector<Document>& all = *read;
  ASSERT_EQ(all.size(), 3u);
  const std::string want_first = *json::Marshal(mongodb::ToJSON(mongodb::Value(all.front())));

  auto first = GetByDBAllToOne(ctx_, *redis_, *mongo_, project_, "setting");
  ASSERT_TRUE(first) << first.error().Text();
  // Only the first document comes back, although every one with a text id is cached.
  EXPECT_EQ(*first, want_first);
  EXPECT_EQ(HGet(Key("setting"), "cfg1"), R"({"id":"cfg1","k":"v1","sub":{"id":"inner"}})");
  EXPECT_EQ(HGet(Key("setting"), "cfg2"), R"({"id":"cfg2","k":"v2"})");
  // An object id is not a text id: that document is not cached.
  auto fields = redis_->HGetAll(ctx_, Key("setting"));
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->size(), 2u);
  EXPECT_FALSE(fields->contains(oid.Hex()));
}

TEST_F(CacheTest, GetByDBAllToOneErrors) {
  // There must be a document to cache, or the blocked lock would not come into play.
  Insert("setting", Document{{"_id", "cfg1"}});
  MakeString(Key("setting/lock"));
  auto r = GetByDBAllToOne(ctx_, *redis_, *mongo_, project_, "setting");
  ASSERT_FALSE(r);
  // Two prefixes in a row: an outer one, then the same text that Set gives for a blocked lock.
  EXPECT_EQ(r.error().Text(), std::string("更新缓存数据错误, 增加缓存锁错误, ") + kWrongType);

  // A store that cannot be reached: its error unchanged.
  auto no_store = cache_test::ClosedMongo();
  // ClosedMongo returns null if the client could not be opened, and the next line dereferences it.
  ASSERT_TRUE(no_store);
  auto direct = mongodb::FindPipeline<Document>(ctx_, no_store->Database(project_).Collection("setting"), {});
  ASSERT_FALSE(direct);
  r = GetByDBAllToOne(ctx_, *redis_, *no_store, project_, "setting");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), direct.error().Text());
}

}  // namespace
}  // namespace service::init::cache
