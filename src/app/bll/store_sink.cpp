#include "app/bll/store_sink.h"

#include <algorithm>
#include <optional>
#include <span>
#include <unordered_set>

#include "service/init/mongodb/collection.h"
#include "service/util/stringx/stringx.h"

namespace app::bll {

namespace errors = service::errors;
namespace json = service::util::json;
namespace mongodb = service::init::mongodb;
namespace stringx = service::util::stringx;

namespace {

// A status tick mostly sets texts the documents already hold: an asset that
// reports every second keeps its state for hours. For a single text field
// the grouped write names only the documents that differ
// ({"status": {"$ne": text}}), so the store looks them up without writing
// them; a document without the field differs too and gets it. Other fields
// are written as given.
std::optional<mongodb::Value> UnlessHeld(const json::Value& item) {
  if (item.size() != 1) return std::nullopt;
  const auto field = item.begin();
  if (!field.value().is_string() || field.key().empty() || field.key().front() == '$') return std::nullopt;
  return mongodb::Value(mongodb::OrderedDocument{
      {field.key(), mongodb::Value(mongodb::OrderedDocument{{"$ne", field.value().get<std::string>()}})}});
}

}  // namespace

errors::Status StoreSink::ValidDatabaseName(std::string_view name) {
  if (name.empty()) return errors::Fail("empty database name");
  // The name comes from a topic level, which may be long: the error quotes
  // a bounded part of it.
  if (name.size() >= 64) return errors::Fail("database name longer than 63 bytes: " + stringx::Clip(name));
  if (name.find_first_of(std::string_view("/\\. \"$\0", 7)) != std::string_view::npos)
    return errors::Fail("database name with a character from /\\. \"$ or NUL: " + stringx::Clip(name));
  // The store's own databases (users and roles, the replication log, the
  // cluster's metadata) are never a project's, whatever a publisher puts in
  // its topic. Compared without regard to ASCII case: the store refuses a
  // new database whose name differs only in case from one that exists, and
  // these always exist, so no project can hold such a name; a store on a
  // case-insensitive file system would take "Admin" for "admin" itself.
  for (std::string_view reserved : {"admin", "local", "config"})
    if (stringx::EqualFold(name, reserved)) return errors::Fail("reserved database name: " + std::string(name));
  return {};
}

std::expected<void, WriteShortfall> StoreSink::Write(const service::context::Context& ctx, const std::string& project,
                                                     const std::vector<StatusGroup>& groups) {
  if (auto valid = ValidDatabaseName(project); !valid) {
    // No store takes it, now or later: nothing is kept.
    return std::unexpected(WriteShortfall{valid.error(), {}, {}});
  }
  auto col = db_->Database(project).Collection("node");
  const std::size_t most = std::max<std::size_t>(1, db_->MaxIDsPerUpdate());
  std::optional<WriteShortfall> shortfall;  // set at the project's first failure
  auto fail = [&](const errors::Error& e) {
    if (!shortfall) shortfall = WriteShortfall{e, {}, {}};
  };
  bool away = false;  // the store is unreachable or the tick out of time: the rest is kept
  for (const auto& g : groups) {
    if (away) {
      shortfall->Unwritten.insert(shortfall->Unwritten.end(), g.IDs.begin(), g.IDs.end());
      continue;
    }
    const mongodb::Value update(mongodb::OrderedDocument{{"$set", mongodb::FromJSON(g.Item)}});
    const std::optional<mongodb::Value> unless = UnlessHeld(g.Item);
    const std::span<const std::string> ids(g.IDs);
    std::size_t at = 0;
    while (at < ids.size() && !away) {
      auto res = mongodb::UpdateManyByIDs(ctx, col, ids.subspan(at), update, unless ? &*unless : nullptr);
      if (res) {
        at = ids.size();
        break;
      }
      // What the completed commands wrote is done, also when a later one
      // fails: a tick cut short by its time limit keeps only the rest.
      at += res.error().Done.Written;
      fail(res.error());
      if (!res.error().Failed) {
        // A transport or time-limit failure leaves unknown what the failed
        // command applied; $set is idempotent, so its ids are kept and
        // written again.
        away = true;
        break;
      }
      // Refused on its merits, perhaps for one of its documents: asset by
      // asset, the refused ones are dropped and named.
      const std::size_t end = std::min(ids.size(), at + most);
      for (; at < end; ++at) {
        mongodb::UpdateOneModel op;
        op.Filter = mongodb::Value(mongodb::OrderedDocument{{"_id", mongodb::Value(ids[at])}});
        op.Update = update;
        op.Upsert = false;
        auto one = mongodb::BulkWrite(ctx, col, {op});
        if (one) continue;
        if (!one.error().Failed) {
          away = true;  // the store is away: keep the rest
          break;
        }
        shortfall->Refused.push_back(ids[at]);
      }
    }
    if (at < ids.size()) shortfall->Unwritten.insert(shortfall->Unwritten.end(), ids.begin() + at, ids.end());
  }
  if (shortfall) return std::unexpected(std::move(*shortfall));
  return {};
}

}  // namespace app::bll
