// The settings cache against the local Redis and document store: the
// 60-second entry, the read of the whole collection, the Redis document
// cache it fills, and the error wrappers.
#include "service/init/cache/setting/setting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/entity/setting.h"
#include "service/init/cache/fixture.h"
#include "service/init/cache/setting/clock.h"
#include "service/init/mongodb/collection.h"
#include "service/util/json/json.h"

namespace service::init::cache::setting {
namespace {

using namespace std::chrono_literals;
using app::entity::Setting;
using cache_test::kWrongType;
namespace json = util::json;
using mongodb::Document;

class SettingCacheTest : public cache_test::ClockedStackTest<&SetClock> {
 protected:
  Setting MustGet(mongodb::Client& db) {
    auto s = Get<Setting>(ctx_, *redis_, db, project_);
    EXPECT_TRUE(s) << s.error().Text();
    return s.value_or(Setting{});
  }
  Setting MustGet() { return MustGet(*mongo_); }

  void Rename(const std::string& id, const std::string& name) {
    auto r = mongodb::UpdateByID(ctx_, mongo_->Database(project_).Collection("setting"), id,
                                 mongodb::Value(Document{{"name", name}}));
    ASSERT_TRUE(r) << r.error().Text();
  }

  std::shared_ptr<const SettingTime> Entry() {
    std::shared_ptr<const SettingTime> e;
    EXPECT_TRUE(Cache().Find(project_, e)) << "no entry for " << project_;
    return e;
  }
};

TEST_F(SettingCacheTest, StoreIsReadOncePerMinute) {
  Insert("setting", Document{{"_id", "cfg"}, {"name", "v1"}, {"project", Document{{"flag", int32_t{1}}}}});

  // t = 0: read from the store.
  Setting first = MustGet();
  EXPECT_EQ(first.ID, "cfg");
  EXPECT_EQ(first.Name, "v1");
  EXPECT_EQ(first.Project, *json::Parse(R"({"flag":1})"));
  const auto filled = Entry();
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->Data, R"({"id":"cfg","name":"v1","project":{"flag":1}})");

  // t = 10 s: the store changed, the entry still answers.
  Rename("cfg", "v2");
  Advance(10s);
  EXPECT_EQ(MustGet().Name, "v1");
  EXPECT_EQ(Entry(), filled) << "the entry was not replaced";

  // t = 70 s: expired, the store is read again and the entry replaced.
  Advance(60s);
  EXPECT_EQ(MustGet().Name, "v2");
  const auto refilled = Entry();
  ASSERT_TRUE(refilled);
  EXPECT_NE(refilled, filled);
  EXPECT_GT(refilled->T, filled->T);

  // The document cache in Redis is written once and not replaced.
  EXPECT_EQ(HGet(Key("setting"), "cfg"), R"({"id":"cfg","name":"v1","project":{"flag":1}})");
}

TEST_F(SettingCacheTest, EntryAtExactlyItsExpiryIsStale) {
  // A fixed clock: the entry's T is exactly "now" after the step.
  static std::atomic<int64_t> fixed_ns{0};
  fixed_ns = Clock::now().time_since_epoch().count();
  SetClock([] { return Clock::time_point(Clock::duration(fixed_ns.load())); });
  Insert("setting", Document{{"_id", "cfg"}, {"name", "v1"}});
  EXPECT_EQ(MustGet().Name, "v1");
  Rename("cfg", "v2");
  fixed_ns += std::chrono::duration_cast<Clock::duration>(kFreshFor - 1ns).count();
  EXPECT_EQ(MustGet().Name, "v1") << "1 ns before the expiry";
  fixed_ns += std::chrono::duration_cast<Clock::duration>(1ns).count();
  EXPECT_EQ(MustGet().Name, "v2") << "at the expiry the store is read";
}

TEST_F(SettingCacheTest, EmptyCollectionGivesAnEmptyRecord) {
  Setting s = MustGet();
  EXPECT_EQ(s, Setting{});
  EXPECT_TRUE(s.Project.is_null());
  ASSERT_TRUE(Entry());
  EXPECT_EQ(Entry()->Data, "{}");
}

TEST_F(SettingCacheTest, OnlyTheFirstDocumentReachesTheCallerAllAreCached) {
  Insert("setting", Document{{"_id", "s1"},
                             {"name", "first"},
                             {"extra", "ignored"},
                             {"project", Document{{"_id", "p"}, {"on", int32_t{0}}}}});
  Insert("setting", Document{{"_id", "s2"}, {"name", "second"}});
  Insert("setting", Document{{"_id", "s3"}, {"name", "third"}});
  // Another writer already holds s3's entry: the set-once rule keeps it.
  HSet(Key("setting/lock"), "s3", "0");

  Setting s = MustGet();
  EXPECT_EQ(s.ID, "s1");
  EXPECT_EQ(s.Name, "first");
  EXPECT_EQ(s.Project, *json::Parse(R"({"id":"p","on":0})")) << "\"_id\" renamed at every depth";

  EXPECT_EQ(HGet(Key("setting"), "s1"), R"({"extra":"ignored","id":"s1","name":"first","project":{"id":"p","on":0}})");
  EXPECT_EQ(HGet(Key("setting"), "s2"), R"({"id":"s2","name":"second"})");
  EXPECT_EQ(HGet(Key("setting"), "s3"), "(nil)");
  EXPECT_EQ(HGet(Key("setting/lock"), "s2"), "0");

  // A generic caller sees every key of the first document.
  auto all = Get<json::Value>(ctx_, *redis_, *mongo_, project_);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, *json::Parse(R"({"extra":"ignored","id":"s1","name":"first","project":{"id":"p","on":0}})"));
}

TEST_F(SettingCacheTest, FailedRefillKeepsTheExpiredEntryAndTriesAgain) {
  Insert("setting", Document{{"_id", "cfg"}, {"name", "v1"}});
  ASSERT_EQ(MustGet().Name, "v1");
  const auto old = Entry();
  Rename("cfg", "v2");
  Advance(61s);

  auto no_store = cache_test::ClosedMongo();
  ASSERT_TRUE(no_store);
  auto direct = mongodb::FindPipeline<Document>(ctx_, no_store->Database(project_).Collection("setting"), {});
  ASSERT_FALSE(direct);
  const std::string want = "按ID查询系统配置错误,查询系统配置详情错误," + direct.error().Text();

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto st = Get<Setting>(ctx_, *redis_, *no_store, project_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), want);
    EXPECT_EQ(Entry(), old) << "the expired entry stays as it was";
  }

  // The store is back: the next call reads it.
  EXPECT_EQ(MustGet().Name, "v2");
  EXPECT_NE(Entry(), old);
}

TEST_F(SettingCacheTest, Errors) {
  // A Redis write of the document cache fails: nothing is cached in process.
  Insert("setting", Document{{"_id", "cfg"}, {"name", "n"}});
  MakeString(Key("setting/lock"));
  auto st = Get<Setting>(ctx_, *redis_, *mongo_, project_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), std::string("按ID查询系统配置错误,查询系统配置详情错误,"
                                           "更新缓存数据错误, 增加缓存锁错误, ") +
                                   kWrongType);
  std::shared_ptr<const SettingTime> none;
  EXPECT_FALSE(Cache().Find(project_, none));

  // get alone carries only its own wrapper.
  auto raw = get(ctx_, *redis_, *mongo_, project_);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Text(), std::string("查询系统配置详情错误,更新缓存数据错误, 增加缓存锁错误, ") + kWrongType);
  ASSERT_TRUE(redis_->Del(ctx_, {Key("setting/lock")}));
}

TEST_F(SettingCacheTest, UndecodableSettingsGiveTheDecoderErrorUnchanged) {
  const std::string doc = R"({"id":"cfg","name":"n","project":"on"})";
  auto decoder = json::Unmarshal<Setting>(doc);
  ASSERT_FALSE(decoder);
  EXPECT_EQ(decoder.error().Text(),
            "json: cannot unmarshal string into Go struct field Setting.project of type map[string]interface {}");

  Insert("setting", Document{{"_id", "cfg"}, {"name", "n"}, {"project", "on"}});
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto st = Get<Setting>(ctx_, *redis_, *mongo_, project_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), decoder.error().Text());
  }
  // The text itself was read and cached; a generic caller can still take it.
  ASSERT_TRUE(Entry());
  EXPECT_EQ(Entry()->Data, doc);
  auto all = Get<json::Value>(ctx_, *redis_, *cache_test::ClosedMongo(), project_);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["project"], "on");
}

TEST_F(SettingCacheTest, KeyWithoutAnEntryIsReported) {
  Cache().Put(project_, nullptr);
  auto st = Get<Setting>(ctx_, *redis_, *mongo_, project_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "ID查询系统配置缓存值错误");
}

TEST_F(SettingCacheTest, ConcurrentCallersShareTheFreshEntry) {
  Insert("setting", Document{{"_id", "cfg"}, {"name", "shared"}});
  ASSERT_EQ(MustGet().Name, "shared");
  // From here on a store read would fail: every answer comes from the entry.
  auto no_store = cache_test::ClosedMongo();
  ASSERT_TRUE(no_store);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto s = Get<Setting>(ctx_, *redis_, *no_store, project_);
        if (s && s->Name == "shared") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8 * 500);
}

}  // namespace
}  // namespace service::init::cache::setting
