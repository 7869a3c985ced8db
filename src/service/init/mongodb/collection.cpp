/*
 * Runs reads and writes on one collection through libmongoc, turning Values into BSON on the way
 * in and replies or cursor documents into results on the way out. An operation encodes the
 * caller's documents first and only then borrows a pooled connection with Open, so a document that
 * cannot be encoded costs no connection. The connection goes back to the pool when the Handle
 * leaves its scope; cursors and bulk operations live on it, so they are declared after the Handle
 * and destroyed before it. Failed driver calls are reported through DriverError, which gives them
 * the context's code once that is done. The two bulk writers also hand back the counts reached
 * before they stopped.
 */
#include "service/init/mongodb/collection.h"

#include <algorithm>
#include <memory>

#include "service/errors/wrap.h"
#include "service/init/mongodb/bson_codec.h"
#include "service/init/mongodb/driver.h"
#include "service/util/formatx/formatx.h"

namespace service::init::mongodb {

namespace {

using std::chrono::milliseconds;
using util::formatx::Sprintf;

// Lets unique_ptr free the driver's handle on early returns too, such as those hidden in
// STATUS_TRY.
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const noexcept { mongoc_collection_destroy(c); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const noexcept { mongoc_cursor_destroy(c); }
};
struct BulkDeleter {
  void operator()(mongoc_bulk_operation_t* b) const noexcept { mongoc_bulk_operation_destroy(b); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;
using BulkPtr = std::unique_ptr<mongoc_bulk_operation_t, BulkDeleter>;

// A reply document that the driver fills (always initialised, even on failure).
struct Reply {
  bson_t doc;
  // bson_init uses the storage inside the struct and allocates nothing, so the driver may
  // initialise the document again without a leak, and the destructor works even when no call ever
  // filled it.
  Reply() { bson_init(&doc); }
  ~Reply() { bson_destroy(&doc); }
  // Not copyable: a bson_t may own a heap buffer, which two copies would both free.
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
};

// A pooled connection and the collection handle on it.
struct Handle {
  // Must stay the first member: members are destroyed in reverse order, so the collection handle
  // goes before the lease gives its client back to the pool, where another thread may take it.
  Lease lease;
  CollectionPtr coll;
};

// Waits in Acquire until a pooled client is free or the context is done. The handle is made anew
// for each operation.
Result<Handle> Open(const Context& ctx, const Collection& col) {
  if (!col.client) return errors::Fail("mongodb: collection without client");
  STATUS_TRY(auto lease, col.client->Driver().Acquire(ctx));
  CollectionPtr coll(mongoc_client_get_collection(lease.get(), col.Database.c_str(), col.Name.c_str()));
  return Handle{std::move(lease), std::move(coll)};
}

// The server-side time limit of a read: the requested one, shortened to the
// time the context has left (at least 1 ms: 0 would mean "no limit").
std::optional<int64_t> MaxTimeMS(const Context& ctx, std::optional<milliseconds> requested) {
  // Stays empty without a positive request and without a deadline; the callers then send no
  // maxTimeMS. A requested 5000 ms with 1200.3 ms left gives 1201, a requested 500 ms with the
  // same time left stays 500.
  std::optional<int64_t> ms;
  if (requested && requested->count() > 0) ms = requested->count();
  if (auto left = ctx.TimeLeft()) {
    // Rounded up, so that a fraction of a millisecond does not become 0; a deadline already past
    // gives 1.
    int64_t l = std::max<int64_t>(1, std::chrono::ceil<milliseconds>(*left).count());
    ms = ms ? std::min(*ms, l) : l;
  }
  return ms;
}

// Reads a count from a reply. A missing key, or a value that Decode refuses, counts as 0, so a
// caller cannot tell these from a real zero.
int64_t IntField(const Document& d, std::string_view key) {
  if (auto it = d.find(key); it != d.end()) return Decode<int64_t>(it->second).value_or(0);
  return 0;
}

// Reads the reply of a single update or replace. An error from here means that the reply could not
// be decoded; the write itself has already succeeded.
Result<UpdateResult> UpdateResultFrom(const bson_t* reply) {
  STATUS_TRY(Document d, DecodeDocument(reply));
  UpdateResult r;
  r.MatchedCount = IntField(d, "matchedCount");
  r.ModifiedCount = IntField(d, "modifiedCount");
  r.UpsertedCount = IntField(d, "upsertedCount");
  // The key is there only when an upsert inserted a document; otherwise UpsertedID keeps its
  // default.
  if (auto it = d.find("upsertedId"); it != d.end()) r.UpsertedID = it->second;
  return r;
}

// Tells an update with operators from plain fields. Only the top-level keys count, and one
// starting with "$" is enough; an empty document has none and so counts as plain fields.
bool IsUpdateDocument(const Value& item) {
  auto dollar = [](const std::string& k) { return k.starts_with('$'); };
  if (auto* d = item.Get<Document>()) {
    return std::any_of(d->begin(), d->end(), [&](const auto& kv) { return dollar(kv.first); });
  }
  if (auto* d = item.Get<OrderedDocument>()) {
    return std::any_of(d->begin(), d->end(), [&](const auto& kv) { return dollar(kv.first); });
  }
  return false;
}

// Lets callers pass plain fields: {"name": "a"} becomes {"$set": {"name": "a"}}, while {"$inc":
// {"n": 1}} goes out unchanged. A document that mixes operators and plain fields is not wrapped
// either.
Value SetUpdate(const Value& item) {
  if (IsUpdateDocument(item)) return item;
  return Value(Document{{"$set", item}});
}

// Whether a write stops at the first document that matches or takes all of them.
enum class Many { kOne, kMany };

// The common path of the simple updates. It sends `update` as given, so callers wrap plain fields
// in "$set" beforehand. No options are passed, hence no upsert: a filter that matches nothing
// succeeds with a MatchedCount of 0.
Result<UpdateResult> Update(const Context& ctx, const Collection& col, const Value& filter, const Value& update,
                            Many many) {
  STATUS_TRY(BSONPtr f, EncodeDocument(filter));
  STATUS_TRY(BSONPtr u, EncodeDocument(update));
  STATUS_TRY(Handle h, Open(ctx, col));
  Reply reply;
  bson_error_t err{};
  bool ok = many == Many::kMany
                ? mongoc_collection_update_many(h.coll.get(), f.get(), u.get(), nullptr, &reply.doc, &err)
                : mongoc_collection_update_one(h.coll.get(), f.get(), u.get(), nullptr, &reply.doc, &err);
  if (!ok) return errors::Fail(DriverError(ctx, err));
  return UpdateResultFrom(&reply.doc);
}

// The common path of the deletes. A filter that matches nothing is a success with a count of 0,
// and an empty filter with kMany empties the collection.
Result<DeleteResult> Delete(const Context& ctx, const Collection& col, const Value& filter, Many many) {
  STATUS_TRY(BSONPtr f, EncodeDocument(filter));
  STATUS_TRY(Handle h, Open(ctx, col));
  Reply reply;
  bson_error_t err{};
  bool ok = many == Many::kMany ? mongoc_collection_delete_many(h.coll.get(), f.get(), nullptr, &reply.doc, &err)
                                : mongoc_collection_delete_one(h.coll.get(), f.get(), nullptr, &reply.doc, &err);
  if (!ok) return errors::Fail(DriverError(ctx, err));
  STATUS_TRY(Document d, DecodeDocument(&reply.doc));
  return DeleteResult{IntField(d, "deletedCount")};
}

// mongoc_cursor_next returns false both at the end of the results and on a failure, and only this
// check tells them apart. Call it after the loop, or a broken read would look like a short or
// empty result.
Status CursorError(const Context& ctx, mongoc_cursor_t* cursor) {
  bson_error_t err{};
  if (mongoc_cursor_error(cursor, &err)) return errors::Fail(DriverError(ctx, err));
  return {};
}

}  // namespace

// --- QueryCount ---------------------------------------------------------------

Result<QueryCount> FromBSON(const Document& doc, std::type_identity<QueryCount>) {
  STATUS_TRY(auto count, DecodeField<std::optional<int64_t>>(doc, "count"));
  return QueryCount{count};
}

// An absent count is written as null, so it stays distinct from a count of 0.
util::json::Ordered ToJSON(const QueryCount& q) {
  util::json::Ordered o = util::json::Ordered::object();
  o["count"] = q.Count ? util::json::Ordered(*q.Count) : util::json::Ordered(nullptr);
  return o;
}

// --- Reads ----------------------------------------------------------------------

Status detail::Aggregate(const Context& ctx, const Collection& col, const Array& pipeline, const AggregateOptions& opts,
                         const std::function<Status(Document&&)>& each) {
  STATUS_TRY(BSONPtr stages, EncodeArray(pipeline));
  // Options left unset are not sent at all, which leaves the server's own defaults in force.
  OrderedDocument o;
  if (opts.AllowDiskUse) o.emplace_back("allowDiskUse", *opts.AllowDiskUse);
  if (opts.BatchSize) o.emplace_back("batchSize", *opts.BatchSize);
  if (auto ms = MaxTimeMS(ctx, opts.MaxTime)) o.emplace_back("maxTimeMS", *ms);
  if (!opts.Hint.IsNull()) o.emplace_back("hint", opts.Hint);
  if (!opts.Collation.IsNull()) o.emplace_back("collation", opts.Collation);
  STATUS_TRY(BSONPtr options, EncodeDocument(Value(std::move(o))));

  STATUS_TRY(Handle h, Open(ctx, col));
  CursorPtr cursor(mongoc_collection_aggregate(h.coll.get(), MONGOC_QUERY_NONE, stages.get(), options.get(), nullptr));
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    // The cursor owns `doc` and may reuse it at the next step, so it is decoded into a Document of
    // our own before `each` takes it over. An error from `each` ends the read at once and is
    // returned as it is.
    STATUS_TRY(Document d, DecodeDocument(doc));
    STATUS_RETURN_IF_ERROR(each(std::move(d)));
  }
  return CursorError(ctx, cursor.get());
}

Result<Document> detail::FindOneByID(const Context& ctx, const Collection& col, std::string_view id) {
  // The id is matched as a string: a document whose "_id" is an object id is not found, even when
  // its hex text is the same.
  STATUS_TRY(BSONPtr filter, EncodeDocument(Value(Document{{"_id", std::string(id)}})));
  // singleBatch makes the server close its cursor with the first reply, so none is left open after
  // the one document.
  OrderedDocument o{{"limit", int64_t{1}}, {"singleBatch", true}};
  if (auto ms = MaxTimeMS(ctx, std::nullopt)) o.emplace_back("maxTimeMS", *ms);
  STATUS_TRY(BSONPtr options, EncodeDocument(Value(std::move(o))));

  STATUS_TRY(Handle h, Open(ctx, col));
  CursorPtr cursor(mongoc_collection_find_with_opts(h.coll.get(), filter.get(), options.get(), nullptr));
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor.get(), &doc)) return DecodeDocument(doc);
  // Must come before the not-found answer: a time-out or a lost connection also yields no
  // document.
  STATUS_RETURN_IF_ERROR(CursorError(ctx, cursor.get()));
  return errors::Fail(kNoDocuments, errors::Code::kNotFound);
}

Result<int64_t> FindCount(const Context& ctx, const Collection& col, const Array& pipeLine,
                          const AggregateOptions& opts) {
  // Without stages the count comes from the collection's metadata instead of a scan. It is fast
  // but an estimate, and of `opts` only MaxTime is used here.
  if (pipeLine.empty()) {
    OrderedDocument o;
    if (auto ms = MaxTimeMS(ctx, opts.MaxTime)) o.emplace_back("maxTimeMS", *ms);
    STATUS_TRY(BSONPtr options, EncodeDocument(Value(std::move(o))));
    STATUS_TRY(Handle h, Open(ctx, col));
    Reply reply;
    bson_error_t err{};
    int64_t n = mongoc_collection_estimated_document_count(h.coll.get(), options.get(), nullptr, &reply.doc, &err);
    // The driver signals failure with -1; an empty or absent collection gives 0.
    if (n < 0) return errors::Fail(DriverError(ctx, err));
    return n;
  }
  Array stages = pipeLine;
  // The name given to "$count" must be the key that FromBSON reads for QueryCount. The stage goes
  // last and replaces the results by a single {"count": n}.
  stages.emplace_back(Document{{"$count", "count"}});
  std::optional<int64_t> count;
  STATUS_RETURN_IF_ERROR(detail::Aggregate(ctx, col, stages, opts, [&](Document&& doc) -> Status {
    if (count) return {};
    STATUS_TRY(QueryCount q, detail::DecodeResult<QueryCount>(std::move(doc)));
    count = q.Count;
    return {};
  }));
  // "$count" yields no document at all when nothing reaches it, so an absent count means 0.
  return count.value_or(0);
}

// --- Writes ---------------------------------------------------------------------

Result<InsertOneResult> SaveOne(const Context& ctx, const Collection& col, Value item) {
  Value doc = ConvertKeyID(std::move(item));
  InsertOneResult r;
  if (auto* d = doc.Get<Document>()) {
    // The id is made here and not left to the driver, so that InsertedID can name it. An "_id" the
    // caller supplied is kept.
    if (!d->contains("_id")) d->emplace("_id", ObjectID::New());
    r.InsertedID = d->at("_id");
  } else if (auto* o = doc.Get<OrderedDocument>()) {
    auto it = std::find_if(o->begin(), o->end(), [](const auto& kv) { return kv.first == "_id"; });
    // Goes in front because an OrderedDocument is written in its own order, and "_id"
    // conventionally leads.
    if (it == o->end()) it = o->insert(o->begin(), {"_id", Value(ObjectID::New())});
    r.InsertedID = it->second;
  }
  STATUS_TRY(BSONPtr b, EncodeDocument(doc));
  STATUS_TRY(Handle h, Open(ctx, col));
  Reply reply;
  bson_error_t err{};
  if (!mongoc_collection_insert_one(h.coll.get(), b.get(), nullptr, &reply.doc, &err)) {
    return errors::Fail(DriverError(ctx, err));
  }
  return r;
}

Result<UpdateResult> UpdateMany(const Context& ctx, const Collection& col, const Value& conditions, const Value& item) {
  // Only null is refused. An empty Document passes as conditions and matches every document of the
  // collection.
  if (conditions.IsNull() || item.IsNull()) return errors::Fail(kConditionsOrItemEmpty);
  return Update(ctx, col, conditions, SetUpdate(item), Many::kMany);
}

Result<UpdateResult> UpdateByID(const Context& ctx, const Collection& col, std::string_view id, const Value& item) {
  if (id.empty() || item.IsNull()) return errors::Fail(kIDOrItemEmpty);
  return Update(ctx, col, Value(Document{{"_id", std::string(id)}}), SetUpdate(item), Many::kOne);
}

Result<DeleteResult> DeleteByID(const Context& ctx, const Collection& col, std::string_view id) {
  return Delete(ctx, col, Value(Document{{"_id", std::string(id)}}), Many::kOne);
}

Result<DeleteResult> DeleteMany(const Context& ctx, const Collection& col, const Value& filter) {
  return Delete(ctx, col, filter, Many::kMany);
}

Result<UpdateResult> UpdateAll(const Context& ctx, const Collection& col, const Value& item) {
  // Wraps without looking for operators, unlike SetUpdate, so `item` must hold plain fields:
  // {"$inc": {"n": 1}} would end up inside "$set".
  return Update(ctx, col, Value(Document{}), Value(Document{{"$set", item}}), Many::kMany);
}

Result<UpdateResult> UpdateManyWithOptions(const Context& ctx, const Collection& col, const Value& filter,
                                           const Value& update, const UpdateOptions& opts) {
  OrderedDocument o;
  if (opts.Upsert) o.emplace_back("upsert", *opts.Upsert);
  if (opts.BypassDocumentValidation) o.emplace_back("bypassDocumentValidation", *opts.BypassDocumentValidation);
  if (!opts.ArrayFilters.IsNull()) o.emplace_back("arrayFilters", opts.ArrayFilters);
  if (!opts.Collation.IsNull()) o.emplace_back("collation", opts.Collation);
  if (!opts.Hint.IsNull()) o.emplace_back("hint", opts.Hint);
  STATUS_TRY(BSONPtr options, EncodeDocument(Value(std::move(o))));
  STATUS_TRY(BSONPtr f, EncodeDocument(filter));
  // An Array is an update pipeline and is encoded as a BSON array. Nothing is wrapped in "$set"
  // here: the caller writes the operators.
  STATUS_TRY(BSONPtr u, update.Is<Array>() ? EncodeArray(*update.Get<Array>()) : EncodeDocument(update));
  STATUS_TRY(Handle h, Open(ctx, col));
  Reply reply;
  bson_error_t err{};
  if (!mongoc_collection_update_many(h.coll.get(), f.get(), u.get(), options.get(), &reply.doc, &err)) {
    return errors::Fail(DriverError(ctx, err));
  }
  return UpdateResultFrom(&reply.doc);
}

// Swaps the whole first match for `replacement`, keeping its "_id"; fields that the replacement
// lacks are gone afterwards. Without a match nothing is inserted.
Result<UpdateResult> ReplaceOne(const Context& ctx, const Collection& col, const Value& filter,
                                const Value& replacement) {
  STATUS_TRY(BSONPtr f, EncodeDocument(filter));
  STATUS_TRY(BSONPtr r, EncodeDocument(replacement));
  STATUS_TRY(Handle h, Open(ctx, col));
  Reply reply;
  bson_error_t err{};
  if (!mongoc_collection_replace_one(h.coll.get(), f.get(), r.get(), nullptr, &reply.doc, &err)) {
    return errors::Fail(DriverError(ctx, err));
  }
  return UpdateResultFrom(&reply.doc);
}

Result<InsertManyResult> InsertMany(const Context& ctx, const Collection& col, const Array& docs) {
  if (docs.empty()) return errors::Fail("must provide at least one element in input slice");
  InsertManyResult r;
  std::vector<BSONPtr> encoded;
  encoded.reserve(docs.size());
  for (const auto& item : docs) {
    // A copy, since an "_id" may be added and the caller's array is const. Items do not pass
    // through ConvertKeyID as they do in SaveOne.
    Value doc = item;
    // The driver gives a document without "_id" an object id; doing it here
    // lets the result name it.
    if (auto* d = doc.Get<Document>()) {
      if (!d->contains("_id")) d->emplace("_id", ObjectID::New());
      r.InsertedIDs.push_back(d->at("_id"));
    } else if (auto* o = doc.Get<OrderedDocument>()) {
      auto it = std::find_if(o->begin(), o->end(), [](const auto& kv) { return kv.first == "_id"; });
      if (it == o->end()) it = o->insert(o->begin(), {"_id", Value(ObjectID::New())});
      r.InsertedIDs.push_back(it->second);
    }
    // The first item that fails to encode ends the call with nothing sent.
    STATUS_TRY(BSONPtr b, EncodeDocument(doc));
    encoded.push_back(std::move(b));
  }
  // bson_t carries an alignment attribute that a pointer to it does not need;
  // the driver wants a plain array of pointers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
  std::vector<const bson_t*> ptrs;
#pragma GCC diagnostic pop
  ptrs.reserve(encoded.size());
  // Borrowed pointers: `encoded` must stay alive and unchanged until the insert returns.
  for (const auto& b : encoded) ptrs.push_back(b.get());
  STATUS_TRY(Handle h, Open(ctx, col));
  Reply reply;
  bson_error_t err{};
  // Inserts are ordered by default, so on failure the documents before the refused one may already
  // be stored; the error does not say how many.
  if (!mongoc_collection_insert_many(h.coll.get(), ptrs.data(), ptrs.size(), nullptr, &reply.doc, &err)) {
    return errors::Fail(DriverError(ctx, err));
  }
  return r;
}

// --- Bulk write -------------------------------------------------------------------

namespace {

// Adds one command's reply to the counts; returns false when the command
// stopped at a refused operation (`failed` set, its index in the whole list).
template <class Counts>
bool AddReply(Counts& done, std::optional<WriteError>& failed, const bson_t* reply, std::size_t offset) {
  auto d = DecodeDocument(reply);
  // An unreadable reply adds nothing and is no refusal; the caller still learns of a failure from
  // the result of the execution.
  if (!d) return true;
  done.MatchedCount += IntField(*d, "nMatched");
  done.ModifiedCount += IntField(*d, "nModified");
  // Compiled only for count types that have the field, so both bulk writers can share this
  // function.
  if constexpr (requires { done.UpsertedCount; }) done.UpsertedCount += IntField(*d, "nUpserted");
  const Value* errs = d->contains("writeErrors") ? &d->at("writeErrors") : nullptr;
  if (errs == nullptr || !errs->Is<Array>() || errs->Get<Array>()->empty()) return true;
  if (auto* first = errs->Get<Array>()->front().Get<Document>()) {
    WriteError we;
    // The server counts within one command. With commands of 40, index 3 in the third one (offset
    // 80) is operation 83 of the whole list. A negative index is taken as 0.
    we.Index = offset + static_cast<std::size_t>(std::max<int64_t>(0, IntField(*first, "index")));
    we.Code = static_cast<int32_t>(IntField(*first, "code"));
    if (auto it = first->find("errmsg"); it != first->end()) we.Message = Decode<std::string>(it->second).value_or("");
    failed = std::move(we);
  }
  return false;
}

// A write that stopped: `err`, with what was done before it.
template <class Counts>
std::unexpected<Shortfall<Counts>> Stopped(errors::Error err, const Counts& done,
                                           std::optional<WriteError> failed = std::nullopt) {
  return std::unexpected(Shortfall<Counts>{std::move(err), done, std::move(failed)});
}

}  // namespace

BulkWriteResult BulkWrite(const Context& ctx, const Collection& col, const std::vector<UpdateOneModel>& ops) {
  BulkWriteCounts done;
  // An operation refused before anything is sent; `cause` is the encoder's
  // error when it refused, and keeps its code.
  auto refuse = [&](std::size_t index, const errors::Error& cause) {
    // Code 0 marks a refusal made on this side, as no server code exists. `done` is still all
    // zeros whenever this runs.
    return Stopped(errors::Wrapf(cause, "operation %d: %s", index, cause), done, WriteError{index, 0, cause.Text()});
  };
  if (ops.empty()) return Stopped(errors::Error("bulk write without operations"), done);
  if (!col.client) return Stopped(errors::Error("mongodb: collection without client"), done);
  std::vector<std::pair<BSONPtr, BSONPtr>> encoded;
  encoded.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    auto f = EncodeDocument(ops[i].Filter);
    if (!f) return refuse(i, f.error());
    auto u = ops[i].Update.Is<Array>() ? EncodeArray(*ops[i].Update.Get<Array>()) : EncodeDocument(ops[i].Update);
    if (!u) return refuse(i, u.error());
    encoded.emplace_back(std::move(*f), std::move(*u));
  }

  auto h = Open(ctx, col);
  if (!h) return Stopped(std::move(h).error(), done);
  // The commands, each of at most BulkBatchSize operations, all built (and so
  // checked by the driver) before the first is sent: an operation the driver
  // refuses stops the write with nothing sent.
  const std::size_t batch = std::max<std::size_t>(1, col.client->BulkBatchSize());
  // Ordered, so the server stops at the first refused operation and the ones after it in the list
  // are not tried.
  BSONPtr opts(BCON_NEW("ordered", BCON_BOOL(true)));
  BSONPtr upsert(BCON_NEW("upsert", BCON_BOOL(true)));
  BSONPtr no_upsert(BCON_NEW("upsert", BCON_BOOL(false)));
  std::vector<BulkPtr> commands;
  // Rounds up: 95 operations in batches of 40 make (95 + 39) / 40 = 3 commands, of 40, 40 and 15.
  // The batch is at least 1, which keeps this division and the remainder below defined.
  commands.reserve((ops.size() + batch - 1) / batch);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i % batch == 0) {
      commands.emplace_back(mongoc_collection_create_bulk_operation_with_opts(h->coll.get(), opts.get()));
    }
    bson_error_t err{};
    if (!mongoc_bulk_operation_update_one_with_opts(commands.back().get(), encoded[i].first.get(),
                                                    encoded[i].second.get(),
                                                    ops[i].Upsert ? upsert.get() : no_upsert.get(), &err)) {
      return refuse(i, errors::Error(err.message));
    }
  }

  // In order; the first refused operation or failed command ends the write.
  for (std::size_t k = 0; k < commands.size(); ++k) {
    // Checked before each command, so a cancelled context stops the write between two of them and
    // `done` keeps the counts of those already executed.
    if (auto cut = ctx.Err()) return Stopped(std::move(*cut), done);
    Reply reply;
    bson_error_t err{};
    std::optional<WriteError> failed;
    uint32_t server = mongoc_bulk_operation_execute(commands[k].get(), &reply.doc, &err);
    // Read before the result is tested: a command that failed halfway still reports what it did,
    // and those counts belong in `done`.
    bool complete = AddReply(done, failed, &reply.doc, k * batch);
    // 0 means failure, for a refused operation as well as a lost connection; `failed` is set when
    // the reply named a refused operation.
    if (server == 0) return Stopped(DriverError(ctx, err), done, std::move(failed));
    if (!complete) {
      // defensive: a write error always fails the execution
      errors::Error refused(failed->Message);
      return Stopped(std::move(refused), done, std::move(failed));
    }
  }
  return done;
}

UpdateByIDsResult UpdateManyByIDs(const Context& ctx, const Collection& col, std::span<const std::string> ids,
                                  const Value& update, const Value* unless) {
  UpdateByIDsCounts done;
  if (ids.empty()) return Stopped(errors::Error("update without ids"), done);
  if (!col.client) return Stopped(errors::Error("mongodb: collection without client"), done);
  auto u = update.Is<Array>() ? EncodeArray(*update.Get<Array>()) : EncodeDocument(update);
  // The update is shared by all ids, so its refusal is reported at index 0.
  if (!u) return Stopped(u.error(), done, WriteError{0, 0, u.error().Text()});
  BSONPtr also;
  // The elements of `unless` are added to the filter as they stand, so they must describe the
  // documents that may be updated, not the ones to skip.
  if (unless) {
    auto encoded = EncodeDocument(*unless);
    if (!encoded) return Stopped(encoded.error(), done, WriteError{0, 0, encoded.error().Text()});
    also = std::move(*encoded);
  }
  auto h = Open(ctx, col);
  if (!h) return Stopped(std::move(h).error(), done);
  // At least 1: a step of 0 would keep the loop below from ever advancing.
  const std::size_t most = std::max<std::size_t>(1, col.client->MaxIDsPerUpdate());
  BSONPtr opts(BCON_NEW("ordered", BCON_BOOL(true)));
  BSONPtr no_upsert(BCON_NEW("upsert", BCON_BOOL(false)));
  // With 6000 ids and a limit of 2500 the slices are [0, 2500), [2500, 5000) and [5000, 6000). An
  // id repeated within one slice is updated once, but one repeated in two slices is updated by
  // both commands.
  for (std::size_t first = 0; first < ids.size(); first += most) {
    if (auto cut = ctx.Err()) return Stopped(std::move(*cut), done);
    const std::size_t end = std::min(ids.size(), first + most);
    // {"_id": {"$in": [ids...]}}, built straight into BSON: the lists are
    // long and rebuilt every tick.
    BSONPtr filter(bson_new());
    // Both write into the buffer of `filter`. The inner one must be ended before the outer one,
    // and a parent must not be appended to while its child is open.
    bson_t id_doc, in_list;
    bson_append_document_begin(filter.get(), "_id", 3, &id_doc);
    bson_append_array_begin(&id_doc, "$in", 3, &in_list);
    char key_buf[16];
    for (std::size_t i = first; i < end; ++i) {
      const char* key = nullptr;
      // Array keys restart at "0" in each command. `key` may point to a static string of libbson
      // instead of `key_buf`, so use `key`; 16 bytes hold the longest uint32 of 10 digits with its
      // NUL.
      const std::size_t key_len =
          bson_uint32_to_string(static_cast<uint32_t>(i - first), &key, key_buf, sizeof key_buf);
      bson_append_utf8(&in_list, key, static_cast<int>(key_len), ids[i].data(), static_cast<int>(ids[i].size()));
    }
    bson_append_array_end(&id_doc, &in_list);
    bson_append_document_end(filter.get(), &id_doc);
    // Puts the extra conditions beside "_id" at the top level, where the server requires all of
    // them to hold. It fails when the result would exceed what a bson_t can hold.
    if (also && !bson_concat(filter.get(), also.get())) {
      return Stopped(errors::Error("mongodb: filter too large"), done, WriteError{first, 0, "filter too large"});
    }

    // One update-many statement per command: a bulk of one operation, so a
    // refusal comes back as a write error, told apart from a failed
    // transport.
    BulkPtr command(mongoc_collection_create_bulk_operation_with_opts(h->coll.get(), opts.get()));
    bson_error_t err{};
    if (!mongoc_bulk_operation_update_many_with_opts(command.get(), filter.get(), u->get(), no_upsert.get(), &err)) {
      return Stopped(errors::Error(err.message), done, WriteError{first, 0, err.message});
    }
    Reply reply;
    const uint32_t server = mongoc_bulk_operation_execute(command.get(), &reply.doc, &err);
    std::optional<WriteError> failed;
    const bool complete = AddReply(done, failed, &reply.doc, first);
    // Tested before `server`, because a refused statement also makes the execution return 0. In
    // the other order the refusal would pass for a failed transport and lose its WriteError.
    if (!complete) {
      failed->Index = first;  // the statement's index says nothing about which id
      errors::Error refused(failed->Message);
      return Stopped(std::move(refused), done, std::move(failed));
    }
    // No WriteError here: the command failed without a refusal in its reply, so the server may or
    // may not have applied it.
    if (server == 0) return Stopped(DriverError(ctx, err), done);
    // Counts the ids whose command has completed, whether or not they matched a document. After a
    // stop, ids[Written] is the first one not confirmed; part of its slice may already be updated.
    done.Written = end;
  }
  return done;
}

}  // namespace service::init::mongodb
