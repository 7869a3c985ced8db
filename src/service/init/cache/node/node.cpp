#include "service/init/cache/node/node.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "service/errors/wrap.h"
#include "service/init/cache/node/clock.h"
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

// The member `key` of `obj` when it is a text.
const std::string* TextMember(const json::Value* member) {
  return member != nullptr && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

// The error of Get around the error of the step that failed.
errors::Error GetError(const errors::Error& err, std::string_view step) { return err.Wrap(step).Wrap(kErrGet); }

// The fresh entry under "<project>/<id>", or nullptr.
std::shared_ptr<const NodeTime> Fresh(const std::string& project, const std::string& id) {
  return Cache().Fresh(KeyOf(project, id));
}

// Stores the asset as the entry of "<project>/<id>".
std::shared_ptr<const NodeTime> Store(const std::string& project, const std::string& id, Asset asset) {
  const auto lifetime = asset.Empty() ? kMissingFor : kFreshFor;
  return Cache().Put(std::string(KeyOf(project, id)), std::move(asset), lifetime);
}

// The asset of an entry, sharing the entry's ownership.
std::shared_ptr<const Asset> AssetOf(std::shared_ptr<const NodeTime> entry) {
  const Asset* asset = &entry->Data;
  return std::shared_ptr<const Asset>(std::move(entry), asset);
}

}  // namespace

Result<json::Value> detail::DecodeMap(std::string_view text) {
  STATUS_TRY(json::Value v, json::Parse(text));
  if (v.is_null()) v = json::Value::object();
  if (!v.is_object()) return errors::Fail(json::decode::TypeError(v, json::Place{}, "map[string]interface {}").error());
  return v;
}

// --- Asset -------------------------------------------------------------------------

Result<Asset> Asset::Parse(std::string text) {
  STATUS_TRY(json::Value doc, detail::DecodeMap(text));
  Asset a;
  a.empty_ = doc.empty();
  const std::size_t size = text.size();
  a.buf_ = std::move(text);
  a.text_ = Span{0, static_cast<std::uint32_t>(size)};
  // Read as a record reads them (entity::Node): the exact key, else one
  // matching without regard to case.
  if (const auto* s = TextMember(json::Find(doc, "id"))) a.id_ = a.Intern(*s);
  if (const auto* s = TextMember(json::Find(doc, "name"))) a.name_ = a.Intern(*s);
  if (const auto* s = TextMember(json::Find(doc, "model"))) a.model_ = a.Intern(*s);
  // Read as a generic map is read: the exact key only.
  if (auto it = doc.find("status"); it != doc.end()) {
    if (const auto* s = TextMember(&*it)) a.status_ = a.Intern(*s);
  }
  if (const auto* parents = json::Find(doc, "parent"); parents != nullptr && parents->is_array()) {
    const bool texts = std::all_of(parents->begin(), parents->end(), [](const auto& p) { return p.is_string(); });
    if (texts) {
      a.parents_.reserve(parents->size());
      for (const auto& p : *parents) a.parents_.push_back(a.Intern(p.get_ref<const std::string&>()));
    }
  }
  a.buf_.shrink_to_fit();
  return a;
}

Asset::Span Asset::Intern(std::string_view text) {
  if (text.empty()) return {};
  if (auto at = std::string_view(buf_).find(text); at != std::string_view::npos)
    return Span{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(text.size())};
  const std::size_t at = buf_.size();
  buf_.append(text);
  return Span{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(text.size())};
}

std::vector<std::string_view> Asset::Parents() const {
  std::vector<std::string_view> out;
  out.reserve(parents_.size());
  for (const auto& p : parents_) out.push_back(View(p));
  return out;
}

Result<util::json::Value> Asset::Decode() const { return detail::DecodeMap(Text()); }

// --- NodeCache ---------------------------------------------------------------------

NodeCache::Ptr NodeCache::Find(std::string_view project, std::string_view id) const { return Find(KeyOf(project, id)); }

void NodeCache::Put(std::string_view project, std::string_view id, Ptr entry) {
  Put(std::string(KeyOf(project, id)), std::move(entry));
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

Result<std::shared_ptr<const Asset>> Get(const context::Context& ctx, redisdb::Client& cli, mongodb::Client& db,
                                         const std::string& project, const std::string& id) {
  if (auto entry = Fresh(project, id)) return AssetOf(std::move(entry));
  auto bs = GetByDB(ctx, cli, db, project, kAssetCollection, id);
  if (!bs) return errors::Fail(GetError(bs.error(), kErrDetail));
  auto asset = Asset::Parse(std::move(*bs));
  if (!asset) return errors::Fail(GetError(asset.error(), kErrDecode));
  return AssetOf(Store(project, id, std::move(*asset)));
}

Result<detail::Source> detail::Lookup(const context::Context& ctx, redisdb::Client& cli, mongodb::Client& db,
                                      const std::string& project, const std::string& id) {
  if (auto entry = Fresh(project, id)) return Source{std::move(entry), {}};
  auto bs = GetByDB(ctx, cli, db, project, kAssetCollection, id);
  if (!bs) return errors::Fail(GetError(bs.error(), kErrDetail));
  return Source{nullptr, std::move(*bs)};
}

Status detail::Settle(const std::string& project, const std::string& id, Source&& source, const Status& decoded) {
  if (source.entry) return decoded;
  if (!decoded) return errors::Fail(GetError(decoded.error(), kErrDecode));
  // A text that decodes into the caller's record but is no object is not kept.
  if (auto asset = Asset::Parse(std::move(source.read))) Store(project, id, std::move(*asset));
  return {};
}

Result<std::string> GetByDB(const context::Context& ctx, redisdb::Client& cli, mongodb::Client& db,
                            const std::string& project, const std::string& tableName, const std::string& id) {
  auto cached = cli.HGet(ctx, project + "/" + tableName, id);
  // An empty object says only that some writer did not find the document:
  // the store is asked again, so a document created since then is seen.
  if (cached && !IsEmptyObject(*cached)) return std::move(*cached);
  if (!cached && !cached.error().Is(errors::Code::kNil)) return errors::Fail(std::move(cached).error());

  auto found = mongodb::FindByID<mongodb::Document>(ctx, db.Database(project).Collection(tableName), id);
  if (!found) {
    if (!found.error().Is(errors::Code::kNotFound)) return errors::Fail(std::move(found).error());
    // Never written to Redis: any publisher of data messages could fill the
    // shared hashes with ids, and an entry with its lock field would hide
    // the document once it is created.
    return std::string(kMissing);
  }

  json::Value value = mongodb::ToJSON(mongodb::Value(std::move(*found)));
  STATUS_TRY(std::string text, json::Marshal(value));
  STATUS_RETURN_IF_ERROR(
      errors::Wrapped(detail::SetEncoded(ctx, cli, project, tableName, id, text, value), kErrUpdate));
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
  STATUS_RETURN_IF_ERROR(errors::Wrapped(
      json::RecordDecoder(doc, "entity.Node").Text("model", model).Field("parent", parents).Done(), kErrUnmarshal));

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
  STATUS_TRY(std::string text, errors::Wrapped(json::Marshal(data), kErrMarshal));
  return detail::SetEncoded(ctx, cli, project, tableName, id, text, data);
}

}  // namespace service::init::cache::node
