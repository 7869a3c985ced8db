/*
 * Forwards collection reads and writes to the mongodb helpers and passes their failures through
 * Stacked, so that the error a caller gets also carries this layer's call stack. The context,
 * collection and pipeline or document come from the caller, and nothing is kept between calls.
 * Functions that return a Result hand the helper's value on, while most of those returning Status
 * discard it and report only success or failure. Two do more than forward: EachPipelineNode drives
 * the aggregation itself to decode and batch records, and Create makes sure the document has an
 * "_id" before saving.
 */
#include "app/model/model.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "service/errors/response.h"

namespace app::model {

namespace {

namespace errors = service::errors;

// The failure with the call stack of this layer recorded beside it.
errors::Error Stacked(const errors::Error& err) { return errors::WithStack(err); }

// A success passes through untouched, value included. On failure the inner call picks the Error
// overload above, and the result is rebuilt around the stacked error.
template <class T>
Result<T> Stacked(Result<T> r) {
  if (!r) return errors::Fail(Stacked(r.error()));
  return r;
}

// The same for an outcome without a value; EachPipelineNode needs it for its final status.
Status Stacked(Status s) {
  if (!s) return errors::Fail(Stacked(s.error()));
  return s;
}

}  // namespace

Result<std::vector<mongodb::Document>> FindPipeline(const Context& ctx, const mongodb::Collection& collection,
                                                    const mongodb::Array& pipeLine) {
  return Stacked(mongodb::FindPipeline<mongodb::Document>(ctx, collection, pipeLine));
}

Result<std::vector<NodeMongo>> FindPipelineNode(const Context& ctx, const mongodb::Collection& collection,
                                                const mongodb::Array& pipeLine) {
  return Stacked(mongodb::FindPipeline<NodeMongo>(ctx, collection, pipeLine));
}

Result<std::vector<ModelMongo>> FindPipelineModel(const Context& ctx, const mongodb::Collection& collection,
                                                  const mongodb::Array& pipeLine) {
  return Stacked(mongodb::FindPipeline<ModelMongo>(ctx, collection, pipeLine));
}

Status EachPipelineNode(const Context& ctx, const mongodb::Collection& collection, const mongodb::Array& pipeLine,
                        std::size_t batch, const std::function<Status(std::vector<NodeMongo>&)>& each) {
  // Keeps the batch between 1 and 2147483647, so the cast to int32_t below cannot overflow: 0
  // becomes 1, and 5000000000 becomes 2147483647.
  batch = std::clamp<std::size_t>(batch, 1, std::numeric_limits<int32_t>::max());
  mongodb::AggregateOptions opts;
  opts.AllowDiskUse = true;
  opts.BatchSize = static_cast<int32_t>(batch);
  std::vector<NodeMongo> items;
  items.reserve(batch);
  auto st = mongodb::detail::Aggregate(ctx, collection, pipeLine, opts, [&](mongodb::Document&& doc) -> Status {
    // A record that fails to decode ends the callback with that error before anything is added, so
    // `items` holds only fully decoded records.
    STATUS_TRY(NodeMongo item, mongodb::detail::DecodeResult<NodeMongo>(std::move(doc)));
    items.push_back(std::move(item));
    if (items.size() < batch) return {};
    // With batch 100 and 250 results, `each` runs here after records 100 and 200. It gets a
    // mutable reference and may move records out; clearing afterwards gives the next batch an
    // empty vector whatever `each` left in it.
    STATUS_RETURN_IF_ERROR(each(items));
    items.clear();
    return {};
  });
  // Hands over the last, shorter batch, the remaining 50 of 250. The test of `st` comes first so
  // that nothing is delivered after a failure, and an aggregation without results never calls
  // `each`.
  if (st && !items.empty()) st = each(items);
  return Stacked(std::move(st));
}

Result<int64_t> FindCount(const Context& ctx, const mongodb::Collection& collection, const mongodb::Array& pipeLine) {
  return Stacked(mongodb::FindCount(ctx, collection, pipeLine));
}

Result<mongodb::Document> Get(const Context& ctx, const mongodb::Collection& collection, std::string_view id) {
  return Stacked(mongodb::FindByID<mongodb::Document>(ctx, collection, id));
}

// Takes the document by value because it may add a key to it. Only the presence of "_id" is
// tested, so an "_id" holding null counts as given and is left alone.
Status Create(const Context& ctx, const mongodb::Collection& collection, mongodb::Value doc) {
  if (auto* d = doc.Get<mongodb::Document>()) {
    if (!d->contains("_id")) d->emplace("_id", mongodb::ObjectID::New().Hex());
  } else if (auto* o = doc.Get<mongodb::OrderedDocument>()) {
    auto has_id = std::any_of(o->begin(), o->end(), [](const auto& kv) { return kv.first == "_id"; });
    // An ordered document has no lookup by key, hence the scan above. The new "_id" goes in front,
    // and the caller's fields keep their relative order behind it.
    if (!has_id) o->insert(o->begin(), {"_id", mongodb::Value(mongodb::ObjectID::New().Hex())});
  }
  auto r = mongodb::SaveOne(ctx, collection, std::move(doc));
  if (!r) return errors::Fail(Stacked(r.error()));
  return {};
}

Status Update(const Context& ctx, const mongodb::Collection& collection, std::string_view id,
              const mongodb::Value& doc) {
  auto r = mongodb::UpdateByID(ctx, collection, id, doc);
  if (!r) return errors::Fail(Stacked(r.error()));
  return {};
}

Status UpdateAll(const Context& ctx, const mongodb::Collection& collection, const mongodb::Value& doc) {
  auto r = mongodb::UpdateAll(ctx, collection, doc);
  if (!r) return errors::Fail(Stacked(r.error()));
  return {};
}

Status Replace(const Context& ctx, const mongodb::Collection& collection, std::string_view id,
               const mongodb::Value& doc) {
  // The filter compares "_id" with the string `id` as given; no conversion to an object id is made
  // here.
  auto r = mongodb::ReplaceOne(ctx, collection, mongodb::Value(mongodb::Document{{"_id", std::string(id)}}), doc);
  if (!r) return errors::Fail(Stacked(r.error()));
  return {};
}

Status Delete(const Context& ctx, const mongodb::Collection& collection, std::string_view id) {
  auto r = mongodb::DeleteByID(ctx, collection, id);
  if (!r) return errors::Fail(Stacked(r.error()));
  return {};
}

Status DeleteMany(const Context& ctx, const mongodb::Collection& collection, const mongodb::Value& condition) {
  auto r = mongodb::DeleteMany(ctx, collection, condition);
  if (!r) return errors::Fail(Stacked(r.error()));
  return {};
}

Status UpdateMany(const Context& ctx, const mongodb::Collection& collection, const mongodb::Value& condition,
                  const mongodb::Value& doc) {
  auto r = mongodb::UpdateMany(ctx, collection, condition, doc);
  if (!r) return errors::Fail(Stacked(r.error()));
  return {};
}

Result<mongodb::UpdateResult> UpdateManyWithResult(const Context& ctx, const mongodb::Collection& collection,
                                                   const mongodb::Value& condition, const mongodb::Value& doc) {
  // Unlike UpdateMany, keeps the helper's result, for callers that need more than success or
  // failure.
  return Stacked(mongodb::UpdateMany(ctx, collection, condition, doc));
}

Status UpdateManyWithOption(const Context& ctx, const mongodb::Collection& collection, const mongodb::Value& condition,
                            const mongodb::Value& doc, const UpdateOptions& options) {
  auto r = mongodb::UpdateManyWithOptions(ctx, collection, condition, doc, options);
  if (!r) return errors::Fail(Stacked(r.error()));
  return {};
}

Result<InsertManyResult> SaveManyWithoutConvert(const Context& ctx, const mongodb::Collection& collection,
                                                const mongodb::Array& models) {
  return Stacked(mongodb::InsertMany(ctx, collection, models));
}

}  // namespace app::model
