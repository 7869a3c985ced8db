/*
 * Turns a caller's query description into aggregation pipelines, one for the documents and one for
 * counting them. Operators are checked first on the input as given; the filter is then cleaned,
 * and time words in its time fields become date ranges. Lookup, sort and group settings become
 * stages, which are put together in an order that depends on the options. Failures in the input
 * come back as errors that share one prefix and mostly name the path of the offending key. Nothing
 * here talks to the server, and the current time comes from the caller's TimeBasis.
 */
#include "service/init/mongodb/query.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>

#include "service/errors/wrap.h"
#include "service/init/mongodb/convert.h"
#include "service/util/formatx/formatx.h"

namespace service::init::mongodb {

namespace {

using util::formatx::Sprintf;
using util::timex::Time;

constexpr std::string_view kQueryError = "查询条件错误: ";

errors::Error QueryError(std::string text) { return errors::Error(std::string(kQueryError) + text); }

// Operators that make the server run caller code, and stages that write.
constexpr std::array<std::string_view, 3> kCodeOperators = {"$where", "$function", "$accumulator"};
constexpr std::array<std::string_view, 2> kWriteStages = {"$out", "$merge"};

template <std::size_t N>
bool OneOf(std::string_view key, const std::array<std::string_view, N>& set) {
  for (auto s : set) {
    if (key == s) return true;
  }
  return false;
}

Status CheckKey(std::string_view key, const std::string& path) {
  if (OneOf(key, kCodeOperators)) {
    return errors::Fail(QueryError(Sprintf("不允许在服务端执行代码的运算符%s (%s)", key, path)));
  }
  if (OneOf(key, kWriteStages)) {
    return errors::Fail(QueryError(Sprintf("不允许写入集合的阶段%s (%s)", key, path)));
  }
  return {};
}

// Checks keys at every depth of both document kinds and of arrays, stopping at the first refusal.
// The path grows with each step, so a refused key is reported as, for example,
// "filter.$or.0.$where". Text values are not inspected, only keys.
Status WalkOperators(const Value& v, const std::string& path) {
  if (const auto* d = v.Get<Document>()) {
    for (const auto& [k, e] : *d) {
      std::string p = path + "." + k;
      STATUS_RETURN_IF_ERROR(CheckKey(k, p));
      STATUS_RETURN_IF_ERROR(WalkOperators(e, p));
    }
  } else if (const auto* o = v.Get<OrderedDocument>()) {
    for (const auto& [k, e] : *o) {
      std::string p = path + "." + k;
      STATUS_RETURN_IF_ERROR(CheckKey(k, p));
      STATUS_RETURN_IF_ERROR(WalkOperators(e, p));
    }
  } else if (const auto* a = v.Get<Array>()) {
    for (std::size_t i = 0; i < a->size(); ++i) {
      STATUS_RETURN_IF_ERROR(WalkOperators((*a)[i], path + "." + std::to_string(i)));
    }
  }
  return {};
}

// --- Time words -------------------------------------------------------------------

enum class Unit { kSecond, kMinute, kHour, kDay, kWeek, kMonth, kYear };

struct UnitWord {
  std::string_view word;
  Unit unit;
};

// The whole text after the number must equal one of these words, so their order does not matter
// and a short word cannot hide a longer one.
constexpr std::array<UnitWord, 14> kUnits = {{
    {"秒", Unit::kSecond},
    {"秒钟", Unit::kSecond},
    {"分", Unit::kMinute},
    {"分钟", Unit::kMinute},
    {"小时", Unit::kHour},
    {"个小时", Unit::kHour},
    {"天", Unit::kDay},
    {"日", Unit::kDay},
    {"周", Unit::kWeek},
    {"星期", Unit::kWeek},
    {"个星期", Unit::kWeek},
    {"月", Unit::kMonth},
    {"个月", Unit::kMonth},
    {"年", Unit::kYear},
}};

constexpr std::string_view kBefore = "前";
constexpr std::string_view kAfter = "后";
// Largest accepted count; the six-digit length test in ParseWordAt depends on it, so the two must
// change together.
constexpr int64_t kMaxCount = 999999;

// The day handed over may lie outside the month (0 or 32, say); Time::Date is relied on to carry
// it into the neighbouring month.
Time Midnight(const util::timex::Civil& c, int64_t day_offset, const util::timex::Location& zone) {
  return Time::Date(c.year, c.month, c.day + day_offset, 0, 0, 0, 0, zone);
}

// Monday = 0 ... Sunday = 6 of a calendar date.
int WeekdayFromMonday(const util::timex::Civil& c) {
  // The remainder is negative for dates before 1970, so 7 is added before the final modulo. Day 0
  // gives 3 (Thursday) and day -1 gives (-1 + 7 + 3) % 7 = 2 (Wednesday).
  int64_t days = util::timex::DaysFromCivil(c.year, c.month, c.day);
  // 1970-01-01 was a Thursday (3 days after a Monday).
  return static_cast<int>(((days % 7) + 7 + 3) % 7);
}

// `now` moved by `n` units (negative: back) on the local calendar of its zone.
Time Shift(const Time& now, Unit unit, int64_t n, const util::timex::Location& zone) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const util::timex::Civil c = now.In(zone).Fields();
  switch (unit) {
    // Seconds, minutes and hours are added as elapsed time, whereas the larger units below keep
    // the clock reading and move the calendar date.
    case Unit::kSecond: return now.Add(seconds(n)).In(zone);
    case Unit::kMinute: return now.Add(minutes(n)).In(zone);
    case Unit::kHour: return now.Add(hours(n)).In(zone);
    case Unit::kDay:
    case Unit::kWeek: {
      int64_t days = unit == Unit::kWeek ? 7 * n : n;
      return Time::Date(c.year, c.month, c.day + days, c.hour, c.minute, c.second, c.nanosecond, zone);
    }
    case Unit::kMonth:
    case Unit::kYear: {
      // Months are counted from year 0 so that year borders need no special case: January 2024
      // back one month is 24288 - 1 = 24287, which gives year 2023 and month 12.
      int64_t months = c.year * 12 + (c.month - 1) + (unit == Unit::kYear ? 12 * n : n);
      // Integer division rounds towards zero, so a negative count is rounded down by hand: -1
      // gives year -1, month 12.
      int64_t year = months >= 0 ? months / 12 : -((-months + 11) / 12);
      int month = static_cast<int>(months - year * 12) + 1;
      // The day is capped at the length of the target month: 31 March 2024 back one month is 29
      // February, not a date in March.
      int day = std::min(c.day, util::timex::DaysIn(month, year));
      return Time::Date(year, month, day, c.hour, c.minute, c.second, c.nanosecond, zone);
    }
  }
  return now;
}

// Has three outcomes: a range for a time word, an empty optional for text that is none, and an
// error for text that starts like a counted word but is malformed or out of range.
Result<std::optional<TimeRange>> ParseWordAt(std::string_view word, const Time& now_any,
                                             const util::timex::Location& zone) {
  const Time now = now_any.In(zone);
  const util::timex::Civil c = now.Fields();
  auto range = [](Time a, Time b) -> Result<std::optional<TimeRange>> {
    return std::optional<TimeRange>(TimeRange{std::move(a), std::move(b)});
  };
  if (word == "今天") return range(Midnight(c, 0, zone), Midnight(c, 1, zone));
  if (word == "昨天") return range(Midnight(c, -1, zone), Midnight(c, 0, zone));
  if (word == "本周" || word == "上周") {
    int wd = WeekdayFromMonday(c);
    // On a Wednesday wd is 2, so this week runs from 2 days back to 5 days ahead, and last week
    // from 9 days back to 2 days back. Each end is the midnight after the last day.
    if (word == "本周") return range(Midnight(c, -wd, zone), Midnight(c, 7 - wd, zone));
    return range(Midnight(c, -wd - 7, zone), Midnight(c, -wd, zone));
  }
  if (word == "本月") {
    // In December this asks for month 13, and in January the branch below asks for month 0; both
    // rely on Time::Date to carry the year.
    return range(Time::Date(c.year, c.month, 1, 0, 0, 0, 0, zone),
                 Time::Date(c.year, c.month + 1, 1, 0, 0, 0, 0, zone));
  }
  if (word == "上月") {
    return range(Time::Date(c.year, c.month - 1, 1, 0, 0, 0, 0, zone),
                 Time::Date(c.year, c.month, 1, 0, 0, 0, 0, zone));
  }
  if (word == "今年")
    return range(Time::Date(c.year, 1, 1, 0, 0, 0, 0, zone), Time::Date(c.year + 1, 1, 1, 0, 0, 0, 0, zone));
  if (word == "去年")
    return range(Time::Date(c.year - 1, 1, 1, 0, 0, 0, 0, zone), Time::Date(c.year, 1, 1, 0, 0, 0, 0, zone));

  const bool before = word.starts_with(kBefore);
  // Ordinary text ends here without an error, so the caller keeps it as a plain value to compare
  // with.
  if (!before && !word.starts_with(kAfter)) return std::optional<TimeRange>();
  auto bad = [&] { return errors::Fail(QueryError(Sprintf("无法识别的时间词\"%s\"", word))); };
  // Sizes are in bytes, since the prefix is a multi-byte character. For "前7天" the rest is "7天",
  // which splits into the number 7 and the unit "天".
  std::string_view rest = word.substr(before ? kBefore.size() : kAfter.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return bad();
  // More than six digits (after leading zeros) is out of range either way.
  std::string_view number = rest.substr(0, digits);
  while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
  // Testing the length before converting keeps strtoll far from overflow. A number of zeros only
  // has shrunk to "0" by now and fails the lower bound below.
  if (number.size() > 6) {
    return errors::Fail(QueryError(Sprintf("时间词\"%s\"的数量超出范围(1到%d)", word, kMaxCount)));
  }
  int64_t n = std::strtoll(std::string(number).c_str(), nullptr, 10);
  if (n < 1) return errors::Fail(QueryError(Sprintf("时间词\"%s\"的数量超出范围(1到%d)", word, kMaxCount)));
  std::string_view unit_word = rest.substr(digits);
  for (const auto& u : kUnits) {
    if (u.word != unit_word) continue;
    // The current moment is the end of a range that looks back and the start of one that looks
    // ahead: "前7天" is [now - 7 days, now).
    if (before) return range(Shift(now, u.unit, -n, zone), now);
    return range(now, Shift(now, u.unit, n, zone));
  }
  return bad();
}

// The end is exclusive, so adjacent ranges such as yesterday and today share a boundary without
// both matching it.
Value DateRange(const TimeRange& r) {
  OrderedDocument d;
  d.emplace_back("$gte", DateTime{r.Start.UnixMilli()});
  d.emplace_back("$lt", DateTime{r.End.UnixMilli()});
  return Value(std::move(d));
}

// Changes the filter in place. It descends only through the logical operators, and only a time
// field whose value is directly a text is replaced; {"createTime": {"$gte": "今天"}} stays as it is.
Status RewriteTimeWords(Document& doc, const std::string& path, const Time& now, const util::timex::Location& zone) {
  for (auto& [key, v] : doc) {
    std::string p = path + "." + key;
    if (key == "$and" || key == "$or" || key == "$nor") {
      if (auto* a = v.Get<Array>()) {
        for (std::size_t i = 0; i < a->size(); ++i) {
          if (auto* sub = (*a)[i].Get<Document>()) {
            STATUS_RETURN_IF_ERROR(RewriteTimeWords(*sub, p + "." + std::to_string(i), now, zone));
          }
        }
      }
      continue;
    }
    if (key.starts_with('$') || !IsTimeField(key)) continue;
    const auto* text = v.Get<std::string>();
    if (text == nullptr) continue;
    auto r = ParseWordAt(*text, now, zone);
    if (!r) return errors::Fail(errors::Wrapf(r.error(), "%s (%s)", r.error(), p));
    // An empty result means the text was no time word, and the value is left alone. The assignment
    // destroys the string that text points to, so text must not be used afterwards.
    if (*r) v = DateRange(**r);
  }
  return {};
}

// --- Stages -----------------------------------------------------------------------

Value Stage(std::string_view name, Value body) {
  Document d;
  d.emplace(std::string(name), std::move(body));
  return Value(std::move(d));
}

// An entry is either a collection name or a document of settings. The name "user" alone joins
// collection "user" where its "_id" equals the local field "user", and the result replaces that
// field.
Result<Array> LookupStages(const Array& list) {
  Array out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string where = "queryLookupList." + std::to_string(i);
    std::string from, local, foreign = "_id", as;
    bool unwind = false;
    if (const auto* name = list[i].Get<std::string>()) {
      from = local = as = *name;
    } else if (const auto* d = list[i].Get<Document>()) {
      for (const auto& [k, v] : *d) {
        if (k == "unwind") {
          const auto* b = v.Get<bool>();
          if (b == nullptr) return errors::Fail(QueryError(Sprintf("%s.unwind须为true或false", where)));
          unwind = *b;
          continue;
        }
        std::string* field = k == "from"           ? &from
                             : k == "localField"   ? &local
                             : k == "foreignField" ? &foreign
                             : k == "as"           ? &as
                                                   : nullptr;
        if (field == nullptr) {
          return errors::Fail(
              QueryError(Sprintf("%s: 未知的键%s (可用: from, localField, foreignField, as, unwind)", where, k)));
        }
        const auto* s = v.Get<std::string>();
        if (s == nullptr) return errors::Fail(QueryError(Sprintf("%s.%s须为文本", where, k)));
        *field = *s;
      }
      // The default is set after the loop because the document is unordered, so localField may be
      // read after any other key.
      if (as.empty()) as = local;
    } else {
      return errors::Fail(QueryError(Sprintf("%s: 查找项须为集合名或文档", where)));
    }
    if (from.empty() || local.empty() || foreign.empty() || as.empty()) {
      return errors::Fail(QueryError(Sprintf("%s: from和localField不能为空", where)));
    }
    OrderedDocument lookup;
    lookup.emplace_back("from", from);
    lookup.emplace_back("localField", local);
    lookup.emplace_back("foreignField", foreign);
    lookup.emplace_back("as", as);
    out.push_back(Stage("$lookup", Value(std::move(lookup))));
    if (unwind) {
      OrderedDocument u;
      u.emplace_back("path", "$" + as);
      // Keeps documents whose lookup found nothing; a plain $unwind would drop them from both the
      // results and the count.
      u.emplace_back("preserveNullAndEmptyArrays", true);
      out.push_back(Stage("$unwind", Value(std::move(u))));
    }
  }
  return out;
}

// Sort keys take effect in sequence, so they go into an OrderedDocument. An empty list yields no
// stage, because the server refuses an empty $sort.
Result<std::optional<Value>> SortStage(const std::vector<std::pair<std::string, int64_t>>& sort) {
  if (sort.empty()) return std::optional<Value>();
  OrderedDocument keys;
  for (const auto& [field, dir] : sort) {
    if (field.empty()) return errors::Fail(QueryError("排序字段不能为空"));
    if (dir != 1 && dir != -1) {
      return errors::Fail(QueryError(Sprintf("排序方向只能是1或-1 (sort.%s: %d)", field, dir)));
    }
    keys.emplace_back(field, dir == 1 ? int32_t{1} : int32_t{-1});
  }
  return std::optional<Value>(Stage("$sort", Value(std::move(keys))));
}

}  // namespace

bool IsTimeField(std::string_view field) {
  // Only the last path segment counts: "task.createTime" is a time field, while "runtime" is not,
  // as the suffix test is case-sensitive.
  if (auto dot = field.rfind('.'); dot != std::string_view::npos) field = field.substr(dot + 1);
  return field == "time" || field == "date" || field.ends_with("Time") || field.ends_with("Date");
}

Status CheckQueryOperators(const Value& v, std::string_view where) { return WalkOperators(v, std::string(where)); }

Result<std::optional<TimeRange>> ParseTimeWord(std::string_view word, const TimeBasis& basis) {
  return ParseWordAt(word, basis.Now(), basis.Zone);
}

namespace {

Result<Document> FilterAt(const Document& filter, const Time& now, const util::timex::Location& zone) {
  // The check runs before the cleaning, which renames and drops keys, so the reported path matches
  // what the caller wrote.
  STATUS_RETURN_IF_ERROR(CheckQueryOperators(Value(filter), "filter"));
  Value cleaned = RemoveEmptyOrNilArray(Value(filter));
  // A filter that is dropped as a whole (an empty "$in" at its top) has no
  // condition left.
  Document doc;
  if (auto* d = cleaned.Get<Document>()) doc = std::move(*d);
  STATUS_RETURN_IF_ERROR(RewriteTimeWords(doc, "filter", now, zone));
  return doc;
}

}  // namespace

Result<Document> TranslateFilter(const Document& filter, const TimeBasis& basis) {
  return FilterAt(filter, basis.Now(), basis.Zone);
}

Result<QueryPipelines> TranslateQuery(const QueryOption& q, Paging paging, const TimeBasis& basis) {
  // Every caller-supplied part is checked before anything is built.
  STATUS_RETURN_IF_ERROR(CheckQueryOperators(Value(q.Project), "project"));
  STATUS_RETURN_IF_ERROR(CheckQueryOperators(Value(q.GroupBy), "groupBy"));
  STATUS_RETURN_IF_ERROR(CheckQueryOperators(Value(q.GroupFields), "groupFields"));
  STATUS_RETURN_IF_ERROR(CheckQueryOperators(Value(q.QueryLookupList), "queryLookupList"));
  STATUS_RETURN_IF_ERROR(CheckQueryOperators(Value(q.Pipeline), "pipeline"));

  Document filter;
  if (!q.Filter.empty()) {
    // The operator check of the filter happens inside FilterAt, which is why the filter is absent
    // from the checks above.
    STATUS_TRY(filter, FilterAt(q.Filter, basis.Now(), basis.Zone));
  }
  STATUS_TRY(Array lookups, LookupStages(q.QueryLookupList));
  STATUS_TRY(std::optional<Value> sort, SortStage(q.Sort));
  // The operator check accepts a plain text or number as a stage, so the kind of each stage is
  // tested separately.
  for (std::size_t i = 0; i < q.Pipeline.size(); ++i) {
    if (!q.Pipeline[i].Is<Document>() && !q.Pipeline[i].Is<OrderedDocument>()) {
      return errors::Fail(QueryError(Sprintf("pipeline.%d: 聚合阶段须为文档", static_cast<int64_t>(i))));
    }
  }
  // The grouping key is later added with emplace, which would not replace an "_id" already
  // present.
  if (q.GroupFields.contains("_id")) return errors::Fail(QueryError("groupFields不能含_id (分组键用groupBy)"));
  if (paging == Paging::kPaged) {
    if (q.Skip && *q.Skip < 0) return errors::Fail(QueryError(Sprintf("skip不能为负数 (%d)", *q.Skip)));
    if (q.Limit && *q.Limit < 0) return errors::Fail(QueryError(Sprintf("limit不能为负数 (%d)", *q.Limit)));
  }

  // `count` gets every stage that can change which documents come out.
  Array body, count;
  auto both = [&](const Value& stage) {
    body.push_back(stage);
    count.push_back(stage);
  };
  auto match = [&] {
    if (!filter.empty()) both(Stage("$match", Value(filter)));
    // The sort goes into the body alone, as the count pipeline carries no ordering.
    if (q.SortFirst && sort) body.push_back(*sort);
  };
  // Matching before the lookups joins fewer documents. With HasForeignKey the match has to wait,
  // since a filter on joined fields finds them only after $lookup.
  if (!q.HasForeignKey) match();
  for (const auto& s : lookups) both(s);
  if (q.HasForeignKey) match();
  for (const auto& s : q.Pipeline) both(s);
  if (!q.GroupBy.empty() || !q.GroupFields.empty()) {
    Document group = q.GroupFields;
    // A null key puts all documents into one group, so groupFields without groupBy give totals
    // over the whole selection.
    group.emplace("_id", q.GroupBy.empty() ? Value() : Value(q.GroupBy));
    both(Stage("$group", Value(std::move(group))));
  }
  // Placed here, the sort sees the output of the lookups, the caller's stages and the grouping, so
  // it can order by computed fields.
  if (!q.SortFirst && sort) body.push_back(*sort);
  if (paging == Paging::kPaged) {
    // Skip must precede limit: skip 20 and limit 10 give documents 21 to 30. Zero adds no stage,
    // so a limit of 0 means unlimited. Neither reaches the count, which covers every page.
    if (q.Skip && *q.Skip > 0) body.push_back(Stage("$skip", Value(*q.Skip)));
    if (q.Limit && *q.Limit > 0) body.push_back(Stage("$limit", Value(*q.Limit)));
  }
  // The projection comes last so that the sort can still use fields it removes.
  if (!q.Project.empty()) body.push_back(Stage("$project", Value(q.Project)));

  QueryPipelines out;
  if (!q.WithoutBody) out.Body = std::move(body);
  // WithoutBody produces the count pipeline even when WithCount is unset, and leaves Body as it
  // was initialised.
  if (q.WithCount || q.WithoutBody) {
    // An empty list would make the store answer with its estimate.
    if (count.empty()) count.push_back(Stage("$match", Value(Document{})));
    out.Count = std::move(count);
  }
  return out;
}

}  // namespace service::init::mongodb
