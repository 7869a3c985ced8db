#include "app/model/model.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "service/errors/response.h"
#include "service/init/mongodb/bson_codec.h"

namespace app::model {

namespace {

namespace errors = service::errors;

// The failure with the call stack of this layer recorded beside it.
errors::Error Stacked(const errors::Error& err) { return errors::WithStack(err); }

template <class T>
Result<T> Stacked(Result<T> r) {
  if (!r) return errors::Fail(Stacked(r.error()));
  return r;
}

Status Stacked(Status s) {
  if (!s) return errors::Fail(Stacked(s.error()));
  return s;
}

// --- Driver access for the operations the collection helpers do not offer ---

struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const noexcept { mongoc_collection_destroy(c); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;

struct Reply {
  bson_t doc;
  Reply() { bson_init(&doc); }
  ~Reply() { bson_destroy(&doc); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
};

struct Handle {
  mongodb::Client::Lease lease;
  CollectionPtr coll;
};

Result<Handle> Open(const Context& ctx, const mongodb::Collection& col) {
  if (!col.client) return errors::Fail("mongodb: collection without client");
  STATUS_TRY(auto lease, col.client->Acquire(ctx));
  CollectionPtr coll(mongoc_client_get_collection(lease.get(), col.Database.c_str(), col.Name.c_str()));
  return Handle{std::move(lease), std::move(coll)};
}

Result<mongodb::BSONPtr> EncodeUpdate(const mongodb::Value& doc) {
  if (const auto* stages = doc.Get<mongodb::Array>()) return mongodb::EncodeArray(*stages);
  return mongodb::EncodeDocument(doc);
}

Result<mongodb::UpdateResult> UpdateManyRaw(const Context& ctx, const mongodb::Collection& col,
                                            const mongodb::Value& condition, const mongodb::Value& doc,
                                            const UpdateOptions& options) {
  mongodb::OrderedDocument o;
  if (options.Upsert) o.emplace_back("upsert", *options.Upsert);
  if (options.BypassDocumentValidation) o.emplace_back("bypassDocumentValidation", *options.BypassDocumentValidation);
  if (!options.ArrayFilters.IsNull()) o.emplace_back("arrayFilters", options.ArrayFilters);
  if (!options.Collation.IsNull()) o.emplace_back("collation", options.Collation);
  if (!options.Hint.IsNull()) o.emplace_back("hint", options.Hint);
  STATUS_TRY(mongodb::BSONPtr opts, mongodb::EncodeDocument(mongodb::Value(std::move(o))));
  STATUS_TRY(mongodb::BSONPtr filter, mongodb::EncodeDocument(condition));
  STATUS_TRY(mongodb::BSONPtr update, EncodeUpdate(doc));
  STATUS_TRY(Handle h, Open(ctx, col));
  Reply reply;
  bson_error_t err{};
  if (!mongoc_collection_update_many(h.coll.get(), filter.get(), update.get(), opts.get(), &reply.doc, &err)) {
    return errors::Fail(mongodb::DriverError(ctx, err));
  }
  STATUS_TRY(mongodb::Document d, mongodb::DecodeDocument(&reply.doc));
  mongodb::UpdateResult r;
  auto count = [&](const char* key) {
    int64_t v = 0;
    if (auto it = d.find(key); it != d.end()) (void)mongodb::Decode(it->second, v);
    return v;
  };
  r.MatchedCount = count("matchedCount");
  r.ModifiedCount = count("modifiedCount");
  r.UpsertedCount = count("upsertedCount");
  if (auto it = d.find("upsertedId"); it != d.end()) r.UpsertedID = it->second;
  return r;
}

Status ReplaceRaw(const Context& ctx, const mongodb::Collection& col, std::string_view id,
                  const mongodb::Value& doc) {
  STATUS_TRY(mongodb::BSONPtr filter,
             mongodb::EncodeDocument(mongodb::Value(mongodb::Document{{"_id", std::string(id)}})));
  STATUS_TRY(mongodb::BSONPtr replacement, mongodb::EncodeDocument(doc));
  STATUS_TRY(Handle h, Open(ctx, col));
  Reply reply;
  bson_error_t err{};
  if (!mongoc_collection_replace_one(h.coll.get(), filter.get(), replacement.get(), nullptr, &reply.doc, &err)) {
    return errors::Fail(mongodb::DriverError(ctx, err));
  }
  return {};
}

Result<InsertManyResult> InsertManyRaw(const Context& ctx, const mongodb::Collection& col,
                                       const mongodb::Array& models) {
  if (models.empty()) return errors::Fail("must provide at least one element in input slice");
  InsertManyResult r;
  std::vector<mongodb::BSONPtr> encoded;
  encoded.reserve(models.size());
  for (const auto& model : models) {
    mongodb::Value doc = model;
    // The driver gives a document without "_id" an object id; doing it here
    // lets the result name it.
    if (auto* d = doc.Get<mongodb::Document>()) {
      if (!d->contains("_id")) d->emplace("_id", mongodb::ObjectID::New());
      r.InsertedIDs.push_back(d->at("_id"));
    } else if (auto* o = doc.Get<mongodb::OrderedDocument>()) {
      auto it = std::find_if(o->begin(), o->end(), [](const auto& kv) { return kv.first == "_id"; });
      if (it == o->end()) it = o->insert(o->begin(), {"_id", mongodb::Value(mongodb::ObjectID::New())});
      r.InsertedIDs.push_back(it->second);
    }
    STATUS_TRY(mongodb::BSONPtr b, mongodb::EncodeDocument(doc));
    encoded.push_back(std::move(b));
  }
  // bson_t carries an alignment attribute that a pointer to it does not need;
  // the driver wants a plain array of pointers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
  std::vector<const bson_t*> docs;
#pragma GCC diagnostic pop
  docs.reserve(encoded.size());
  for (const auto& b : encoded) docs.push_back(b.get());
  STATUS_TRY(Handle h, Open(ctx, col));
  Reply reply;
  bson_error_t err{};
  if (!mongoc_collection_insert_many(h.coll.get(), docs.data(), docs.size(), nullptr, &reply.doc, &err)) {
    return errors::Fail(mongodb::DriverError(ctx, err));
  }
  return r;
}

template <class T>
Result<int64_t> FindInto(const Context& ctx, const mongodb::Collection& collection, std::vector<T>& result,
                         const mongodb::Array& pipeLine) {
  std::vector<T> out;
  STATUS_RETURN_IF_ERROR(Stacked(mongodb::FindPipeline(ctx, collection, out, pipeLine)));
  result = std::move(out);
  return static_cast<int64_t>(result.size());
}

}  // namespace

Result<int64_t> FindPipeline(const Context& ctx, const mongodb::Collection& collection,
                             std::vector<mongodb::Document>& result, const mongodb::Array& pipeLine) {
  return FindInto(ctx, collection, result, pipeLine);
}

Result<int64_t> FindPipelineNode(const Context& ctx, const mongodb::Collection& collection,
                                 std::vector<NodeMongo>& result, const mongodb::Array& pipeLine) {
  return FindInto(ctx, collection, result, pipeLine);
}

Result<int64_t> FindPipelineModel(const Context& ctx, const mongodb::Collection& collection,
                                  std::vector<ModelMongo>& result, const mongodb::Array& pipeLine) {
  return FindInto(ctx, collection, result, pipeLine);
}

Result<int64_t> FindCount(const Context& ctx, const mongodb::Collection& collection, const mongodb::Array& pipeLine) {
  return Stacked(mongodb::FindCount(ctx, collection, pipeLine));
}

Status Get(const Context& ctx, const mongodb::Collection& collection, std::string_view id,
           mongodb::Document& result) {
  return Stacked(mongodb::FindByID(ctx, collection, result, id));
}

Status Create(const Context& ctx, const mongodb::Collection& collection, mongodb::Value doc) {
  if (auto* d = doc.Get<mongodb::Document>()) {
    if (!d->contains("_id")) d->emplace("_id", mongodb::ObjectID::New().Hex());
  } else if (auto* o = doc.Get<mongodb::OrderedDocument>()) {
    auto has_id = std::any_of(o->begin(), o->end(), [](const auto& kv) { return kv.first == "_id"; });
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
  return Stacked(ReplaceRaw(ctx, collection, id, doc));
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
  return Stacked(mongodb::UpdateMany(ctx, collection, condition, doc));
}

Status UpdateManyWithOption(const Context& ctx, const mongodb::Collection& collection,
                            const mongodb::Value& condition, const mongodb::Value& doc,
                            const UpdateOptions& options) {
  auto r = UpdateManyRaw(ctx, collection, condition, doc, options);
  if (!r) return errors::Fail(Stacked(r.error()));
  return {};
}

Result<InsertManyResult> SaveManyWithoutConvert(const Context& ctx, const mongodb::Collection& collection,
                                                const mongodb::Array& models) {
  return Stacked(InsertManyRaw(ctx, collection, models));
}

}  // namespace app::model
