// The document store as the flush's status sink: each project is a database
// of its own, its assets the documents of collection "node".
//
// A group goes out as update-many commands by a list of ids
// ({"_id": {"$in": ids}}, upsert off), each list at most
// Mongo.MaxIDsPerUpdate long; a single text field names only the documents
// that do not hold it yet. A command cut short by the transport or the time
// limit leaves its ids and the rest unwritten ($set is idempotent: they are
// written again). A command the store refuses on its merits is written again
// asset by asset: only the refused assets are dropped, the others land now
// and the group's later ids go on grouped.
#pragma once

#include <memory>
#include <string_view>

#include "app/bll/sink.h"
#include "service/init/mongodb/client.h"

namespace app::bll {

class StoreSink : public StatusSink {
 public:
  explicit StoreSink(std::shared_ptr<service::init::mongodb::Client> db) : db_(std::move(db)) {}

  std::expected<void, WriteShortfall> Write(const service::context::Context& ctx, const std::string& project,
                                            const std::vector<StatusGroup>& groups) override;

  // Whether `name` can name a project's database: MongoDB's rules, and none
  // of the store's reserved databases (admin, local, config, in any case);
  // the error says why not.
  static service::errors::Status ValidDatabaseName(std::string_view name);

 private:
  std::shared_ptr<service::init::mongodb::Client> db_;
};

}  // namespace app::bll
