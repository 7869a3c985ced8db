// The query translator: a QueryOption (the platform's query document: filter,
// projection, grouping, look-ups, sorting, paging, count) becomes the
// aggregation pipelines that answer it.
//
// Contract
//   1. Caller-supplied parts (Filter, Project, GroupBy, GroupFields,
//      QueryLookupList, Pipeline) are refused, at any depth, when they hold
//      an operator that runs code on the server ("$where", "$function",
//      "$accumulator") or a stage that writes ("$out", "$merge"): a query
//      only reads. The error names the operator and where it was found.
//   2. The filter is cleaned with RemoveEmptyOrNilArray (an empty "$in" or
//      "$nin" drops its condition; "id" -> "_id", "modelId" -> "model._id").
//   3. In a time field (its last dotted segment is "time" or "date", or ends
//      in "Time" or "Date": createTime, record.time, startDate) a text that is
//      a time word becomes {"$gte": start, "$lt": end} of BSON dates. Calendar
//      words are read in the basis' zone, weeks start on Monday:
//        今天 昨天 本周 上周 本月 上月 今年 去年
//      前<n><unit> is [now - n units, now), 后<n><unit> is [now, now + n units),
//      n = 1..999999 in ASCII digits; units: 秒/秒钟, 分/分钟, 小时/个小时,
//      天/日, 周/星期/个星期, 月/个月, 年. Days, weeks, months and years move
//      the local calendar and keep the wall time (Mar 31 minus a month is the
//      last day of February). A time-field text beginning with 前 or 后 that
//      is no such word (前天, 前3个) is an error; other texts stay as given.
//      Time words are looked for in field values and inside "$and", "$or" and
//      "$nor", not inside other operators.
//   4. Stages, in order (empty parts give no stage):
//        $match filter, $sort (with SortFirst), look-ups
//          -- or, with HasForeignKey (the filter names fields of looked-up
//             documents, such as "model.name"): look-ups, $match, $sort
//        the caller's Pipeline stages
//        $group {_id: GroupBy (null when empty), GroupFields...}
//        $sort                          (without SortFirst)
//        $skip, $limit                  (Paging::kPaged only; 0 means none)
//        $project
//      A look-up is a text "model" (= {"from": "model", "localField": "model",
//      "foreignField": "_id", "as": "model"}) or such a document; the keys
//      "foreignField" (default "_id") and "as" (default localField) may be
//      left out, and "unwind": true adds {"$unwind": {"path": "$<as>",
//      "preserveNullAndEmptyArrays": true}}. Sort directions are 1 or -1.
//   5. Count: with WithCount or WithoutBody, Count holds the stages before the
//      $sort/paging/projection (all matches); their number is the count.
//      WithoutBody leaves Body empty: no documents are read. Otherwise the
//      count is the number of documents Body yields.
//
//   QueryOption q;
//   q.Filter = {{"model", "m1"}, {"createTime", "今天"}};
//   q.Sort = {{"createTime", -1}};
//   q.Skip = 20; q.Limit = 10; q.WithCount = true;
//   STATUS_TRY(auto p, TranslateQuery(q, Paging::kPaged));
//   // p.Body:  [{$match: {model: "m1", createTime: {$gte: D0, $lt: D1}}},
//   //           {$sort: {createTime: -1}}, {$skip: 20}, {$limit: 10}]
//   // p.Count: [{$match: {...the same...}}]
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/errors/error.h"
#include "service/init/mongodb/value.h"
#include "service/util/timex/time.h"

namespace service::init::mongodb {

// The translator's query record (the store-side form of the platform's
// query option: values are store values, so dates and object ids can be
// given directly).
struct QueryOption {
  std::optional<int64_t> Limit;
  std::optional<int64_t> Skip;
  // Sort keys in the order they apply; directions 1 (ascending) or -1.
  std::vector<std::pair<std::string, int64_t>> Sort;
  Document Filter;
  bool WithCount = false;
  bool WithoutBody = false;
  Document Project;
  Document GroupFields;  // accumulators, e.g. {"n": {"$sum": 1}}
  Document GroupBy;      // the group key, e.g. {"model": "$model"}
  bool HasForeignKey = false;
  Array QueryLookupList;
  bool SortFirst = false;
  Array Pipeline;  // stage documents
};

// Where "now" comes from and the zone calendar words are read in.
struct TimeBasis {
  std::function<util::timex::Time()> Now = [] { return util::timex::Time::Now(); };
  util::timex::Location Zone = util::timex::Location::Local();
};

enum class Paging {
  kNone,   // Skip and Limit are not applied: every match
  kPaged,  // $skip and $limit from Skip and Limit
};

struct QueryPipelines {
  std::optional<Array> Body;   // the documents; none with WithoutBody
  std::optional<Array> Count;  // counts all matches; set with WithCount or WithoutBody (never empty)
};

// A half-open range of instants [Start, End).
struct TimeRange {
  util::timex::Time Start;
  util::timex::Time End;
};

// Translates `q` by the contract above.
Result<QueryPipelines> TranslateQuery(const QueryOption& q, Paging paging, const TimeBasis& basis = {});

// The filter of a query: refused operators checked, cleaned, time words
// rewritten (steps 1 to 3).
Result<Document> TranslateFilter(const Document& filter, const TimeBasis& basis = {});

// The range of a time word; std::nullopt when `word` is not one and does not
// begin with 前 or 后; an error when it does but is malformed.
Result<std::optional<TimeRange>> ParseTimeWord(std::string_view word, const TimeBasis& basis = {});

// Whether values of `field` (a dotted path) are times.
bool IsTimeField(std::string_view field);

// Fails when `v` holds, at any depth, an operator or stage of rule 1;
// `where` names the part for the error ("filter", "pipeline").
Status CheckQueryOperators(const Value& v, std::string_view where);

}  // namespace service::init::mongodb
