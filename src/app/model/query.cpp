/*
 * Runs document queries in three steps: ToStoreQuery converts the platform's record, Run has it
 * translated into up to two pipelines, and those pipelines read the documents and the count. The
 * free functions and the Task methods both end in Run and differ in how they choose the
 * collection, the paging mode and the time basis. CheckID and CheckName use the same path with a
 * count-only query to find out whether a value is already taken. Errors get the call stack at the
 * step where they arise, so callers further up pass them on as they are.
 */
#include "app/model/query.h"

#include <string>
#include <utility>

#include "app/model/task.h"
#include "service/errors/response.h"
#include "service/init/mongodb/collection.h"
#include "service/util/formatx/formatx.h"

namespace app::model {

namespace {

namespace errors = service::errors;
using service::util::formatx::Sprintf;

template <class T>
Result<T> Stacked(Result<T> r) {
  if (!r) return errors::Fail(errors::WithStack(r.error()));
  return r;
}

// A JSON object (or null: empty) of the platform's record as a document.
Result<mongodb::Document> ObjectField(const service::util::json::Value& j, const char* name) {
  // Conversion comes first, so the tests below look at the store value's kind and the error can
  // name that kind. A filter of 5, for example, is refused here instead of reaching the
  // translator.
  mongodb::Value v = mongodb::FromJSON(j);
  if (v.IsNull()) return mongodb::Document{};
  if (auto* d = v.Get<mongodb::Document>()) return std::move(*d);
  return errors::Fail(Sprintf("查询条件错误: %s须为对象, 不能是%s", name, v.KindName()));
}

// Shared end of all queries here. Both pipelines are optional: without a body the list stays
// empty, and without a count pipeline the count comes from the list.
Result<Listed<mongodb::Document>> Run(const Context& ctx, const mongodb::Collection& collection,
                                      const mongodb::QueryOption& query, mongodb::Paging paging,
                                      const mongodb::TimeBasis& basis) {
  STATUS_TRY(mongodb::QueryPipelines p, Stacked(mongodb::TranslateQuery(query, paging, basis)));
  Listed<mongodb::Document> out;
  if (p.Body) {
    STATUS_TRY(out.List, Stacked(mongodb::FindPipeline<mongodb::Document>(ctx, collection, *p.Body)));
  }
  // The default count is the number of documents read, so a page of 20 gives 20. When a count
  // pipeline exists, its answer replaces this, for example 135 matches behind the same 20
  // documents.
  out.Count = static_cast<int64_t>(out.List.size());
  if (p.Count) {
    STATUS_TRY(out.Count, Stacked(mongodb::FindCount(ctx, collection, *p.Count)));
  }
  return out;
}

// Entry for the Task methods. Inside them the plain names Query and QueryLimit mean the members,
// not the free functions, so they come here and state the paging mode as an argument.
Result<Listed<mongodb::Document>> RunListed(const Context& ctx, const mongodb::Collection& collection,
                                            const service::api::QueryOption& query, mongodb::Paging paging,
                                            const mongodb::TimeBasis& basis) {
  STATUS_TRY(mongodb::QueryOption q, Stacked(ToStoreQuery(query)));
  return Run(ctx, collection, q, paging, basis);
}

// A clash is any other document matching `filter`.
Status CheckTaken(const Context& ctx, const mongodb::Collection& collection, mongodb::Document filter, const char* text,
                  const mongodb::Value& taken, const mongodb::TimeBasis& basis) {
  mongodb::QueryOption q;
  q.Filter = std::move(filter);
  q.WithoutBody = true;
  // No documents are read, so the number must come from the count pipeline. A failed query is
  // returned as an error and is not mistaken for a free value.
  STATUS_TRY(Listed<mongodb::Document> clashes, Run(ctx, collection, q, mongodb::Paging::kNone, basis));
  if (clashes.Count == 0) return {};
  const auto* s = taken.Get<std::string>();
  // A string is formatted directly as text; any other kind goes to Sprintf as the store value
  // itself. `text` must hold exactly one placeholder, as kIDTaken and kNameTaken do.
  return errors::Fail(errors::WithStack(errors::Error(s != nullptr ? Sprintf(text, *s) : Sprintf(text, taken))));
}

const mongodb::Document* DocumentOf(const mongodb::Value& doc) { return doc.Get<mongodb::Document>(); }

}  // namespace

// Returns its errors without a call stack; the callers in this layer wrap them in Stacked.
Result<mongodb::QueryOption> ToStoreQuery(const service::api::QueryOption& query) {
  mongodb::QueryOption q;
  q.Limit = query.Limit;
  q.Skip = query.Skip;
  // Sort order matters, since the first key ranks highest, so the keys are appended in the order
  // in which the source yields them.
  for (const auto& [field, dir] : query.Sort) q.Sort.emplace_back(field, dir);
  // The four object fields are converted in turn and the first bad one ends the conversion, so a
  // query with several mistakes reports just one of them.
  STATUS_TRY(q.Filter, ObjectField(query.Filter, "filter"));
  STATUS_TRY(q.Project, ObjectField(query.Project, "project"));
  STATUS_TRY(q.GroupFields, ObjectField(query.GroupFields, "groupFields"));
  STATUS_TRY(q.GroupBy, ObjectField(query.GroupBy, "groupBy"));
  // The platform's flags are optional; an unset one counts as false.
  q.WithCount = query.WithCount.value_or(false);
  q.WithoutBody = query.WithoutBody.value_or(false);
  q.HasForeignKey = query.HasForeignKey.value_or(false);
  q.SortFirst = query.SortFirst.value_or(false);
  for (const auto& l : query.QueryLookupList) q.QueryLookupList.push_back(mongodb::FromJSON(l));
  for (const auto& s : query.Pipeline) q.Pipeline.push_back(mongodb::FromJSON(s));
  return q;
}

Result<Listed<mongodb::Document>> Query(const Context& ctx, const mongodb::Collection& collection,
                                        const mongodb::QueryOption& query, const mongodb::TimeBasis& basis) {
  return Run(ctx, collection, query, mongodb::Paging::kNone, basis);
}

Result<Listed<mongodb::Document>> QueryLimit(const Context& ctx, const mongodb::Collection& collection,
                                             const mongodb::QueryOption& query, const mongodb::TimeBasis& basis) {
  return Run(ctx, collection, query, mongodb::Paging::kPaged, basis);
}

Result<Listed<mongodb::Document>> Query(const Context& ctx, const mongodb::Collection& collection,
                                        const service::api::QueryOption& query, const mongodb::TimeBasis& basis) {
  STATUS_TRY(mongodb::QueryOption q, Stacked(ToStoreQuery(query)));
  // `q` is the translator's record, so this picks the other overload and does not call itself.
  return Query(ctx, collection, q, basis);
}

Result<Listed<mongodb::Document>> QueryLimit(const Context& ctx, const mongodb::Collection& collection,
                                             const service::api::QueryOption& query, const mongodb::TimeBasis& basis) {
  STATUS_TRY(mongodb::QueryOption q, Stacked(ToStoreQuery(query)));
  return QueryLimit(ctx, collection, q, basis);
}

// --- Task -------------------------------------------------------------------------

Result<Listed<mongodb::Document>> Task::Query(const Context& ctx, const std::string& dbName,
                                              const service::api::QueryOption& query) const {
  return QueryAny(ctx, dbName, kEventCollection, query);
}

Result<Listed<mongodb::Document>> Task::QueryLimit(const Context& ctx, const std::string& dbName,
                                                   const service::api::QueryOption& query) const {
  return QueryLimitAny(ctx, dbName, kEventCollection, query);
}

Result<Listed<mongodb::Document>> Task::QueryAny(const Context& ctx, const std::string& dbName,
                                                 const std::string& tableName,
                                                 const service::api::QueryOption& query) const {
  // QueryTime is the Task's own time basis; the free functions take theirs as a parameter instead.
  return RunListed(ctx, Collection(dbName, tableName), query, mongodb::Paging::kNone, QueryTime);
}

Result<Listed<mongodb::Document>> Task::QueryLimitAny(const Context& ctx, const std::string& dbName,
                                                      const std::string& tableName,
                                                      const service::api::QueryOption& query) const {
  return RunListed(ctx, Collection(dbName, tableName), query, mongodb::Paging::kPaged, QueryTime);
}

// `id` is the id of the document being edited, or empty for a new one. With an empty `id` no match
// is exempt, so a new document clashes with any stored one that has its id.
Status Task::CheckID(const Context& ctx, const std::string& dbName, const mongodb::Value& doc,
                     const std::string& id) const {
  const mongodb::Document* d = DocumentOf(doc);
  if (d == nullptr) return errors::Fail(errors::WithStack(errors::Error("CheckID: 文档须为对象")));
  // "id" wins over "_id" when both are present, even if "id" is null. A missing or null id has
  // nothing to compare and passes without a query.
  const mongodb::Value* own = d->contains("id") ? &d->at("id") : d->contains("_id") ? &d->at("_id") : nullptr;
  if (own == nullptr || own->IsNull()) return {};
  // Keeping its own id is no clash.
  if (const auto* s = own->Get<std::string>(); s != nullptr && !id.empty() && *s == id) return {};
  // "$eq" keeps a document-valued id from being read as operators.
  mongodb::Document filter{{"_id", mongodb::Document{{"$eq", *own}}}};
  return CheckTaken(ctx, Collection(dbName, kEventCollection), std::move(filter), kIDTaken, *own, QueryTime);
}

Status Task::CheckName(const Context& ctx, const std::string& dbName, const mongodb::Value& doc,
                       const std::string& id) const {
  const mongodb::Document* d = DocumentOf(doc);
  if (d == nullptr) return errors::Fail(errors::WithStack(errors::Error("CheckName: 文档须为对象")));
  auto it = d->find("name");
  if (it == d->end() || it->second.IsNull()) return {};
  // As in CheckID, "$eq" makes the name a plain value to compare, even when it is a document with
  // keys of its own.
  mongodb::Document filter{{"name", mongodb::Document{{"$eq", it->second}}}};
  // Leaves the edited document out of the search, so saving it under an unchanged name passes.
  // Renaming "a1" to a name held by "b2" still finds "b2" and fails. For a new document `id` is
  // empty and all documents are searched.
  if (!id.empty()) filter.emplace("_id", mongodb::Document{{"$ne", id}});
  return CheckTaken(ctx, Collection(dbName, kEventCollection), std::move(filter), kNameTaken, it->second, QueryTime);
}

}  // namespace app::model
