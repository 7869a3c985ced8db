// Collection operations on top of the client (client.h).
//
// Every operation takes the caller's Context first (see client.h for how it
// bounds the call) and a Collection handle:
//   auto col = client->Database(project).Collection("node");
// Driver and server failures come back unchanged (the driver's text);
// only UpdateMany and UpdateByID check their arguments themselves.
//
// Reads decode into generic documents (Document, or Value holding one) or
// into typed records (value.h: a record provides FromBSON). Generic
// documents come back with every "_id" renamed "id" (ConvertKeyUnderlineID);
// records map "_id" through their own FromBSON.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "service/init/mongodb/client.h"
#include "service/init/mongodb/convert.h"
#include "service/init/mongodb/value.h"
#include "service/util/json/json.h"

namespace service::init::mongodb {

// Options of an aggregation (FindCount); unset fields are not sent.
struct AggregateOptions {
  std::optional<bool> AllowDiskUse;
  std::optional<int32_t> BatchSize;
  // Server-side limit; the context's deadline shortens it.
  std::optional<std::chrono::milliseconds> MaxTime;
  Value Hint;       // index name or key document; null: none
  Value Collation;  // collation document; null: none
};

struct InsertOneResult {
  Value InsertedID;
};

struct InsertManyResult {
  // The "_id" of each inserted document, in input order (given or generated).
  std::vector<Value> InsertedIDs;
};

// Options of UpdateManyWithOptions; unset fields are not sent.
struct UpdateOptions {
  std::optional<bool> Upsert;
  std::optional<bool> BypassDocumentValidation;
  Value ArrayFilters;  // an Array of filter documents; null: none
  Value Collation;     // collation document; null: none
  Value Hint;          // index name or key document; null: none
};

struct UpdateResult {
  int64_t MatchedCount = 0;
  int64_t ModifiedCount = 0;
  int64_t UpsertedCount = 0;
  Value UpsertedID;  // null unless a document was inserted
};

struct DeleteResult {
  int64_t DeletedCount = 0;
};

// The result document of a {"$count": "count"} stage.
struct QueryCount {
  std::optional<int64_t> Count;  // BSON and JSON key "count"
};
Result<QueryCount> FromBSON(const Document& doc, std::type_identity<QueryCount>);
util::json::Ordered ToJSON(const QueryCount& q);

// The error texts of the argument checks.
inline constexpr const char* kConditionsOrItemEmpty = "条件或更新值为空";
inline constexpr const char* kIDOrItemEmpty = "id或更新值为空";
// The text of FindByID when no document has the id (Code::kNotFound).
inline constexpr const char* kNoDocuments = "no documents in result";

namespace detail {
// Runs the aggregation and hands each decoded result document to `each`;
// stops at the first error (of the driver, the decoding or `each`).
Status Aggregate(const Context& ctx, const Collection& col, const Array& pipeline, const AggregateOptions& opts,
                 const std::function<Status(Document&&)>& each);
// Finds the document whose "_id" is the text `id`.
Result<Document> FindOneByID(const Context& ctx, const Collection& col, std::string_view id);

// A result document as a T.
template <class T>
Result<T> DecodeResult(Document d) {
  if constexpr (std::is_same_v<T, Document>) {
    return std::move(*ConvertKeyUnderlineID(Value(std::move(d))).template Get<Document>());
  } else if constexpr (std::is_same_v<T, Value>) {
    return ConvertKeyUnderlineID(Value(std::move(d)));
  } else {
    static_assert(BSONRecord<T>, "results decode into Document, Value or a record with FromBSON");
    return FromBSON(d, std::type_identity<T>{});
  }
}
}  // namespace detail

// Runs the aggregation `pipeLine` (a list of stage documents; empty reads
// every document) with disk use allowed and reads all results.
template <class T>
Result<std::vector<T>> FindPipeline(const Context& ctx, const Collection& col, const Array& pipeLine) {
  std::vector<T> out;
  AggregateOptions opts;
  opts.AllowDiskUse = true;
  STATUS_RETURN_IF_ERROR(detail::Aggregate(ctx, col, pipeLine, opts, [&](Document&& doc) -> Status {
    STATUS_TRY(T item, detail::DecodeResult<T>(std::move(doc)));
    out.push_back(std::move(item));
    return {};
  }));
  return out;
}

// The document whose "_id" equals the text `id` (no conversion to an object
// id), as a T. No such document: Code::kNotFound, kNoDocuments.
template <class T>
Result<T> FindByID(const Context& ctx, const Collection& col, std::string_view id) {
  STATUS_TRY(Document doc, detail::FindOneByID(ctx, col, id));
  return detail::DecodeResult<T>(std::move(doc));
}

// Non-empty `pipeLine`: the number of documents it yields (a {"$count":
// "count"} stage is appended; no result means 0). Empty: the collection's
// estimated document count.
Result<int64_t> FindCount(const Context& ctx, const Collection& col, const Array& pipeLine,
                          const AggregateOptions& opts = {});

// Inserts ConvertKeyID(item); a document without "_id" gets a new ObjectID,
// returned as InsertedID.
Result<InsertOneResult> SaveOne(const Context& ctx, const Collection& col, Value item);

// Updates every document matching `conditions`. An `item` that is a
// document with a top-level key beginning with "$" is sent as the update;
// any other item is sent as {"$set": item}. A null `conditions` or `item`
// fails with kConditionsOrItemEmpty.
Result<UpdateResult> UpdateMany(const Context& ctx, const Collection& col, const Value& conditions, const Value& item);

// As UpdateMany for the one document whose "_id" is `id`; an empty `id` or
// a null `item` fails with kIDOrItemEmpty.
Result<UpdateResult> UpdateByID(const Context& ctx, const Collection& col, std::string_view id, const Value& item);

// Updates every document matching `filter` with `update` sent as given: an
// update document ("$" operators) or an Array of stages (an update pipeline).
// No "$set" is added and no argument is checked: the server judges.
Result<UpdateResult> UpdateManyWithOptions(const Context& ctx, const Collection& col, const Value& filter,
                                           const Value& update, const UpdateOptions& opts = {});

// Replaces the first document matching `filter` by `replacement`, sent as
// given (no "id" conversion).
Result<UpdateResult> ReplaceOne(const Context& ctx, const Collection& col, const Value& filter,
                                const Value& replacement);

// Inserts the documents as given (no "id" conversion), in order, stopping at
// the first the server refuses; a document without "_id" gets a new ObjectID first, so the result
// names every id. An empty list fails with
// "must provide at least one element in input slice", sending nothing.
Result<InsertManyResult> InsertMany(const Context& ctx, const Collection& col, const Array& docs);

// Deletes the document whose "_id" is `id`.
Result<DeleteResult> DeleteByID(const Context& ctx, const Collection& col, std::string_view id);

// Deletes every document matching `filter` (a document; {} matches all).
Result<DeleteResult> DeleteMany(const Context& ctx, const Collection& col, const Value& filter);

// Updates every document of the collection with {"$set": item}.
Result<UpdateResult> UpdateAll(const Context& ctx, const Collection& col, const Value& item);

// --- Bulk write -----------------------------------------------------------------

// One update-one operation of a bulk write: the first document matching
// Filter gets Update (an update document, sent as given); with Upsert a
// missing document is inserted.
struct UpdateOneModel {
  Value Filter;
  Value Update;
  bool Upsert = false;
};

// An operation the server (or the driver, before sending) refused.
struct WriteError {
  std::size_t Index = 0;  // position in the whole list of operations
  int32_t Code = 0;       // server error code (0: refused before sending)
  std::string Message;
};

// What the commands of a bulk write that completed wrote.
struct BulkWriteCounts {
  int64_t MatchedCount = 0;
  int64_t ModifiedCount = 0;
  int64_t UpsertedCount = 0;
};

// Why a write of several commands did not complete, and how far it got. It
// converts to its Error, so the error macros take the whole result:
//   STATUS_RETURN_IF_ERROR(BulkWrite(ctx, col, ops));
// while a caller that goes on after a partial write reads Done and Failed.
template <class Counts>
struct Shortfall {
  // The refused operation's message, or the transport's or the context's
  // error (its code kept: a deadline stays a deadline).
  errors::Error Err;
  // What the commands that completed wrote.
  Counts Done;
  // The refused operation, when the write stopped at one; unset when the
  // transport or the context ended it.
  std::optional<WriteError> Failed;

  operator const errors::Error&() const& noexcept { return Err; }
  operator errors::Error() && noexcept { return std::move(Err); }
};

// The counts of the whole write, or where and why it stopped.
using BulkWriteResult = std::expected<BulkWriteCounts, Shortfall<BulkWriteCounts>>;

// Sends all operations as one ordered bulk write: in order, in commands of
// at most Client::BulkBatchSize() operations (Mongo.BulkBatchSize), one
// after the other on one connection. The first operation that fails ends the
// write: the ones before it stay written (in earlier commands too), none
// after it is sent, Failed.Index is its position in `ops` and Done holds the
// counts of everything written before it. The context is checked before each
// command; a write ended by it or by the transport keeps in Done the counts of
// the commands that completed. An operation the driver refuses (checked before
// anything is sent) or an empty list sends nothing.
BulkWriteResult BulkWrite(const Context& ctx, const Collection& col, const std::vector<UpdateOneModel>& ops);

// --- Update by a list of ids ---------------------------------------------------

struct UpdateByIDsCounts {
  int64_t MatchedCount = 0;
  int64_t ModifiedCount = 0;
  // How many ids, from the front of the list, were in commands that
  // completed: their documents hold the update (all of them on success).
  std::size_t Written = 0;
};

// On failure, Done.Written counts the ids of the commands that completed.
// Failed is set when the store refused the command holding ids
// [Done.Written, Done.Written + its size) on its merits (a write error):
// some of its documents may hold the update, and sending it again would be
// refused again. Its Index is the position of the command's first id.
using UpdateByIDsResult = std::expected<UpdateByIDsCounts, Shortfall<UpdateByIDsCounts>>;

// Sends `update` (an update document, as given) to the documents whose
// "_id" is one of the texts `ids`, as update-many commands with the filter
// {"_id": {"$in": [...]}} and upsert off, each naming at most
// Client::MaxIDsPerUpdate() ids, one after the other in list order. The
// context is checked before each command; the first command that fails ends
// the call, and the ones before it stay written. An update the driver
// refuses (checked before anything is sent) or an empty list sends nothing.
//
// `unless`, when given, is a document of further conditions joined to every
// command's filter: {"_id": {"$in": [...]}, <unless...>}. A write that would
// change nothing can say so here (for example {"status": {"$ne": "运行"}}),
// and the store then skips the documents that already hold the value.
UpdateByIDsResult UpdateManyByIDs(const Context& ctx, const Collection& col, std::span<const std::string> ids,
                                  const Value& update, const Value* unless = nullptr);

}  // namespace service::init::mongodb
