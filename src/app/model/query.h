// Document queries of the project data-access layer.
//
// A query arrives as the platform's QueryOption (service/api: JSON values,
// as it travels in the REST parameter "query"), is converted to the
// translator's record (ToStoreQuery) and translated into aggregation
// pipelines (service/init/mongodb/query.h holds the rules: filter cleaning,
// time words, refused operators, stage order).
//
//   Query       every match: Skip and Limit are not applied.
//   QueryLimit  the page: Skip and Limit applied.
// Both give the documents ("_id" read as "id") and the count: with WithCount
// (or WithoutBody) the number of all matches, counted by a second
// aggregation; otherwise the number of documents read. With WithoutBody no
// documents are read. The count and
// the documents are two reads: a write between them can make them disagree.
//
//   api::QueryOption q;
//   q.Filter = {{"status", "运行"}, {"createTime", "本周"}};
//   q.Sort = {{"createTime", -1}};
//   q.Limit = 20;
//   q.WithCount = true;
//   STATUS_TRY(Listed<mongodb::Document> page, QueryLimit(ctx, col, q));
#pragma once

#include <cstdint>
#include <vector>

#include "app/model/records.h"
#include "service/api/api.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/init/mongodb/client.h"
#include "service/init/mongodb/query.h"

namespace app::model {

using service::context::Context;
using service::errors::Result;

// The translator's record from the platform's one. Sort keys apply in the
// byte order of their names (the platform's record keeps them in a map).
// Filter, Project, GroupFields and GroupBy must be JSON objects (or null);
// another kind fails with a text naming the field.
Result<mongodb::QueryOption> ToStoreQuery(const service::api::QueryOption& query);

Result<Listed<mongodb::Document>> Query(const Context& ctx, const mongodb::Collection& collection,
                                        const service::api::QueryOption& query, const mongodb::TimeBasis& basis = {});
Result<Listed<mongodb::Document>> QueryLimit(const Context& ctx, const mongodb::Collection& collection,
                                             const service::api::QueryOption& query,
                                             const mongodb::TimeBasis& basis = {});

// The same for a query already in the translator's form (dates, object ids
// and ordered sort keys can be given directly).
Result<Listed<mongodb::Document>> Query(const Context& ctx, const mongodb::Collection& collection,
                                        const mongodb::QueryOption& query, const mongodb::TimeBasis& basis = {});
Result<Listed<mongodb::Document>> QueryLimit(const Context& ctx, const mongodb::Collection& collection,
                                             const mongodb::QueryOption& query, const mongodb::TimeBasis& basis = {});

// The texts of CheckID and CheckName, filled with the value taken.
inline constexpr const char* kIDTaken = "id已存在: %s";
inline constexpr const char* kNameTaken = "名称已存在: %s";

}  // namespace app::model
