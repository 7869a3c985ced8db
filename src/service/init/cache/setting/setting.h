// The settings cache: a project's system settings (the first document of
// its "setting" collection) decoded into the caller's record, with an
// in-process entry per project that answers for 60 seconds.
//
//   STATUS_TRY(entity::Setting s, setting::Get<entity::Setting>(ctx, *redis, *mongo, project));
//
// The cache keeps the settings as JSON text, not as a decoded record, so
// every caller decodes a record of its own. On a miss (no entry, or one
// older than 60 seconds) every document of the collection is read from the
// document store ("_id" renamed "id" at every depth), each is offered to
// the Redis document cache "<project>/setting" by the set-once rule (see
// cache.h), and the first one, or {} for an empty collection, becomes the
// entry. Entries are replaced, never removed; a failed refill leaves the
// old entry as it was and the next call tries again. Concurrent misses of
// one project are not coalesced: the last replacement wins.
//
// Errors of Get: "按ID查询系统配置错误,%s" around "查询系统配置详情错误,%s"
// around the store's error or "更新缓存数据错误, %v" (a failed Redis write);
// a text that does not decode into the record gives the decoder's error
// unchanged. Nothing here logs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/init/cache/expiring.h"
#include "service/init/mongodb/client.h"
#include "service/init/redisdb/client.h"
#include "service/util/json/json.h"

namespace service::init::cache::setting {

using Clock = cache::Clock;
using errors::Result;
using errors::Status;

// How long an in-process entry answers without asking the document store.
inline constexpr std::chrono::seconds kFreshFor{60};

// Error texts of Get (the first two followed by the inner error's text).
inline constexpr std::string_view kErrGet = "按ID查询系统配置错误,";
inline constexpr std::string_view kErrDetail = "查询系统配置详情错误,";
// A key whose value is not an entry: only entries are ever stored, so this
// guards a state the package never makes itself.
inline constexpr const char* kErrCacheValue = "ID查询系统配置缓存值错误";

// One in-process entry: expiry is filling time + kFreshFor; the data is the
// JSON of the project's first settings document.
using SettingTime = Timed<std::string>;

// The map from project id to its latest entry. Projects are few, so one
// shard serves, and entries are replaced, never swept.
using SettingCache = Expiring<std::string, std::string>;

// The clock entries are dated by (the steady clock unless replaced, see
// clock.h).
Clock::time_point Now();

// The process's settings cache, dated by Now.
SettingCache& Cache();

// The settings JSON of `project`: from a fresh entry, else through get.
// Failures of get come back wrapped in "按ID查询系统配置错误,%s".
Result<std::string> Text(const context::Context& ctx, redisdb::Client& cli, mongodb::Client& db,
                         const std::string& project);

// Reads the settings JSON from the document store (caching every document
// in Redis on the way), stores it as the project's entry and returns it.
// Failures: "查询系统配置详情错误,%s" around the inner error.
Result<std::string> get(const context::Context& ctx, redisdb::Client& cli, mongodb::Client& db,
                        const std::string& project);

// The settings of `project` as a T (a record with FromJSON, or a
// util::json::Value), decoded with the shared JSON codec.
template <class T>
Result<T> Get(const context::Context& ctx, redisdb::Client& cli, mongodb::Client& db, const std::string& project) {
  STATUS_TRY(std::string text, Text(ctx, cli, db, project));
  return util::json::Unmarshal<T>(text);
}

}  // namespace service::init::cache::setting
