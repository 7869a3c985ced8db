#include "service/init/cache/cache.h"

#include <optional>
#include <vector>

#include "service/errors/wrap.h"
#include "service/init/mongodb/collection.h"

namespace service::init::cache {

Status internal::SetOnce(const Context& ctx, redisdb::Client& cli, const std::string& hash, const std::string& id,
                         const std::string& json, std::string_view lock_error, std::string_view write_error) {
  STATUS_TRY(const bool created, errors::Wrapped(cli.HSetNX(ctx, hash + "/lock", id, "0"), lock_error));
  if (!created) return {};  // another writer holds the entry
  STATUS_TRY(const bool saved, errors::Wrapped(cli.HMSet(ctx, hash, {{id, json}}), write_error));
  if (!saved) return errors::Fail(kErrNotSaved);
  return {};
}

Status Set(const Context& ctx, redisdb::Client& cli, const std::string& project, const std::string& tableName,
           const std::string& id, const util::json::Value& data) {
  STATUS_TRY(std::string text, errors::Wrapped(util::json::Marshal(data), kErrMarshal));
  return internal::SetOnce(ctx, cli, project + "/" + tableName, id, text, kErrLock, kErrUpdate);
}

Result<std::string> GetByDBAllToOne(const Context& ctx, redisdb::Client& cli, mongodb::Client& db,
                                    const std::string& project, const std::string& tableName) {
  STATUS_TRY(
      std::vector<mongodb::Document> docs,
      mongodb::FindPipeline<mongodb::Document>(ctx, db.Database(project).Collection(tableName), mongodb::Array{}));

  // The id is judged as stored: an object id is not a text id, although its
  // JSON form is a text.
  std::vector<std::optional<std::string>> ids;
  std::vector<util::json::Value> values;
  ids.reserve(docs.size());
  values.reserve(docs.size());
  for (auto& d : docs) {
    auto id = d.find("id");
    const std::string* text = id == d.end() ? nullptr : id->second.Get<std::string>();
    ids.push_back(text != nullptr ? std::optional<std::string>(*text) : std::nullopt);
    values.push_back(mongodb::ToJSON(mongodb::Value(std::move(d))));
  }

  std::string first = "{}";
  if (!values.empty()) {
    STATUS_TRY(first, util::json::Marshal(values.front()));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!ids[i]) continue;  // only documents with a text id are cached
    STATUS_RETURN_IF_ERROR(errors::Wrapped(Set(ctx, cli, project, tableName, *ids[i], values[i]), kErrUpdate));
  }
  return first;
}

}  // namespace service::init::cache
