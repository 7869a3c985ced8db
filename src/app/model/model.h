// Collection operations of the project data-access layer.
//
// Each operation takes the caller's context and a collection handle
// (client->Database(project).Collection(name)) and delegates to the
// document-store helpers (service/init/mongodb/collection.h). Every failure comes back with the call
// stack recorded beside it; its text is the underlying error's.
//
// Reads into generic documents rename "_id" to "id" at every depth; the typed
// reads (NodeMongo, ModelMongo) fill their id from "_id" and fail as a whole
// when a stored value has another kind than the record expects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "app/model/records.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/init/mongodb/client.h"
#include "service/init/mongodb/collection.h"

namespace app::model {

using service::context::Context;
using service::errors::Result;
using service::errors::Status;

// Options of UpdateManyWithOption; unset fields are not sent.
using UpdateOptions = mongodb::UpdateOptions;
// The "_id" of each inserted document, in input order (given or generated).
using InsertManyResult = mongodb::InsertManyResult;

// Runs the aggregation `pipeLine` (disk use allowed) and reads all results.
Result<std::vector<mongodb::Document>> FindPipeline(const Context& ctx, const mongodb::Collection& collection,
                                                    const mongodb::Array& pipeLine);
Result<std::vector<NodeMongo>> FindPipelineNode(const Context& ctx, const mongodb::Collection& collection,
                                                const mongodb::Array& pipeLine);
Result<std::vector<ModelMongo>> FindPipelineModel(const Context& ctx, const mongodb::Collection& collection,
                                                  const mongodb::Array& pipeLine);
// Runs the aggregation `pipeLine` (disk use allowed) and hands its results
// to `each` as they arrive, in batches of at most `batch` records (the
// cursor's own batch size too), in result order; only one batch is held at a
// time. Stops at the first failure: the read's, a record's decoding (the
// records before it in its batch are not handed over) or one `each` returns.
Status EachPipelineNode(const Context& ctx, const mongodb::Collection& collection, const mongodb::Array& pipeLine,
                        std::size_t batch, const std::function<Status(std::vector<NodeMongo>&)>& each);

// The number of documents `pipeLine` yields (empty: the collection's estimate).
Result<int64_t> FindCount(const Context& ctx, const mongodb::Collection& collection, const mongodb::Array& pipeLine);

// The document whose "_id" is `id`. None: Code::kNotFound, "no documents in result".
Result<mongodb::Document> Get(const Context& ctx, const mongodb::Collection& collection, std::string_view id);

// Inserts `doc` (a document). Without "_id" it first gets a fresh object id
// as 24 lower-case hexadecimal digits; then "id", when present, becomes "_id"
// (and wins over that fresh id).
Status Create(const Context& ctx, const mongodb::Collection& collection, mongodb::Value doc);

// {"$set": doc} (or `doc` itself when it holds "$" operators) on the
// document `id`.
Status Update(const Context& ctx, const mongodb::Collection& collection, std::string_view id,
              const mongodb::Value& doc);
// {"$set": doc} on every document of the collection.
Status UpdateAll(const Context& ctx, const mongodb::Collection& collection, const mongodb::Value& doc);
// Replaces the document whose "_id" is `id` by `doc`, sent unchanged.
Status Replace(const Context& ctx, const mongodb::Collection& collection, std::string_view id,
               const mongodb::Value& doc);
Status Delete(const Context& ctx, const mongodb::Collection& collection, std::string_view id);
Status DeleteMany(const Context& ctx, const mongodb::Collection& collection, const mongodb::Value& condition);
Status UpdateMany(const Context& ctx, const mongodb::Collection& collection, const mongodb::Value& condition,
                  const mongodb::Value& doc);
Result<mongodb::UpdateResult> UpdateManyWithResult(const Context& ctx, const mongodb::Collection& collection,
                                                   const mongodb::Value& condition, const mongodb::Value& doc);
// Update-many with `options`; `doc` is sent unchanged (an update
// document with "$" operators, or an Array: an update pipeline).
Status UpdateManyWithOption(const Context& ctx, const mongodb::Collection& collection, const mongodb::Value& condition,
                            const mongodb::Value& doc, const UpdateOptions& options);
// Inserts the documents unchanged (no "id" conversion); those without "_id"
// get a new object id, as the driver would give them.
Result<InsertManyResult> SaveManyWithoutConvert(const Context& ctx, const mongodb::Collection& collection,
                                                const mongodb::Array& models);

}  // namespace app::model
