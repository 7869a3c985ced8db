// The asset cache: an in-process map of decoded assets (fresh for 60
// seconds) in front of the Redis hashes "<project>/node", which are filled
// from the document store on a miss.
//
//   std::shared_ptr<const util::json::Value> asset;
//   STATUS_RETURN_IF_ERROR(node::Get(ctx, *redis, *mongo, project, id, asset));
//   const auto* model = util::json::Find(*asset, "model");
//
// The object handed out is shared with the cache and other callers: it is
// read-only. An asset that exists nowhere gives an empty object {}.
//
// Levels of a look-up of asset `id` in project `project`:
//   1. the process's map nodeCache under "<project>/<id>": an entry filled
//      less than 60 seconds ago answers without any network access: with the
//      cached object itself when the caller asks for the type it was decoded
//      into, else by decoding the entry's JSON text into the asked type;
//   2. field `id` of the Redis hash "<project>/node";
//   3. the document with "_id" `id` in database `project`, collection "node"
//      ("_id" renamed "id" at every depth), which is then written to Redis
//      by the set-once rule (see cache.h): under "<project>/node", under
//      "<project>/<model>/model" and under "<project>/<parent>/parent" for
//      each parent, each guarded by its own ".../lock" hash.
// An asset missing from the store is {}. It is never written to Redis (the
// ids come from whoever publishes data messages, and a written entry would
// hide the document once it is created); its in-process entry answers for
// kMissingFor only, which keeps a flood of unknown ids off the store. A {}
// that another writer left in Redis counts as a miss: the store is asked.
// Expired entries are swept out as new ones come in, so the map holds about
// the assets looked up within the last minute, not every id ever seen.
// Concurrent misses of one key are not coalesced: each reads Redis (and
// MongoDB) and the last replacement wins.
//
// Errors of Get: "按ID查询资产错误,%s" around "查询资产详情错误,%s" (Redis or
// MongoDB read, or "更新缓存数据错误, %v" around a failed write of Set) or
// around "资产反序列化错误,%s" (the JSON does not decode into the asked type);
// a fresh entry of another type that cannot be decoded gives the decoder's
// error unchanged. Nothing here logs.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>

#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/errors/wrap.h"
#include "service/init/cache/cache.h"
#include "service/init/mongodb/client.h"
#include "service/init/redisdb/client.h"
#include "service/util/json/json.h"

namespace service::init::cache::node {

using Clock = std::chrono::steady_clock;

// How long an in-process entry answers without asking Redis.
inline constexpr std::chrono::seconds kFreshFor{60};
// How long the entry of an asset missing from the store answers before the
// store is asked again.
inline constexpr std::chrono::seconds kMissingFor{5};

// One in-process entry.
struct NodeTime {
  Clock::time_point T;               // expiry: filling time + kFreshFor (kMissingFor for {})
  std::type_index Type;              // the type Data was decoded into
  std::shared_ptr<const void> Data;  // the decoded asset, shared read-only
  std::string Bs;                    // the asset's JSON as read or built
};

// A concurrent map from "<project>/<id>" to the latest entry: a fixed set of
// shards, each a hash map under its own reader-writer lock. Look-ups take a
// shared lock and copy one shared pointer; entries are never mutated in
// place, only replaced. Every kSweepEvery-th Put also removes the expired
// entries of one shard, the shards in turn.
class NodeCache {
 public:
  NodeCache() = default;
  NodeCache(const NodeCache&) = delete;
  NodeCache& operator=(const NodeCache&) = delete;

  // The entry under "<project>/<id>", fresh or not; nullptr when none.
  std::shared_ptr<const NodeTime> Find(std::string_view project, std::string_view id) const;
  // Stores `entry` under "<project>/<id>", replacing any earlier one.
  void Put(std::string_view project, std::string_view id, std::shared_ptr<const NodeTime> entry);
  // The number of keys held.
  std::size_t Size() const;

  static constexpr std::size_t kSweepEvery = 8;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const NodeTime>, Hash, std::equal_to<>> map;
  };

 public:
  static constexpr std::size_t kShards = 64;

 private:
  Shard& ShardOf(std::size_t hash) const { return shards_[(hash >> 8) % kShards]; }
  // Removes the entries of shard `shard` that expired by `now`.
  std::size_t Sweep(std::size_t shard, Clock::time_point now);

  mutable std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> puts_{0};
};

// The process's in-process asset cache.
NodeCache& Cache();

// The clock entries are dated by. Tests install their own to step over the
// 60 seconds; nullptr restores the steady clock.
using NowFunc = Clock::time_point (*)();
void SetClock(NowFunc now);
Clock::time_point Now();

// The asset `id` of project `project` as a JSON object ("_id" turned into "id").
errors::Status Get(const context::Context& ctx, redisdb::Client& cli, mongodb::Client& db, const std::string& project,
                   const std::string& id, std::shared_ptr<const util::json::Value>& result);

namespace detail {
using DecodeFunc = Result<std::shared_ptr<const void>> (*)(std::string_view json);

// The look-up behind every Get: `type` names what `decode` makes.
Result<std::shared_ptr<const void>> Get(const context::Context& ctx, redisdb::Client& cli, mongodb::Client& db,
                                        const std::string& project, const std::string& id, std::type_index type,
                                        DecodeFunc decode);

template <class T>
Result<std::shared_ptr<const void>> DecodeAs(std::string_view json) {
  auto obj = std::make_shared<T>();
  STATUS_RETURN_IF_ERROR(util::json::Unmarshal(json, *obj));
  return std::shared_ptr<const void>(std::move(obj));
}

// Set of an already encoded document (`doc` is `json` decoded).
Status SetEncoded(const context::Context& ctx, redisdb::Client& cli, const std::string& project,
                  const std::string& tableName, const std::string& id, const std::string& json,
                  const util::json::Value& doc);
}  // namespace detail

// The asset decoded into a record T (one with FromJSON, e.g. entity::Node).
// Entries are per type: a fresh entry made for another type is decoded from
// its JSON, without network access.
template <class T>
requires(!std::is_same_v<T, util::json::Value>) errors::Status
    Get(const context::Context& ctx, redisdb::Client& cli, mongodb::Client& db, const std::string& project,
        const std::string& id, std::shared_ptr<const T>& result) {
  STATUS_TRY(auto p, detail::Get(ctx, cli, db, project, id, typeid(T), &detail::DecodeAs<T>));
  result = std::static_pointer_cast<const T>(std::move(p));
  return {};
}

// The JSON of document `id` of collection `tableName`: from the Redis hash
// "<project>/<tableName>", else from the document store (then cached with
// Set; its failure: "更新缓存数据错误, %v"). A missing document gives {} and
// writes nothing; a {} found in Redis is not taken as an answer, the store
// is asked. Redis errors other than the nil reply and store errors other
// than "no document" come back unchanged.
Result<std::string> GetByDB(const context::Context& ctx, redisdb::Client& cli, mongodb::Client& db,
                            const std::string& project, const std::string& tableName, const std::string& id);

// Writes `data` by the set-once rule under "<project>/<tableName>", under its
// model ("<project>/<model>/model", the model id may be empty) and under each
// parent ("<project>/<parent>/parent", in list order). Errors, each stopping
// at once (writes already made stay): "序列化数据错误, %v", "解序列化错误, %v"
// (a "model" that is not a text or a "parent" that is not a list of texts),
// "增加缓存锁错误, %v", "更新缓存数据错误, %v", "增加缓存数据锁错误, %v",
// "更新缓存模型资产数据错误, %v", "保存数据未成功".
Status Set(const context::Context& ctx, redisdb::Client& cli, const std::string& project, const std::string& tableName,
           const std::string& id, const util::json::Value& data);

// The same for a record with ToJSON.
template <class T>
requires(!std::is_same_v<T, util::json::Value>) Status
    Set(const context::Context& ctx, redisdb::Client& cli, const std::string& project, const std::string& tableName,
        const std::string& id, const T& data) {
  STATUS_TRY_WRAP(std::string text, util::json::Marshal(data), kErrMarshal);
  STATUS_TRY_WRAP(util::json::Value doc, util::json::Parse(text), kErrUnmarshal);
  return detail::SetEncoded(ctx, cli, project, tableName, id, text, doc);
}

}  // namespace service::init::cache::node
