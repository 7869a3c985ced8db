/*
 * Runs document-store operations for a caller-named database by turning names into a collection
 * handle and handing it to the free functions of namespace model. Methods without a table name fix
 * the collection to node, model or event, and the event ones go through their Any counterpart, so
 * each such pair shares one path. Collection builds the handle afresh per call from DB, the only
 * member used here; FindCount alone receives a ready handle. List reads pass through Listing,
 * which adds the count, while other results and failures return as the free function gave them.
 */
#include "app/model/task.h"

#include <utility>

namespace app::model {

namespace {

// Count is the size of the list that came back, not a total of matches: a pipeline ending in a
// limit of 10 over 50 matches gives Count 10. An empty list gives Count 0 and is a success.
template <class T>
Result<Listed<T>> Listing(Result<std::vector<T>> list) {
  // The error must be rewrapped because the incoming and outgoing Result types differ; moving it
  // avoids a copy.
  if (!list) return service::errors::Fail(std::move(list).error());
  // Read the size before the list is moved from on the next line; afterwards it could no longer be
  // relied on.
  auto count = static_cast<int64_t>(list->size());
  return Listed<T>{count, std::move(*list)};
}

}  // namespace

// DB is tested on every call and nothing is cached, so a client assigned after construction takes
// effect with the next operation. Assigning it while another thread is in here would be a data
// race on the shared_ptr.
mongodb::Collection Task::Collection(const std::string& dbName, const std::string& tableName) const {
  // Without a client the helpers fail with a clear error instead of crashing.
  if (!DB) return mongodb::Collection{nullptr, dbName, tableName};
  return DB->Database(dbName).Collection(tableName);
}

Result<Listed<NodeMongo>> Task::FindPipelineNode(const Context& ctx, const std::string& dbName,
                                                 const mongodb::Array& query) const {
  // The model:: prefix is required throughout: inside the class the bare name finds the member
  // itself, which hides the free function.
  return Listing(model::FindPipelineNode(ctx, Collection(dbName, kNodeCollection), query));
}

Status Task::EachPipelineNode(const Context& ctx, const std::string& dbName, const mongodb::Array& query,
                              std::size_t batch, const std::function<Status(std::vector<NodeMongo>&)>& each) const {
  // Listing is not used, so no total is reported. The callback gets each batch by non-const
  // reference and may move records out of it.
  return model::EachPipelineNode(ctx, Collection(dbName, kNodeCollection), query, batch, each);
}

Result<Listed<ModelMongo>> Task::FindPipelineModel(const Context& ctx, const std::string& dbName,
                                                   const mongodb::Array& query) const {
  return Listing(model::FindPipelineModel(ctx, Collection(dbName, kModelCollection), query));
}

Result<Listed<mongodb::Document>> Task::FindPipeline(const Context& ctx, const std::string& dbName,
                                                     const mongodb::Array& query) const {
  return FindPipelineAny(ctx, dbName, kEventCollection, query);
}

Result<Listed<mongodb::Document>> Task::FindPipelineAny(const Context& ctx, const std::string& dbName,
                                                        const std::string& tableName,
                                                        const mongodb::Array& query) const {
  return Listing(model::FindPipeline(ctx, Collection(dbName, tableName), query));
}

Result<int64_t> Task::FindCount(const Context& ctx, const mongodb::Collection& collection,
                                const mongodb::Array& pipeLine) const {
  // The caller supplies the handle, so the null-client branch of Collection applies only if the
  // handle was obtained there.
  return model::FindCount(ctx, collection, pipeLine);
}

Result<mongodb::Document> Task::Get(const Context& ctx, const std::string& dbName, const std::string& id) const {
  return GetAny(ctx, dbName, kEventCollection, id);
}

Result<mongodb::Document> Task::GetAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                                       const std::string& id) const {
  return model::Get(ctx, Collection(dbName, tableName), id);
}

Status Task::Create(const Context& ctx, const std::string& dbName, mongodb::Value doc) const {
  // The document is taken by value and moved through both layers, so a caller passing a temporary
  // pays for no deep copy here.
  return CreateAny(ctx, dbName, kEventCollection, std::move(doc));
}

Status Task::CreateAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                       mongodb::Value doc) const {
  return model::Create(ctx, Collection(dbName, tableName), std::move(doc));
}

Status Task::Update(const Context& ctx, const std::string& dbName, const std::string& id,
                    const mongodb::Value& doc) const {
  return UpdateAny(ctx, dbName, kEventCollection, id, doc);
}

Status Task::UpdateAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                       const std::string& id, const mongodb::Value& doc) const {
  return model::Update(ctx, Collection(dbName, tableName), id, doc);
}

// Takes neither an id nor a condition, so nothing at this level narrows which documents are
// touched.
Status Task::UpdateAllAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                          const mongodb::Value& doc) const {
  return model::UpdateAll(ctx, Collection(dbName, tableName), doc);
}

Status Task::Replace(const Context& ctx, const std::string& dbName, const std::string& id,
                     const mongodb::Value& doc) const {
  return ReplaceAny(ctx, dbName, kEventCollection, id, doc);
}

// Database, table and id are adjacent strings: swapping two still compiles and addresses another
// place.
Status Task::ReplaceAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                        const std::string& id, const mongodb::Value& doc) const {
  return model::Replace(ctx, Collection(dbName, tableName), id, doc);
}

Status Task::Delete(const Context& ctx, const std::string& dbName, const std::string& id) const {
  return DeleteAny(ctx, dbName, kEventCollection, id);
}

Status Task::DeleteAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                       const std::string& id) const {
  return model::Delete(ctx, Collection(dbName, tableName), id);
}

Status Task::DeleteMany(const Context& ctx, const std::string& dbName, const mongodb::Value& condition) const {
  // The condition reaches model::DeleteMany exactly as given, with no check for an empty one.
  return DeleteManyAny(ctx, dbName, kEventCollection, condition);
}

Status Task::DeleteManyAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                           const mongodb::Value& condition) const {
  return model::DeleteMany(ctx, Collection(dbName, tableName), condition);
}

Result<InsertManyResult> Task::SaveManyWithoutConvert(const Context& ctx, const std::string& dbName,
                                                      const std::string& tableName,
                                                      const mongodb::Array& models) const {
  return model::SaveManyWithoutConvert(ctx, Collection(dbName, tableName), models);
}

// The filter comes before the change; both have the same type, so the compiler will not notice a
// swap.
Status Task::UpdateMany(const Context& ctx, const std::string& dbName, const std::string& tableName,
                        const mongodb::Value& query, const mongodb::Value& doc) const {
  return model::UpdateMany(ctx, Collection(dbName, tableName), query, doc);
}

// Same arguments as UpdateMany, for callers that need the UpdateResult and not just success or
// failure.
Result<mongodb::UpdateResult> Task::UpdateManyWithResult(const Context& ctx, const std::string& dbName,
                                                         const std::string& tableName, const mongodb::Value& query,
                                                         const mongodb::Value& doc) const {
  return model::UpdateManyWithResult(ctx, Collection(dbName, tableName), query, doc);
}

Status Task::UpdateManyWithOption(const Context& ctx, const std::string& dbName, const std::string& tableName,
                                  const mongodb::Value& query, const mongodb::Value& doc,
                                  const UpdateOptions& options) const {
  return model::UpdateManyWithOption(ctx, Collection(dbName, tableName), query, doc, options);
}

}  // namespace app::model
