#include "service/init/cache/node/node.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "service/errors/wrap.h"
#include "service/init/mongodb/collection.h"

namespace service::init::cache::node {

namespace json = util::json;

namespace {

constexpr std::string_view kErrGet = "按ID查询资产错误,";
constexpr std::string_view kErrDetail = "查询资产详情错误,";
constexpr std::string_view kErrDecode = "资产反序列化错误,";
constexpr const char* kAssetCollection = "node";

// The JSON of an asset that does not exist.
constexpr std::string_view kMissing = "{}";

std::atomic<NowFunc> g_now{nullptr};

// Whether `text` is an empty JSON object ("{}", blanks allowed).
bool IsEmptyObject(std::string_view text) {
  auto skip = [&](std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
  };
  std::size_t i = skip(0);
  if (i >= text.size() || text[i] != '{') return false;
  i = skip(i + 1);
  if (i >= text.size() || text[i] != '}') return false;
  return skip(i + 1) == text.size();
}

// "<project>/<id>" in a buffer of the calling thread, so that a look-up
// allocates nothing once the buffer has grown to the usual key length.
std::string_view KeyOf(std::string_view project, std::string_view id) {
  thread_local std::string key;
  key.assign(project);
  key.push_back('/');
  key.append(id);
  return key;
}

// The asset as a generic object. As a Go map would: null leaves it empty, any
// other kind than an object is an error.
Result<std::shared_ptr<const void>> DecodeMap(std::string_view text) {
  STATUS_TRY(json::Value v, json::Parse(text));
  if (v.is_null()) v = json::Value::object();
  if (!v.is_object()) return errors::Fail(json::decode::TypeError(v, json::Place{}, "map[string]interface {}").error());
  return std::shared_ptr<const void>(std::make_shared<const json::Value>(std::move(v)));
}

// Fills the in-process entry from Redis or the document store.
Result<std::shared_ptr<const void>> Fill(const context::Context& ctx, redisdb::Client& cli, mongodb::Client& db,
                                         const std::string& project, const std::string& id, std::type_index type,
                                         detail::DecodeFunc decode) {
  STATUS_TRY_WRAP(auto bs, GetByDB(ctx, cli, db, project, kAssetCollection, id), kErrDetail);
  STATUS_TRY_WRAP(auto obj, decode(bs), kErrDecode);
  const auto lifetime = IsEmptyObject(bs) ? kMissingFor : kFreshFor;
  auto entry = std::make_shared<const NodeTime>(NodeTime{Now() + lifetime, type, obj, std::move(bs)});
  Cache().Put(project, id, std::move(entry));
  return obj;
}

}  // namespace

// --- NodeCache ---------------------------------------------------------------------

std::shared_ptr<const NodeTime> NodeCache::Find(std::string_view project, std::string_view id) const {
  std::string_view key = KeyOf(project, id);
  std::size_t h = Hash{}(key);
  Shard& s = ShardOf(h);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) return nullptr;
  return it->second;
}

void NodeCache::Put(std::string_view project, std::string_view id, std::shared_ptr<const NodeTime> entry) {
  std::string key(KeyOf(project, id));
  Shard& s = ShardOf(Hash{}(key));
  {
    std::shared_ptr<const NodeTime> old;  // released after the lock
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.map.try_emplace(std::move(key), entry);
    if (!inserted) old = std::exchange(it->second, std::move(entry));
  }
  // Every kSweepEvery-th filling sweeps the next shard, so each shard is
  // swept once in kSweepEvery * kShards fillings.
  const std::uint64_t n = puts_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n % kSweepEvery == 0) Sweep((n / kSweepEvery) % kShards, Now());
}

std::size_t NodeCache::Sweep(std::size_t shard, Clock::time_point now) {
  Shard& s = shards_[shard % kShards];
  std::vector<std::shared_ptr<const NodeTime>> gone;  // released after the lock
  std::unique_lock lock(s.mu);
  for (auto it = s.map.begin(); it != s.map.end();) {
    if (it->second->T <= now) {
      gone.push_back(std::move(it->second));
      it = s.map.erase(it);
    } else {
      ++it;
    }
  }
  lock.unlock();
  return gone.size();
}

std::size_t NodeCache::Size() const {
  std::size_t n = 0;
  for (const auto& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.map.size();
  }
  return n;
}

NodeCache& Cache() {
  static NodeCache* cache = new NodeCache();  // lives until the process ends
  return *cache;
}

void SetClock(NowFunc now) { g_now.store(now, std::memory_order_release); }

Clock::time_point Now() {
  NowFunc f = g_now.load(std::memory_order_acquire);
  return f != nullptr ? f() : Clock::now();
}

// --- Look-ups ----------------------------------------------------------------------

Result<std::shared_ptr<const void>> detail::Get(const context::Context& ctx, redisdb::Client& cli, mongodb::Client& db,
                                                const std::string& project, const std::string& id, std::type_index type,
                                                DecodeFunc decode) {
  if (auto entry = Cache().Find(project, id); entry && entry->T > Now()) {
    if (entry->Type == type) {
      const void* data = entry->Data.get();
      return std::shared_ptr<const void>(std::move(entry), data);  // keeps the entry, and so Data, alive
    }
    return decode(entry->Bs);
  }
  STATUS_TRY_WRAP(auto filled, Fill(ctx, cli, db, project, id, type, decode), kErrGet);
  return filled;
}

errors::Status Get(const context::Context& ctx, redisdb::Client& cli, mongodb::Client& db, const std::string& project,
                   const std::string& id, std::shared_ptr<const util::json::Value>& result) {
  STATUS_TRY(auto p, detail::Get(ctx, cli, db, project, id, typeid(json::Value), &DecodeMap));
  result = std::static_pointer_cast<const json::Value>(std::move(p));
  return {};
}

Result<std::string> GetByDB(const context::Context& ctx, redisdb::Client& cli, mongodb::Client& db,
                            const std::string& project, const std::string& tableName, const std::string& id) {
  auto cached = cli.HGet(ctx, project + "/" + tableName, id);
  // An empty object says only that some writer did not find the document:
  // the store is asked again, so a document created since then is seen.
  if (cached && !IsEmptyObject(*cached)) return std::move(*cached);
  if (!cached && !cached.error().Is(errors::Code::kNil)) return errors::Fail(std::move(cached).error());

  mongodb::Document doc;
  auto found = mongodb::FindByID(ctx, db.Database(project).Collection(tableName), doc, id);
  if (!found) {
    if (!found.error().Is(errors::Code::kNotFound)) return errors::Fail(std::move(found).error());
    // Never written to Redis: any publisher of data messages could fill the
    // shared hashes with ids, and an entry with its lock field would hide
    // the document once it is created.
    return std::string(kMissing);
  }

  json::Value value = mongodb::ToJSON(mongodb::Value(std::move(doc)));
  STATUS_TRY(std::string text, json::Marshal(value));
  STATUS_RETURN_IF_ERROR_WRAP(detail::SetEncoded(ctx, cli, project, tableName, id, text, value), kErrUpdate);
  return text;
}

// --- Writes ------------------------------------------------------------------------

Status detail::SetEncoded(const context::Context& ctx, redisdb::Client& cli, const std::string& project,
                          const std::string& tableName, const std::string& id, const std::string& json,
                          const util::json::Value& doc) {
  // Only the model and the parents place the asset; other keys are not held
  // to their types here.
  std::string model;
  std::vector<std::string> parents;
  STATUS_RETURN_IF_ERROR_WRAP(
      json::RecordDecoder(doc, "entity.Node").Text("model", model).Field("parent", parents).Done(), kErrUnmarshal);

  STATUS_RETURN_IF_ERROR(internal::SetOnce(ctx, cli, project + "/" + tableName, id, json, kErrLock, kErrUpdate));
  STATUS_RETURN_IF_ERROR(
      internal::SetOnce(ctx, cli, project + "/" + model + "/model", id, json, kErrDataLock, kErrModelUpdate));
  for (const auto& parent : parents) {
    STATUS_RETURN_IF_ERROR(
        internal::SetOnce(ctx, cli, project + "/" + parent + "/parent", id, json, kErrDataLock, kErrModelUpdate));
  }
  return {};
}

Status Set(const context::Context& ctx, redisdb::Client& cli, const std::string& project, const std::string& tableName,
           const std::string& id, const util::json::Value& data) {
  STATUS_TRY_WRAP(std::string text, json::Marshal(data), kErrMarshal);
  return detail::SetEncoded(ctx, cli, project, tableName, id, text, data);
}

}  // namespace service::init::cache::node
