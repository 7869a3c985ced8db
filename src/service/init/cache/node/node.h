// The asset cache: an in-process map of assets (fresh for 60 seconds) in
// front of the Redis hashes "<project>/node", which are filled from the
// document store on a miss.
//
//   STATUS_TRY(std::shared_ptr<const node::Asset> asset, node::Get(ctx, *redis, *mongo, project, id));
//   if (asset->Status() == "停止") ...;
//
// Each asset is held once, in one compact immutable form (Asset): its JSON
// text as read or built, and the members callers read ("id", "name",
// "model", "status", "parent") decoded once when the entry is filled. A hit
// hands out that very object, shared with the cache and other callers (so it
// is read-only); a caller that needs other keys decodes the text
// (Asset::Decode, or GetAs a json::Value or a record, which decode it on
// every call). An asset that exists nowhere is {}.
//
// Levels of a look-up of asset `id` in project `project`:
//   1. the process's map nodeCache under "<project>/<id>": an entry filled
//      less than 60 seconds ago answers without any network access;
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
// around "资产反序列化错误,%s" (the JSON does not decode into the asked type:
// an object or null for Asset and json::Value); an entry that is fresh but
// does not decode into the asked record gives the decoder's error unchanged.
// Nothing here logs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/errors/wrap.h"
#include "service/init/cache/cache.h"
#include "service/init/cache/expiring.h"
#include "service/init/mongodb/client.h"
#include "service/init/redisdb/client.h"
#include "service/util/json/json.h"

namespace service::init::cache::node {

using Clock = cache::Clock;

// How long an in-process entry answers without asking Redis.
inline constexpr std::chrono::seconds kFreshFor{60};
// How long the entry of an asset missing from the store answers before the
// store is asked again.
inline constexpr std::chrono::seconds kMissingFor{5};

// One cached asset: its JSON text and, decoded once, the members that
// callers read. Immutable once built. The indexed texts are views into one
// buffer that also holds the JSON text (a member whose decoded text occurs
// in the JSON as is takes no room of its own).
class Asset {
 public:
  // The asset's JSON: an object, or null for none (then {}). Any other kind
  // or malformed JSON is the error of decoding it into a generic map.
  static Result<Asset> Parse(std::string text);

  // The JSON text as read from Redis or built from the store.
  std::string_view Text() const { return View(text_); }
  // Whether the asset holds no member ({}: it exists nowhere).
  bool Empty() const { return empty_; }
  // "id", "name" and "model" as a record decodes them (the exact key, else
  // one matching without regard to case); empty when absent or not a text.
  std::string_view ID() const { return View(id_); }
  std::string_view Name() const { return View(name_); }
  std::string_view Model() const { return View(model_); }
  // "status" (the exact key, as a generic map is read); empty when absent or
  // not a text.
  std::string_view Status() const { return View(status_); }
  // "parent" when it is a list of texts (in list order); else none.
  std::vector<std::string_view> Parents() const;
  // The whole asset as a generic object (all numbers double), decoded afresh
  // from the text.
  Result<util::json::Value> Decode() const;

 private:
  struct Span {
    std::uint32_t off = 0, len = 0;
  };
  std::string_view View(Span s) const { return std::string_view(buf_).substr(s.off, s.len); }
  // Where `text` sits in buf_, appending it when it does not occur yet.
  Span Intern(std::string_view text);

  std::string buf_;  // the JSON text, then the indexed texts that do not occur in it
  Span text_, id_, name_, model_, status_;
  std::vector<Span> parents_;
  bool empty_ = true;
};

// One in-process entry: expiry is filling time + kFreshFor (kMissingFor
// for {}); the asset is shared read-only with callers.
using NodeTime = Timed<Asset>;

// The clock entries are dated by (the steady clock unless replaced, see
// clock.h).
Clock::time_point Now();

// The map from "<project>/<id>" to the latest entry, in kShards shards;
// every kSweepEvery-th Put also removes the expired entries of one shard,
// the shards in turn (see Expiring). Look-ups by project and id build the
// key in a buffer of the calling thread.
class NodeCache : public Expiring<std::string, Asset, 64> {
 public:
  static constexpr std::size_t kSweepEvery = 8;

  NodeCache() : Expiring(&Now, kSweepEvery) {}

  using Expiring::Find;
  using Expiring::Put;
  // The entry under "<project>/<id>", fresh or not; nullptr when none.
  Ptr Find(std::string_view project, std::string_view id) const;
  // Stores `entry` under "<project>/<id>", replacing any earlier one.
  void Put(std::string_view project, std::string_view id, Ptr entry);
};

// The process's in-process asset cache.
NodeCache& Cache();

// The asset `id` of project `project` ("_id" turned into "id"): the cached
// object itself, without a copy.
Result<std::shared_ptr<const Asset>> Get(const context::Context& ctx, redisdb::Client& cli, mongodb::Client& db,
                                         const std::string& project, const std::string& id);

namespace detail {
// The text a look-up decodes: the fresh entry's, or on a miss the one read
// from Redis or the store.
struct Source {
  std::shared_ptr<const NodeTime> entry;  // the fresh entry; null on a miss
  std::string read;                       // on a miss, the text read
  std::string_view Text() const { return entry ? entry->Data.Text() : std::string_view(read); }
};

// The asset's fresh entry, else its text from Redis or the store (a failure
// as Get gives it).
Result<Source> Lookup(const context::Context& ctx, redisdb::Client& cli, mongodb::Client& db,
                      const std::string& project, const std::string& id);

// Ends a look-up once the caller decoded source.Text(), `decoded` telling
// how that went. A failure on a miss comes back wrapped as Get's, one of a
// fresh entry unchanged; a text read on a miss that decoded (and is an
// object) becomes the entry.
Status Settle(const std::string& project, const std::string& id, Source&& source, const Status& decoded);

// The asset as a generic object: null gives an empty object, any other kind
// than an object is an error.
Result<util::json::Value> DecodeMap(std::string_view text);

// Set of an already encoded document (`doc` is `json` decoded).
Status SetEncoded(const context::Context& ctx, redisdb::Client& cli, const std::string& project,
                  const std::string& tableName, const std::string& id, const std::string& json,
                  const util::json::Value& doc);
}  // namespace detail

// The same asset decoded afresh from the cached text on every call, for
// callers that read keys the index does not hold: as a whole generic object
// (T = util::json::Value) or as a record T (one with FromJSON, e.g.
// entity::Node). No network access while the entry is fresh.
template <class T>
requires(!std::is_same_v<T, Asset>) Result<T> GetAs(const context::Context& ctx, redisdb::Client& cli,
                                                    mongodb::Client& db, const std::string& project,
                                                    const std::string& id) {
  STATUS_TRY(detail::Source source, detail::Lookup(ctx, cli, db, project, id));
  Result<T> value = [&]() -> Result<T> {
    if constexpr (std::is_same_v<T, util::json::Value>) {
      return detail::DecodeMap(source.Text());
    } else {
      return util::json::Unmarshal<T>(source.Text());
    }
  }();
  STATUS_RETURN_IF_ERROR(
      detail::Settle(project, id, std::move(source), value ? Status{} : Status(errors::Fail(value.error()))));
  return value;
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
  STATUS_TRY(std::string text, errors::Wrapped(util::json::Marshal(data), kErrMarshal));
  STATUS_TRY(util::json::Value doc, errors::Wrapped(util::json::Parse(text), kErrUnmarshal));
  return detail::SetEncoded(ctx, cli, project, tableName, id, text, doc);
}

}  // namespace service::init::cache::node
