// The query translator without a server: QueryOption -> pipelines, time
// words at fixed clocks, refused operators.
#include "service/init/mongodb/query.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "service/util/formatx/formatx.h"

namespace service::init::mongodb {
namespace {

using util::timex::Location;
using util::timex::Time;

const Location kCST = Location::Fixed("CST", 8 * 3600);

// The clock captures the time by value and returns that same instant on every call. The zone is
// passed on separately, as the one whose days and months the time words follow.
TimeBasis At(int y, int mo, int d, int h, int mi, int s, const Location& zone = kCST) {
  Time now = Time::Date(y, mo, d, h, mi, s, 0, zone);
  return TimeBasis{[now] { return now; }, zone};
}

// Inner quotes are not escaped, so expected texts stay readable only for values that contain none.
std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// Values as text in the order they go on the wire: Documents in key order,
// OrderedDocuments in their own order, dates in the zone of the test.
std::string Show(const Value& v, const Location& zone = kCST) {
  // Get gives a null pointer when the value holds another type, so this chain of tests picks the
  // branch by type.
  if (const auto* d = v.Get<Document>()) {
    std::string out = "{";
    // The text starts as a single bracket, so a length above 1 means an element has already been
    // written and a comma is due.
    for (const auto& [k, e] : *d) out += (out.size() > 1 ? "," : "") + Quote(k) + ":" + Show(e, zone);
    return out + "}";
  }
  if (const auto* o = v.Get<OrderedDocument>()) {
    std::string out = "{";
    // Iterates in stored order, which is what lets the tests see whether the sort keys kept the
    // order the caller gave.
    for (const auto& [k, e] : *o) out += (out.size() > 1 ? "," : "") + Quote(k) + ":" + Show(e, zone);
    return out + "}";
  }
  if (const auto* a = v.Get<Array>()) {
    std::string out = "[";
    for (const auto& e : *a) out += (out.size() > 1 ? "," : "") + Show(e, zone);
    return out + "]";
  }
  if (const auto* s = v.Get<std::string>()) return Quote(*s);
  if (v.IsNull()) return "null";
  // The D(...) wrapper tells a real date from a string that looks like one, such as the untouched
  // "2026-03-01" in the updateTime case.
  if (const auto* t = v.Get<DateTime>()) return "D(" + Time::UnixMilli(t->Millis, zone).FormatRFC3339Nano() + ")";
  return util::formatx::Sprintf("%v", v);
}

// Separates a pipeline that was not asked for ("none") from one without stages ("[]"), which reads
// the whole collection.
std::string Show(const std::optional<Array>& a) { return a ? Show(Value(*a)) : "none"; }

TEST(TranslateQuery, BuildsThePipelines) {
  struct Case {
    const char* name;
    QueryOption q;
    Paging paging;
    const char* body;
    const char* count;
  };
  // Fills a default QueryOption through a lambda, so a table row only has to name the fields it
  // sets.
  auto opt = [](auto fill) {
    QueryOption q;
    fill(q);
    return q;
  };
  const Case cases[] = {
      {"empty option reads everything", {}, Paging::kPaged, "[]", "none"},
      {"filter only", opt([](QueryOption& q) {
         q.Filter = {{"model", "m1"}};
       }),
       Paging::kNone, R"([{"$match":{"model":"m1"}}])", "none"},
      {"filter cleaned: empty $in dropped, id and xId renamed", opt([](QueryOption& q) {
         // Document keys print sorted, and "_" comes before lower-case letters, hence _id,
         // model._id, status in the expected text whatever the order written here.
         q.Filter = {{"model", Document{{"$in", Array{}}}}, {"status", "运行"}, {"modelId", "m2"}, {"id", "a"}};
       }),
       Paging::kNone, R"([{"$match":{"_id":"a","model._id":"m2","status":"运行"}}])", "none"},
      {"page with count: sort keys keep their order", opt([](QueryOption& q) {
         q.Filter = {{"model", "m1"}};
         // The name key must stay ahead of createTime although it sorts after it alphabetically;
         // swapping them would change the order of the results.
         q.Sort = {{"name", -1}, {"createTime", 1}};
         q.Skip = 20;
         q.Limit = 10;
         q.Project = {{"name", 1}};
         // The count pipeline keeps the match but leaves out sort, skip, limit and projection, so
         // it gives the total over all pages.
         q.WithCount = true;
       }),
       Paging::kPaged,
       R"([{"$match":{"model":"m1"}},{"$sort":{"name":-1,"createTime":1}},{"$skip":20},{"$limit":10},{"$project":{"name":1}}])",
       R"([{"$match":{"model":"m1"}}])"},
      {"unpaged ignores skip and limit", opt([](QueryOption& q) {
         q.Sort = {{"name", 1}};
         q.Skip = 20;
         q.Limit = 10;
       }),
       Paging::kNone, R"([{"$sort":{"name":1}}])", "none"},
      {"zero skip and limit add nothing", opt([](QueryOption& q) {
         q.Skip = 0;
         q.Limit = 0;
       }),
       Paging::kPaged, "[]", "none"},
      {"without SortFirst: look-ups, caller stages, group, then sort", opt([](QueryOption& q) {
         q.Filter = {{"status", "运行"}};
         // A plain string is short for a look-up that uses the same name for from, localField and
         // as, joined on _id. The document form can name them separately, and unwind adds a stage
         // that keeps documents whose look-up found nothing.
         q.QueryLookupList = {
             "model", Document{{"from", "department"}, {"localField", "department"}, {"as", "dep"}, {"unwind", true}}};
         q.Pipeline = {Document{{"$addFields", Document{{"k", 1}}}}};
         // GroupBy becomes the _id of the $group stage, with the group fields beside it. The count
         // pipeline includes the group too, so it counts groups, but it stops before the sort and
         // limit.
         q.GroupBy = {{"model", "$model._id"}};
         q.GroupFields = {{"n", Document{{"$sum", 1}}}};
         q.Sort = {{"n", -1}};
         q.Limit = 5;
         q.WithCount = true;
       }),
       Paging::kPaged,
       R"([{"$match":{"status":"运行"}},)"
       R"({"$lookup":{"from":"model","localField":"model","foreignField":"_id","as":"model"}},)"
       R"({"$lookup":{"from":"department","localField":"department","foreignField":"_id","as":"dep"}},)"
       R"({"$unwind":{"path":"$dep","preserveNullAndEmptyArrays":true}},)"
       R"({"$addFields":{"k":1}},)"
       R"({"$group":{"_id":{"model":"$model._id"},"n":{"$sum":1}}},)"
       R"({"$sort":{"n":-1}},{"$limit":5}])",
       R"([{"$match":{"status":"运行"}},)"
       R"({"$lookup":{"from":"model","localField":"model","foreignField":"_id","as":"model"}},)"
       R"({"$lookup":{"from":"department","localField":"department","foreignField":"_id","as":"dep"}},)"
       R"({"$unwind":{"path":"$dep","preserveNullAndEmptyArrays":true}},)"
       R"({"$addFields":{"k":1}},)"
       R"({"$group":{"_id":{"model":"$model._id"},"n":{"$sum":1}}}])"},
      {"SortFirst: sort right after the match", opt([](QueryOption& q) {
         q.Filter = {{"status", "运行"}};
         q.QueryLookupList = {"model"};
         // With no GroupBy the group's _id is null and everything falls into one group. $first
         // depends on the order of its input, which is why the sort has to precede the group here.
         q.GroupFields = {{"first", Document{{"$first", "$name"}}}};
         q.Sort = {{"createTime", -1}};
         q.SortFirst = true;
       }),
       Paging::kPaged,
       R"([{"$match":{"status":"运行"}},{"$sort":{"createTime":-1}},)"
       R"({"$lookup":{"from":"model","localField":"model","foreignField":"_id","as":"model"}},)"
       R"({"$group":{"_id":null,"first":{"$first":"$name"}}}])",
       "none"},
      {"HasForeignKey: match after the look-ups", opt([](QueryOption& q) {
         // The cleaned key model._id exists only once the look-up and unwind have replaced the
         // reference in model with the document itself. Matching any earlier would find nothing,
         // so the match moves behind them, and the sort follows the match.
         q.Filter = {{"modelId", "m1"}};
         q.QueryLookupList = {Document{{"from", "model"}, {"localField", "model"}, {"unwind", true}}};
         q.HasForeignKey = true;
         q.Sort = {{"name", 1}};
         q.SortFirst = true;
       }),
       Paging::kPaged,
       R"([{"$lookup":{"from":"model","localField":"model","foreignField":"_id","as":"model"}},)"
       R"({"$unwind":{"path":"$model","preserveNullAndEmptyArrays":true}},)"
       R"({"$match":{"model._id":"m1"}},{"$sort":{"name":1}}])",
       "none"},
      {"WithoutBody: count only", opt([](QueryOption& q) {
         q.Filter = {{"model", "m1"}};
         q.Sort = {{"name", 1}};
         q.Limit = 3;
         // Yields a count pipeline even though WithCount is not set; the sort and limit given
         // above have no effect on it.
         q.WithoutBody = true;
       }),
       Paging::kPaged, "none", R"([{"$match":{"model":"m1"}}])"},
      {"count of an unfiltered collection is an exact count", opt([](QueryOption& q) { q.WithCount = true; }),
       Paging::kPaged, "[]", R"([{"$match":{}}])"},
      {"a filter emptied by cleaning gives no match stage", opt([](QueryOption& q) {
         // The null $nin removes the model key and leaves the filter empty. The body then gets no
         // match stage at all, unlike the count in the previous case, which gets an empty one.
         q.Filter = {{"model", Document{{"$nin", nullptr}}}};
       }),
       Paging::kNone, "[]", "none"},
      {"time words in time fields, also under $or; other fields untouched", opt([](QueryOption& q) {
         // At 10:30 on 1 March, 今天 becomes the half-open range from 1 March to 2 March. The same
         // word under name stays a string, because the field decides whether a word is translated.
         // The date text under updateTime is no time word and passes through.
         q.Filter = {{"createTime", "今天"},
                     {"$or", Array{Document{{"record.time", "昨天"}}, Document{{"name", "今天"}}}},
                     {"updateTime", "2026-03-01"}};
       }),
       Paging::kNone,
       R"([{"$match":{"$or":[{"record.time":{"$gte":D(2026-02-28T00:00:00+08:00),"$lt":D(2026-03-01T00:00:00+08:00)}},)"
       R"({"name":"今天"}],)"
       R"("createTime":{"$gte":D(2026-03-01T00:00:00+08:00),"$lt":D(2026-03-02T00:00:00+08:00)},)"
       R"("updateTime":"2026-03-01"}}])",
       "none"},
  };
  const TimeBasis basis = At(2026, 3, 1, 10, 30, 0);
  for (const auto& c : cases) {
    auto p = TranslateQuery(c.q, c.paging, basis);
    // Guards the dereferences below. Being fatal, it ends the test at the first refused option,
    // whereas the comparisons after it let the remaining cases run.
    ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
    EXPECT_EQ(Show(p->Body), c.body) << c.name;
    EXPECT_EQ(Show(p->Count), c.count) << c.name;
  }
}

// Each row holds one bad option and the exact message. Most messages end with or contain a dotted
// path from the option's name down to the offending key, with list positions counted from 0.
TEST(TranslateQuery, RefusesBadOptions) {
  struct Case {
    const char* name;
    QueryOption q;
    const char* error;
  };
  auto opt = [](auto fill) {
    QueryOption q;
    fill(q);
    return q;
  };
  const Case cases[] = {
      {"$where in the filter", opt([](QueryOption& q) {
         q.Filter = {{"$where", "this.a > 1"}};
       }),
       "查询条件错误: 不允许在服务端执行代码的运算符$where (filter.$where)"},
      {"$where deep in an $or", opt([](QueryOption& q) {
         // The path filter.$or.1.$and.0.$where reads: second branch of $or, first branch of its
         // $and. It shows that the check descends through nested lists and documents.
         q.Filter = {{"$or", Array{Document{{"a", 1}}, Document{{"$and", Array{Document{{"$where", "1"}}}}}}}};
       }),
       "查询条件错误: 不允许在服务端执行代码的运算符$where (filter.$or.1.$and.0.$where)"},
      {"$function in an $expr of the filter", opt([](QueryOption& q) {
         q.Filter = {{"$expr", Document{{"$function", Document{{"body", "function(){return true}"}}}}}};
       }),
       "查询条件错误: 不允许在服务端执行代码的运算符$function (filter.$expr.$function)"},
      {"$accumulator in group fields", opt([](QueryOption& q) {
         q.GroupFields = {{"x", Document{{"$accumulator", Document{}}}}};
       }),
       "查询条件错误: 不允许在服务端执行代码的运算符$accumulator (groupFields.x.$accumulator)"},
      {"$function in a caller stage", opt([](QueryOption& q) {
         // The first stage is harmless, so the reported index is 1. The second is an
         // OrderedDocument, which shows that the search enters that type as well as Document.
         q.Pipeline = {Document{{"$match", Document{{"a", 1}}}},
                       OrderedDocument{{"$addFields", Document{{"y", Document{{"$function", Document{}}}}}}}};
       }),
       "查询条件错误: 不允许在服务端执行代码的运算符$function (pipeline.1.$addFields.y.$function)"},
      {"$function in a projection", opt([](QueryOption& q) {
         q.Project = {{"y", Document{{"$function", Document{}}}}};
       }),
       "查询条件错误: 不允许在服务端执行代码的运算符$function (project.y.$function)"},
      {"$out in a caller stage", opt([](QueryOption& q) {
         // Unlike the code-running operators, this one is refused because the stage writes to a
         // collection, and it gets a message of its own.
         q.Pipeline = {Document{{"$out", "copy"}}};
       }),
       "查询条件错误: 不允许写入集合的阶段$out (pipeline.0.$out)"},
      {"$merge in a caller stage", opt([](QueryOption& q) {
         q.Pipeline = {Document{{"$merge", "copy"}}};
       }),
       "查询条件错误: 不允许写入集合的阶段$merge (pipeline.0.$merge)"},
      {"a stage that is no document", opt([](QueryOption& q) { q.Pipeline = {"$match"}; }),
       "查询条件错误: pipeline.0: 聚合阶段须为文档"},
      {"negative skip", opt([](QueryOption& q) { q.Skip = -1; }), "查询条件错误: skip不能为负数 (-1)"},
      {"negative limit", opt([](QueryOption& q) { q.Limit = -5; }), "查询条件错误: limit不能为负数 (-5)"},
      {"sort direction", opt([](QueryOption& q) {
         q.Sort = {{"name", 2}};
       }),
       "查询条件错误: 排序方向只能是1或-1 (sort.name: 2)"},
      {"_id in group fields", opt([](QueryOption& q) {
         // The _id of a $group stage is its grouping key, which GroupBy supplies, so a group field
         // of that name would clash with it.
         q.GroupFields = {{"_id", "$model"}};
       }),
       "查询条件错误: groupFields不能含_id (分组键用groupBy)"},
      {"look-up of another kind", opt([](QueryOption& q) { q.QueryLookupList = {int32_t{1}}; }),
       "查询条件错误: queryLookupList.0: 查找项须为集合名或文档"},
      {"look-up with an unknown key", opt([](QueryOption& q) {
         q.QueryLookupList = {Document{{"from", "m"}, {"localField", "m"}, {"let", 1}}};
       }),
       "查询条件错误: queryLookupList.0: 未知的键let (可用: from, localField, foreignField, as, unwind)"},
      {"look-up without localField", opt([](QueryOption& q) {
         // The string "model" is a complete look-up and passes; the document after it lacks
         // localField, hence index 1 in the message.
         q.QueryLookupList = {"model", Document{{"from", "m"}}};
       }),
       "查询条件错误: queryLookupList.1: from和localField不能为空"},
      {"bad time word", opt([](QueryOption& q) {
         // Starts like a relative time word but has no count. In a time field this is an error and
         // not a plain string, and the path is appended to the message.
         q.Filter = {{"$or", Array{Document{{"startTime", "前天"}}}}};
       }),
       "查询条件错误: 无法识别的时间词\"前天\" (filter.$or.0.startTime)"},
  };
  for (const auto& c : cases) {
    auto p = TranslateQuery(c.q, Paging::kPaged, At(2026, 3, 1, 10, 30, 0));
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().Text(), c.error) << c.name;
  }
}

// If each word read the clock anew, a query running across midnight could mix ranges from two
// different days. Three words, one of them nested under $or, must therefore share a single
// reading.
TEST(TranslateQuery, ReadsTheClockOncePerQuery) {
  int calls = 0;
  // Captures the counter by reference, so calls made through the stored function show up in the
  // local variable.
  TimeBasis basis{[&calls] {
                    ++calls;
                    return Time::Date(2026, 3, 1, 10, 30, 0, 0, kCST);
                  },
                  kCST};
  QueryOption q;
  q.Filter = {{"createTime", "今天"}, {"updateTime", "前1小时"}, {"$or", Array{Document{{"endTime", "本月"}}}}};
  ASSERT_TRUE(TranslateQuery(q, Paging::kNone, basis));
  EXPECT_EQ(calls, 1);
}

struct WordCase {
  const char* word;
  const char* start;  // "" when the text is no time word
  const char* end;
};

// The zone given here only affects how the results are printed; the days themselves follow
// basis.Zone. A fatal assertion leaves just this helper, so the calling test carries on with its
// next statement.
void ExpectWords(const TimeBasis& basis, std::initializer_list<WordCase> cases, const Location& zone) {
  for (const auto& c : cases) {
    // The result has three outcomes: an error for a malformed word, success without a value for
    // text that is no time word, and success with a range.
    auto r = ParseTimeWord(c.word, basis);
    ASSERT_TRUE(r) << c.word << ": " << r.error().Text();
    if (*c.start == '\0') {
      EXPECT_FALSE(r->has_value()) << c.word;
      continue;
    }
    ASSERT_TRUE(r->has_value()) << c.word;
    EXPECT_EQ((*r)->Start.In(zone).FormatRFC3339Nano(), c.start) << c.word;
    EXPECT_EQ((*r)->End.In(zone).FormatRFC3339Nano(), c.end) << c.word;
  }
}

// Calendar words snap to midnight, while counted ones keep the time of day: 今天 starts at 00:00,
// but 前3天 runs from 10:30 on 26 February to 10:30 on 1 March.
TEST(ParseTimeWord, CalendarWordsAtMonthEndOnASunday) {
  // Sunday 1 March 2026: yesterday is in February, the week began on 23 February.
  ExpectWords(At(2026, 3, 1, 10, 30, 0),
              {
                  {"今天", "2026-03-01T00:00:00+08:00", "2026-03-02T00:00:00+08:00"},
                  {"昨天", "2026-02-28T00:00:00+08:00", "2026-03-01T00:00:00+08:00"},
                  {"本周", "2026-02-23T00:00:00+08:00", "2026-03-02T00:00:00+08:00"},
                  {"上周", "2026-02-16T00:00:00+08:00", "2026-02-23T00:00:00+08:00"},
                  {"本月", "2026-03-01T00:00:00+08:00", "2026-04-01T00:00:00+08:00"},
                  {"上月", "2026-02-01T00:00:00+08:00", "2026-03-01T00:00:00+08:00"},
                  {"今年", "2026-01-01T00:00:00+08:00", "2027-01-01T00:00:00+08:00"},
                  {"去年", "2025-01-01T00:00:00+08:00", "2026-01-01T00:00:00+08:00"},
                  {"前3天", "2026-02-26T10:30:00+08:00", "2026-03-01T10:30:00+08:00"},
                  {"后2小时", "2026-03-01T10:30:00+08:00", "2026-03-01T12:30:00+08:00"},
              },
              kCST);
}

// At exactly midnight 今天 starts at the current instant itself and must not slip back a day.
// Stepping back by a second, a month or a week all have to carry into the previous year.
TEST(ParseTimeWord, CalendarWordsAtNewYearsMidnight) {
  // Thursday 1 January 2026, 00:00 exactly: the week and last month lie in 2025.
  ExpectWords(At(2026, 1, 1, 0, 0, 0),
              {
                  {"今天", "2026-01-01T00:00:00+08:00", "2026-01-02T00:00:00+08:00"},
                  {"昨天", "2025-12-31T00:00:00+08:00", "2026-01-01T00:00:00+08:00"},
                  {"本周", "2025-12-29T00:00:00+08:00", "2026-01-05T00:00:00+08:00"},
                  {"上周", "2025-12-22T00:00:00+08:00", "2025-12-29T00:00:00+08:00"},
                  {"本月", "2026-01-01T00:00:00+08:00", "2026-02-01T00:00:00+08:00"},
                  {"上月", "2025-12-01T00:00:00+08:00", "2026-01-01T00:00:00+08:00"},
                  {"去年", "2025-01-01T00:00:00+08:00", "2026-01-01T00:00:00+08:00"},
                  {"前1月", "2025-12-01T00:00:00+08:00", "2026-01-01T00:00:00+08:00"},
                  {"前1秒", "2025-12-31T23:59:59+08:00", "2026-01-01T00:00:00+08:00"},
              },
              kCST);
}

// One second into Monday is the sharpest test of the boundary: a week counted from Sunday would
// start on 1 March instead of 2 March.
TEST(ParseTimeWord, WeekStartsOnMonday) {
  // Monday 2 March 2026 just after midnight: this week starts today.
  ExpectWords(At(2026, 3, 2, 0, 0, 1),
              {
                  {"本周", "2026-03-02T00:00:00+08:00", "2026-03-09T00:00:00+08:00"},
                  {"上周", "2026-02-23T00:00:00+08:00", "2026-03-02T00:00:00+08:00"},
              },
              kCST);
}

TEST(ParseTimeWord, DaysAreTheZonesDays) {
  // 20:00 UTC on 28 February is already 1 March in UTC+8.
  Time now = Time::Date(2026, 2, 28, 20, 0, 0, 0, Location::UTC());
  // The clock's own time is in UTC while the basis names UTC+8, so the expected days show that the
  // basis zone wins.
  TimeBasis basis{[now] { return now; }, kCST};
  ExpectWords(basis,
              {
                  {"今天", "2026-03-01T00:00:00+08:00", "2026-03-02T00:00:00+08:00"},
                  {"本月", "2026-03-01T00:00:00+08:00", "2026-04-01T00:00:00+08:00"},
              },
              kCST);
  // The same instant read in UTC is still 28 February, so only the zone moves 今天 by a day.
  basis.Zone = Location::UTC();
  ExpectWords(basis, {{"今天", "2026-02-28T00:00:00Z", "2026-03-01T00:00:00Z"}}, Location::UTC());
}

// Covers the spellings of each unit, with and without 个 or 钟. Leading zeros are accepted, so 前007天
// goes back seven days to 24 March. A month back from the 31st lands on 29 February in 2024, but
// thirteen months back lands on 28 February 2023.
TEST(ParseTimeWord, CountsAndUnits) {
  // Sunday 31 March 2024 (a leap year), 08:15:30.
  ExpectWords(At(2024, 3, 31, 8, 15, 30),
              {
                  {"前30秒", "2024-03-31T08:15:00+08:00", "2024-03-31T08:15:30+08:00"},
                  {"后10秒钟", "2024-03-31T08:15:30+08:00", "2024-03-31T08:15:40+08:00"},
                  {"前5分钟", "2024-03-31T08:10:30+08:00", "2024-03-31T08:15:30+08:00"},
                  {"前5分", "2024-03-31T08:10:30+08:00", "2024-03-31T08:15:30+08:00"},
                  {"前9个小时", "2024-03-30T23:15:30+08:00", "2024-03-31T08:15:30+08:00"},
                  {"后3日", "2024-03-31T08:15:30+08:00", "2024-04-03T08:15:30+08:00"},
                  {"前2周", "2024-03-17T08:15:30+08:00", "2024-03-31T08:15:30+08:00"},
                  {"前1星期", "2024-03-24T08:15:30+08:00", "2024-03-31T08:15:30+08:00"},
                  {"后1个星期", "2024-03-31T08:15:30+08:00", "2024-04-07T08:15:30+08:00"},
                  // Month ends are kept inside the shorter month.
                  {"前1个月", "2024-02-29T08:15:30+08:00", "2024-03-31T08:15:30+08:00"},
                  {"后2月", "2024-03-31T08:15:30+08:00", "2024-05-31T08:15:30+08:00"},
                  {"前13个月", "2023-02-28T08:15:30+08:00", "2024-03-31T08:15:30+08:00"},
                  {"前1年", "2023-03-31T08:15:30+08:00", "2024-03-31T08:15:30+08:00"},
                  {"前007天", "2024-03-24T08:15:30+08:00", "2024-03-31T08:15:30+08:00"},
                  // Not time words: left to the filter as they are.
                  {"2024-03-31", "", ""},
                  {"今日", "", ""},
                  {"", "", ""},
              },
              kCST);
  // 29 February plus a year is the last day of February.
  ExpectWords(At(2024, 2, 29, 12, 0, 0), {{"后1年", "2024-02-29T12:00:00+08:00", "2025-02-28T12:00:00+08:00"}}, kCST);
}

// Text that begins with 前 or 后 is taken as an attempt at a counted word, so a missing count, a
// missing unit, a Chinese numeral or trailing text is an error. Other unknown text, such as 今日
// above, is left alone.
TEST(ParseTimeWord, MalformedWordsAreErrors) {
  const TimeBasis basis = At(2026, 3, 1, 10, 30, 0);
  // The last two rows sit just outside the allowed counts of 1 to 999999. They get a range message
  // instead of the one for unrecognised words.
  const std::pair<const char*, const char*> cases[] = {
      {"前天", "查询条件错误: 无法识别的时间词\"前天\""},
      {"后天", "查询条件错误: 无法识别的时间词\"后天\""},
      {"前3", "查询条件错误: 无法识别的时间词\"前3\""},
      {"前3个", "查询条件错误: 无法识别的时间词\"前3个\""},
      {"前三天", "查询条件错误: 无法识别的时间词\"前三天\""},
      {"后3天前", "查询条件错误: 无法识别的时间词\"后3天前\""},
      {"前0天", "查询条件错误: 时间词\"前0天\"的数量超出范围(1到999999)"},
      {"前1000000天", "查询条件错误: 时间词\"前1000000天\"的数量超出范围(1到999999)"},
  };
  for (const auto& [word, text] : cases) {
    auto r = ParseTimeWord(word, basis);
    ASSERT_FALSE(r) << word;
    EXPECT_EQ(r.error().Text(), text) << word;
  }
}

// The process's local zone with daylight saving (POSIX rule for central
// Europe: summer time from the last Sunday of March, 02:00 -> 03:00).
class LocalZoneWithDST : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // Remembers whether TZ existed at all, so that TearDown can remove it again instead of leaving
    // it set to an empty value.
    had_ = old != nullptr;
    // Copied at once, since the setenv call below may invalidate the pointer that getenv returned.
    if (had_) old_ = old;
    // POSIX offsets count westward, so CET-1 means one hour ahead of UTC. M3.5.0 is the last
    // Sunday of March, and the /3 puts the change back in October at 03:00.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // Makes the C library read the changed TZ; the same call in TearDown puts the restored zone
    // into effect for later tests.
    tzset();
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// 29 March has only 23 hours here. Two days back keeps the clock at 12:00 on 28 March, but 48
// hours back is a fixed span and arrives at 11:00. 昨天 starts at offset +01:00 and ends at +02:00.
TEST_F(LocalZoneWithDST, DaysKeepTheWallClockAcrossTheChange) {
  // Monday 30 March 2026 12:00 summer time; the clocks went forward on Sunday.
  const Location local = Location::Local();
  Time now = Time::Date(2026, 3, 30, 12, 0, 0, 0, local);
  TimeBasis basis{[now] { return now; }, local};
  ExpectWords(basis,
              {
                  {"昨天", "2026-03-29T00:00:00+01:00", "2026-03-30T00:00:00+02:00"},
                  {"前2天", "2026-03-28T12:00:00+01:00", "2026-03-30T12:00:00+02:00"},
                  {"前48小时", "2026-03-28T11:00:00+01:00", "2026-03-30T12:00:00+02:00"},
                  {"上周", "2026-03-23T00:00:00+01:00", "2026-03-30T00:00:00+02:00"},
              },
              local);
}

// Only the last part of a dotted path counts, so record.time is a time field and time.value is
// not. That part must be time or date, or end in Time or Date as a separate word: updated contains
// "date" but doesn't qualify.
TEST(IsTimeField, ByName) {
  for (const char* f : {"time", "date", "createTime", "timeoutTime", "record.time", "a.b.startDate"}) {
    EXPECT_TRUE(IsTimeField(f)) << f;
  }
  for (const char* f : {"name", "timeout", "times", "time.value", "timestamp", "updated", "dateList"}) {
    EXPECT_FALSE(IsTimeField(f)) << f;
  }
}

}  // namespace
}  // namespace service::init::mongodb
