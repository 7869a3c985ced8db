// Documents of any collection cached as JSON in the Redis hashes shared with
// the platform's other services.
//
//   "<project>/<collection>"       field = document id, value = document JSON
//   "<project>/<collection>/lock"  field = document id, value = 0
//
// Set-once rule: a data field is written only by the writer whose HSETNX
// created the matching lock field, and this service never deletes a lock
// field, so an entry that exists in Redis is never overwritten from here.
// Nothing here logs: errors go back to the caller.
#pragma once

#include <string>
#include <string_view>

#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/init/mongodb/client.h"
#include "service/init/redisdb/client.h"
#include "service/util/json/json.h"

namespace service::init::cache {

using context::Context;
using errors::Result;
using errors::Status;

// Error texts (each followed by the inner error's text).
inline constexpr std::string_view kErrMarshal = "序列化数据错误, ";
inline constexpr std::string_view kErrUnmarshal = "解序列化错误, ";
inline constexpr std::string_view kErrLock = "增加缓存锁错误, ";
inline constexpr std::string_view kErrUpdate = "更新缓存数据错误, ";
inline constexpr std::string_view kErrDataLock = "增加缓存数据锁错误, ";
inline constexpr std::string_view kErrModelUpdate = "更新缓存模型资产数据错误, ";
// HMSET answered with something other than success.
inline constexpr const char* kErrNotSaved = "保存数据未成功";

// Encodes `data` as JSON (failure: "序列化数据错误, %v") and stores it under
// field `id` of "<project>/<tableName>" by the set-once rule: HSETNX of the
// lock field (failure: "增加缓存锁错误, %v"), and only when that created the
// field, HMSET of the data (failure: "更新缓存数据错误, %v"; a reply other
// than success: "保存数据未成功").
Status Set(const Context& ctx, redisdb::Client& cli, const std::string& project, const std::string& tableName,
           const std::string& id, const util::json::Value& data);

// Reads every document of collection `tableName` in database `project`
// ("_id" renamed "id" at every depth) and returns the JSON of the first one,
// or {} when there is none. Each document whose "id" is a text is cached with
// Set; a failing Set gives "更新缓存数据错误, %v". Read and encoding errors
// come back unchanged.
Result<std::string> GetByDBAllToOne(const Context& ctx, redisdb::Client& cli, mongodb::Client& db,
                                    const std::string& project, const std::string& tableName);

namespace internal {

// The set-once write of an encoded document under field `id` of `hash`, with
// the lock field in hash + "/lock". `lock_error` and `write_error` prefix the
// failures of HSETNX and HMSET.
Status SetOnce(const Context& ctx, redisdb::Client& cli, const std::string& hash, const std::string& id,
               const std::string& json, std::string_view lock_error, std::string_view write_error);

}  // namespace internal

}  // namespace service::init::cache
