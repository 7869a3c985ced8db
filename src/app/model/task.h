// The project data-access object: the document-store and Redis clients
// shared by the business objects, and the collection operations on them.
//
// The database is always named by the caller (`dbName`, the project id). The
// collection is fixed by the operation: "node" for FindPipelineNode, "model"
// for FindPipelineModel, "event" for the other operations without a table
// name, and `tableName` for the ...Any forms. Each operation calls the free
// operation of model.h and returns its failure with the call stack recorded
// beside it (text unchanged).
//
//   STATUS_TRY(auto nodes, task.FindPipelineNode(ctx, project, pipeline));
//   for (const NodeMongo& n : nodes.List) ...
//
// Task holds only shared, thread-safe clients: every operation may be called
// from any task at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/model/model.h"
#include "app/model/query.h"
#include "app/model/records.h"
#include "service/init/mongodb/client.h"
#include "service/init/redisdb/client.h"

namespace app::model {

class Task {
 public:
  Task(std::shared_ptr<service::init::mongodb::Client> db, std::shared_ptr<service::init::redisdb::Client> redis)
      : DB(std::move(db)), RedisDB(std::move(redis)) {}

  std::shared_ptr<service::init::mongodb::Client> DB;
  std::shared_ptr<service::init::redisdb::Client> RedisDB;
  // The clock and zone of the time words in query filters (today's range,
  // the last three days, ...): the current time and the local zone.
  mongodb::TimeBasis QueryTime;

  // Typed pipeline reads: "node" and "model" of database `dbName`. An empty
  // result (or a missing collection) is an empty list, not an error.
  Result<Listed<NodeMongo>> FindPipelineNode(const Context& ctx, const std::string& dbName,
                                             const mongodb::Array& query) const;
  Result<Listed<ModelMongo>> FindPipelineModel(const Context& ctx, const std::string& dbName,
                                               const mongodb::Array& query) const;
  // The records of FindPipelineNode handed to `each` in batches as they
  // arrive (see EachPipelineNode of model.h).
  Status EachPipelineNode(const Context& ctx, const std::string& dbName, const mongodb::Array& query, std::size_t batch,
                          const std::function<Status(std::vector<NodeMongo>&)>& each) const;
  // Generic pipeline reads ("_id" renamed "id"): "event", or `tableName`.
  Result<Listed<mongodb::Document>> FindPipeline(const Context& ctx, const std::string& dbName,
                                                 const mongodb::Array& query) const;
  Result<Listed<mongodb::Document>> FindPipelineAny(const Context& ctx, const std::string& dbName,
                                                    const std::string& tableName, const mongodb::Array& query) const;
  Result<int64_t> FindCount(const Context& ctx, const mongodb::Collection& collection,
                            const mongodb::Array& pipeLine) const;

  // Queries (query.h): Query gives every match, QueryLimit the page; Count
  // is the number of all matches with WithCount or WithoutBody, else the
  // number of documents listed. "event", or `tableName`.
  Result<Listed<mongodb::Document>> Query(const Context& ctx, const std::string& dbName,
                                          const service::api::QueryOption& query) const;
  Result<Listed<mongodb::Document>> QueryLimit(const Context& ctx, const std::string& dbName,
                                               const service::api::QueryOption& query) const;
  Result<Listed<mongodb::Document>> QueryAny(const Context& ctx, const std::string& dbName,
                                             const std::string& tableName,
                                             const service::api::QueryOption& query) const;
  Result<Listed<mongodb::Document>> QueryLimitAny(const Context& ctx, const std::string& dbName,
                                                  const std::string& tableName,
                                                  const service::api::QueryOption& query) const;

  // Before saving `doc` into "event": fails with kIDTaken when another
  // document already has the "id" of `doc` ("_id" when it has no "id"), and
  // with kNameTaken when another document has its "name". `id` is the id of
  // the document being edited ("" for a new one): that document itself is
  // never a clash, so keeping its own id or name passes. A `doc` without the
  // key passes; a `doc` that is not a document fails.
  Status CheckID(const Context& ctx, const std::string& dbName, const mongodb::Value& doc, const std::string& id) const;
  Status CheckName(const Context& ctx, const std::string& dbName, const mongodb::Value& doc,
                   const std::string& id) const;

  Result<mongodb::Document> Get(const Context& ctx, const std::string& dbName, const std::string& id) const;
  Result<mongodb::Document> GetAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                                   const std::string& id) const;

  Status Create(const Context& ctx, const std::string& dbName, mongodb::Value doc) const;
  Status CreateAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                   mongodb::Value doc) const;

  Status Update(const Context& ctx, const std::string& dbName, const std::string& id, const mongodb::Value& doc) const;
  Status UpdateAny(const Context& ctx, const std::string& dbName, const std::string& tableName, const std::string& id,
                   const mongodb::Value& doc) const;
  Status UpdateAllAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                      const mongodb::Value& doc) const;

  Status Replace(const Context& ctx, const std::string& dbName, const std::string& id, const mongodb::Value& doc) const;
  Status ReplaceAny(const Context& ctx, const std::string& dbName, const std::string& tableName, const std::string& id,
                    const mongodb::Value& doc) const;

  Status Delete(const Context& ctx, const std::string& dbName, const std::string& id) const;
  Status DeleteAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                   const std::string& id) const;
  Status DeleteMany(const Context& ctx, const std::string& dbName, const mongodb::Value& condition) const;
  Status DeleteManyAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                       const mongodb::Value& condition) const;

  Result<InsertManyResult> SaveManyWithoutConvert(const Context& ctx, const std::string& dbName,
                                                  const std::string& tableName, const mongodb::Array& models) const;

  Status UpdateMany(const Context& ctx, const std::string& dbName, const std::string& tableName,
                    const mongodb::Value& query, const mongodb::Value& doc) const;
  Result<mongodb::UpdateResult> UpdateManyWithResult(const Context& ctx, const std::string& dbName,
                                                     const std::string& tableName, const mongodb::Value& query,
                                                     const mongodb::Value& doc) const;
  Status UpdateManyWithOption(const Context& ctx, const std::string& dbName, const std::string& tableName,
                              const mongodb::Value& query, const mongodb::Value& doc,
                              const UpdateOptions& options) const;

  // The collection `tableName` of database `dbName`.
  mongodb::Collection Collection(const std::string& dbName, const std::string& tableName) const;
};

// The default collections.
inline constexpr const char* kNodeCollection = "node";
inline constexpr const char* kModelCollection = "model";
inline constexpr const char* kEventCollection = "event";

}  // namespace app::model
