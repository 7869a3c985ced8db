/*
 * Stores rows in TDengine through generated SQL and turns query answers into the facade's cells.
 * Write runs one insert task per row on the executor, limits how many are in flight, and waits
 * until each has finished or its watch has run out; both sides meet in Flights, under its mutex.
 * An insert is tried first, and databases, tables or columns are created only when the error text
 * says they are missing. Names and texts of a row pass through the two quoting functions before
 * they enter a statement.
 */
#include "service/init/tsdb/taos.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <type_traits>
#include <vector>

#include "service/errors/wrap.h"
#include "service/logger/logger.h"
#include "service/util/formatx/formatx.h"
#include "service/util/stringx/stringx.h"

namespace service::init::tsdb {

using errors::Fail;
using util::formatx::Sprintf;
using Clock = std::chrono::steady_clock;

namespace {

// Serves text fields and all tags, so new tables hold at most 100 bytes in each of them.
constexpr const char* kTextType = "binary(100)";
constexpr const char* kBoolType = "bool";
// Integers and fractions share one type, so a field that is 3 in one row and 3.5 in the next fits
// the same column. Integers beyond 2^53 are rounded there.
constexpr const char* kNumberType = "double";

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

using util::stringx::ToUpper;

// The column type and the literal of one field value.
errors::Result<std::pair<std::string, std::string>> FieldColumn(const std::string& name, const util::json::Value& v) {
  using T = util::json::Value::value_t;
  switch (v.type()) {
    case T::string: {
      STATUS_TRY(auto lit, QuoteTaosString(v.get<std::string>()));
      return std::pair{std::string(kTextType), lit};
    }
    case T::boolean: return std::pair{std::string(kBoolType), std::string(v.get<bool>() ? "true" : "false")};
    case T::number_integer: return std::pair{std::string(kNumberType), std::to_string(v.get<int64_t>())};
    case T::number_unsigned: return std::pair{std::string(kNumberType), std::to_string(v.get<uint64_t>())};
    case T::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return Fail(Sprintf("field %q: %v is not a number TDengine can store", name, d));
      // Marshal keeps small values that std::to_string would lose: with its six decimals 0.0000001
      // would become 0.000000.
      auto text = util::json::Marshal(v);
      if (!text) return Fail(text.error());
      return std::pair{std::string(kNumberType), *text};
    }
    default:
      // Nothing else has a column type; its text is never put into a statement.
      return Fail(Sprintf("field %q: a value of kind %s cannot be written", name, std::string(v.type_name())));
  }
}

// Gives a stored tag the text form in which it can be compared with the tag values of a row, which
// are plain strings.
std::string CellText(const taos::sql::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>)
          return "";
        else if constexpr (std::is_same_v<X, bool>)
          return x ? "true" : "false";
        else if constexpr (std::is_same_v<X, std::string>)
          return x;
        else if constexpr (std::is_same_v<X, double>)
          return util::json::Marshal(util::json::Value(x)).value_or("");
        else
          return std::to_string(x);
      },
      v);
}

// Numbers are passed on as decimal text, so a 64-bit integer above 2^53 keeps all its digits
// instead of being rounded to a double.
Cell ToCell(const taos::sql::Value& v) {
  if (const auto* t = std::get_if<std::string>(&v)) return RewriteTextCell(*t);
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* i = std::get_if<int64_t>(&v)) return Number{std::to_string(*i)};
  if (const auto* u = std::get_if<uint64_t>(&v)) return Number{std::to_string(*u)};
  if (const auto* d = std::get_if<double>(&v)) {
    auto t = util::json::Marshal(util::json::Value(*d));
    if (t) return Number{*t};
  }
  return nullptr;  // null, or a NaN or infinity that no JSON number holds
}

// The length is tested before any character is read, so a range past the end gives false.
bool Digits(std::string_view s, std::size_t from, std::size_t n) {
  if (from + n > s.size()) return false;
  for (std::size_t i = from; i < from + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Checks nothing itself: the caller must have run Digits on the same range. The ranges used here
// have at most four digits, which fit an int.
int Num(std::string_view s, std::size_t from, std::size_t n) {
  int v = 0;
  for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// Whether `s` reads as a local time "YYYY-MM-DD hh:mm:ss." followed by
// exactly `digits` fraction digits (a real calendar date and clock time).
bool IsLocalTime(std::string_view s, std::size_t digits) {
  // The length comes first because the fixed positions after it are read unchecked. Three fraction
  // digits mean 23 characters, with the fraction starting at index 20.
  if (s.size() != 20 + digits || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':' ||
      s[19] != '.')
    return false;
  if (!Digits(s, 0, 4) || !Digits(s, 5, 2) || !Digits(s, 8, 2) || !Digits(s, 11, 2) || !Digits(s, 14, 2) ||
      !Digits(s, 17, 2) || !Digits(s, 20, digits))
    return false;
  int year = Num(s, 0, 4), month = Num(s, 5, 2), day = Num(s, 8, 2);
  int hour = Num(s, 11, 2), minute = Num(s, 14, 2), second = Num(s, 17, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  // 2024 and 2000 are leap years, 1900 is not, so 1900-02-29 is refused as a date.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int max_day = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= max_day && hour <= 23 && minute <= 59 && second <= 59;
}

// "YYYY-MM-DD hh:mm:ss.fff" as "YYYY-MM-DDThh:mm:ss.fff+08:00".
std::string Shown(std::string_view s) {
  std::string out(s);
  // Index 10 is the blank between date and time, which IsLocalTime has confirmed for the callers.
  // The clock digits stay as they are; the offset is only appended.
  out[10] = 'T';
  out += "+08:00";
  return out;
}

std::string WithoutNul(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\0') out += c;
  return out;
}

}  // namespace

// Backquotes are refused and not escaped, so the result has exactly two, at its ends. M_Dev
// becomes `m_dev`.
errors::Result<std::string> QuoteTaosIdent(std::string_view name) {
  if (name.empty()) return Fail("empty TDengine name");
  if (name.find('`') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return Fail(Sprintf("TDengine name %q holds a backquote or NUL character", std::string(name)));
  // Folded to lower case as TDengine folds names written without
  // backquotes, so the quoted name meets the same object.
  std::string out = "`";
  out += util::stringx::ToLower(name);
  out += '`';
  return out;
}

// Turns it's into 'it\'s'. Doubling the backslash matters as much as escaping the quote, since a
// text ending in a single backslash would otherwise swallow the closing quote. Bytes outside the
// listed cases, UTF-8 included, pass unchanged.
errors::Result<std::string> QuoteTaosString(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    switch (c) {
      case '\0': return Fail(Sprintf("TDengine text %q holds a NUL character", std::string(s)));
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '\'';
  return out;
}

std::string FormatTaosTime(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  // Integer division cuts toward zero, so negative times are shifted first. For ms = -1, secs is
  // -1000 / 1000 = -1 and frac is -1 + 1000 = 999, which keeps frac within 0 to 999.
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int frac = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  std::tm tm{};
  // Insert tasks run at the same time, so the reentrant form is needed; localtime would share one
  // static buffer. The result is in the time zone of the process.
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

std::string RewriteTextCell(std::string_view s) {
  // A text without a colon cannot be a time, so it skips the checks and only loses its NUL
  // characters.
  if (s.find(':') == std::string_view::npos) return WithoutNul(s);
  if (IsLocalTime(s, 3)) return Shown(s);
  // Two fraction digits, then one: padded after the first point to three
  // ("…00.25" reads as …00.025, "…00.5" as …00.005).
  for (auto [digits, pad] : {std::pair<std::size_t, const char*>{2, ".0"}, {1, ".00"}}) {
    if (!IsLocalTime(s, digits)) continue;
    const auto point = s.find('.');
    // The first part stops before the point, and pad brings the point back together with the
    // missing zeros.
    std::string padded = std::string(s.substr(0, point)) + pad + std::string(s.substr(point + 1));
    return IsLocalTime(padded, 3) ? Shown(padded) : std::string(s);
  }
  return WithoutNul(s);
}

// Makes probe columns comparable with upper-cased field names. last_row(`temp`) becomes
// LAST_ROW(`TEMP`), 16 characters; dropping the 9 of the prefix and the closing bracket leaves
// `TEMP`, and then TEMP without its backquotes. A plain name is only upper-cased.
std::string ProbeColumnName(std::string_view name) {
  std::string u = ToUpper(name);
  if (u.starts_with("LAST_ROW(") && u.ends_with(")")) u = u.substr(9, u.size() - 10);
  if (u.size() >= 2 && u.front() == '`' && u.back() == '`') u = u.substr(1, u.size() - 2);
  return u;
}

Taos::Taos(std::shared_ptr<taos::sql::DB> cli, int max_conn, executor::Executor& ex)
    : cli_(std::move(cli)), max_conn_(max_conn), ex_(ex) {}

errors::Result<std::vector<StatementResult>> Taos::Query(const context::Context& ctx, const std::string&,
                                                         const std::string& statement) {
  // The database argument is not used, so the statement has to name its database itself unless the
  // connection already has one.
  STATUS_TRY(auto answer, query(*cli_, ctx, statement));
  StatementResult r;
  r.StatementId = 0;
  Series s;
  s.Columns = std::move(answer.Columns);
  s.Values = std::move(answer.Rows);
  // The answer is one result with one series, also when it has no rows; the columns are still
  // filled in then.
  r.Series.push_back(std::move(s));
  return std::vector<StatementResult>{std::move(r)};
}

errors::Result<std::map<std::string, std::vector<std::string>>> Taos::QueryField(const context::Context&,
                                                                                 const std::string&,
                                                                                 const std::string&) {
  return std::map<std::string, std::vector<std::string>>{};
}

errors::Result<std::vector<StatementResult>> Taos::QueryFilter(const context::Context&, const std::string&,
                                                               const std::vector<util::json::Value>&) {
  return std::vector<StatementResult>{};
}

// The rows of one Write in flight, and their watches.
struct Taos::Flights {
  // The task and the waiting Write share this record. Whoever sets released first, the finished
  // task or Expire, also adjusts both counters, so a row is counted once however the two race.
  struct Flight {
    Row row;
    Clock::time_point deadline;
    bool released = false;  // its slot is free: finished, or its watch ran out
  };
  // Guards the members below and the released flag of each flight.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Flight>> flying;
  int in_flight = 0;
  std::size_t done = 0;

  // Frees the slots of rows whose watch ran out (under `mu`).
  void Expire(Clock::time_point now) {
    // Flights released by their own task are only removed here, since that task has already
    // adjusted the counters.
    std::erase_if(flying, [&](const std::shared_ptr<Flight>& f) {
      if (f->released) return true;
      if (now < f->deadline) return false;
      f->released = true;
      --in_flight;
      // An expired row counts as done although its task may still be running; nothing cancels the
      // database call.
      ++done;
      logger::Errorf("执行插入 [%+v] 超时", f->row);
      return true;
    });
  }
  // Waits until `ready` holds, keeping the watches meanwhile.
  template <class Pred>
  void WaitWatching(Pred ready) {
    std::unique_lock lock(mu);
    for (;;) {
      // Expiry comes before the test because it may free the very slot, or complete the count,
      // that ready is waiting for.
      Expire(Clock::now());
      if (ready()) return;
      // Nobody signals when a watch runs out, so the wait has to end at the earliest deadline.
      // With deadlines 3 and 7 seconds away it lasts 3 seconds at most. An early wake-up does no
      // harm, as the loop tests everything again.
      auto until = Clock::now() + kInsertWatch;
      for (const auto& f : flying) until = std::min(until, f->deadline);
      cv.wait_until(lock, until);
    }
  }
};

errors::Status Taos::Write(const context::Context& ctx, const std::string& database, const std::vector<Row>& rows) {
  if (rows.empty()) return {};
  // Shared ownership is needed because a task whose watch ran out can still lock the mutex after
  // Write has returned.
  auto flights = std::make_shared<Flights>();
  // A limit of 0 or below leaves the pool unlimited but means one row at a time here.
  const int slots = max_conn_ > 0 ? max_conn_ : 1;
  for (const auto& row : rows) {
    // Only this thread takes slots, so the free slot found here cannot be gone by the time
    // insertControl takes it.
    flights->WaitWatching([&] { return flights->in_flight < slots; });
    insertControl(ex_, cli_, flights, ctx, database, row);
  }
  // Failed and expired rows count as done too. They are only logged, so the caller gets success
  // even when rows were not stored.
  flights->WaitWatching([&] { return flights->done == rows.size(); });
  return {};
}

// Takes a slot and starts the insert of one row on a task of its own. Its
// 10-second watch is kept by the waiting Write rather than by a second task
// per row: a row in flight then holds one pool thread, not two, and a watch
// never waits behind the work it watches.
void Taos::insertControl(executor::Executor& ex, std::shared_ptr<taos::sql::DB> db, std::shared_ptr<Flights> flights,
                         const context::Context& ctx, const std::string& database, const Row& row) {
  // The row is copied because the task may outlive the caller's vector. The watch starts before
  // Submit, so time spent queued in the executor counts toward the 10 seconds.
  auto flight = std::make_shared<Flights::Flight>(Flights::Flight{.row = row, .deadline = Clock::now() + kInsertWatch});
  {
    // The slot must be taken before Submit: a quick task could otherwise finish first and lower
    // in_flight below zero.
    std::lock_guard lock(flights->mu);
    ++flights->in_flight;
    flights->flying.push_back(flight);
  }
  // Everything the task needs is captured by value or shared pointer, since it can run on after
  // Write has returned.
  ex.Submit([flights, flight, db = std::move(db), ctx, database] {
    if (auto s = insert(*db, ctx, database, flight->row); !s) logger::Entry({}).Error(s.error().Text());
    {
      std::lock_guard lock(flights->mu);
      // After its watch ran out the row is no longer waited for.
      if (flight->released) return;
      flight->released = true;
      --flights->in_flight;
      ++flights->done;
      logger::Debugf("执行插入 [%+v] 完成", flight->row);
    }
    // The signal comes after the lock is released, so the woken Write does not have to wait for
    // the mutex at once.
    flights->cv.notify_all();
  });
}

errors::Status Taos::insert(taos::sql::DB& db, const context::Context& ctx, const std::string& database,
                            const Row& row) {
  // A row without fields stores nothing, and its tags are not updated either.
  if (row.Fields.empty()) return {};

  STATUS_TRY(const std::string qdb, QuoteTaosIdent(database));
  // The prefixes keep the super table and the sub-table apart even when TableName and SubTableName
  // are equal.
  STATUS_TRY(const std::string stable, QuoteTaosIdent("m_" + row.TableName));
  STATUS_TRY(const std::string sub, QuoteTaosIdent("n_" + row.SubTableName));
  STATUS_TRY(const std::string ts, QuoteTaosString(FormatTaosTime(row.Ts)));
  // Equal positions in these lists belong to the same column. The time comes first because
  // TDengine requires a TIMESTAMP as the first column of a table.
  std::vector<std::string> columns{"`time`"}, column_defs{"`time` TIMESTAMP"}, values{ts};
  std::vector<std::pair<std::string, std::string>> field_defs;  // field name, definition
  for (const auto& [name, value] : row.Fields) {
    STATUS_TRY(auto col, QuoteTaosIdent(name));
    STATUS_TRY(auto typed, FieldColumn(name, value));
    columns.push_back(col);
    column_defs.push_back(col + " " + typed.first);
    values.push_back(typed.second);
    // The unquoted name is kept for the comparison with the probed columns, the definition for
    // ALTER STABLE.
    field_defs.emplace_back(name, col + " " + typed.first);
  }
  std::vector<std::string> tag_names, tag_defs, tag_values;
  for (const auto& [name, value] : row.Tags) {
    STATUS_TRY(auto tag, QuoteTaosIdent(name));
    STATUS_TRY(auto lit, QuoteTaosString(value));
    tag_names.push_back(tag);
    tag_defs.push_back(tag + " " + kTextType);
    tag_values.push_back(lit);
  }

  const std::string stable_def = "CREATE STABLE IF NOT EXISTS " + qdb + "." + stable + " (" + Join(column_defs) +
                                 ") TAGS (" + Join(tag_defs) + ")";
  // The tags are named, so they meet the super table's tags whatever order
  // the super table was created with.
  const std::string insert_sql = "INSERT INTO " + qdb + "." + sub + " USING " + qdb + "." + stable +
                                 (tag_names.empty() ? "" : " (" + Join(tag_names) + ")") + " TAGS (" +
                                 Join(tag_values) + ") (" + Join(columns) + ") VALUES (" + Join(values) + ")";
  // Only the column names of this answer are used; the values are never read.
  const std::string probe = "SELECT LAST_ROW(*) FROM " + qdb + "." + stable;

  // Trying the insert first costs one statement when everything exists. Each repair below ends by
  // running the same insert once more, and a second failure is returned.
  if (auto first = db.Exec(ctx, insert_sql); !first) {
    const std::string text = first.error().Text();
    if (text.find("Table does not exist") != std::string::npos) {
      logger::Debugf("%s", text);
      // Several rows are inserted at once, so two tasks can both find the table missing; IF NOT
      // EXISTS lets the later one succeed as well. The sub-table needs no statement, as INSERT
      // with USING creates it.
      if (auto r = db.Exec(ctx, stable_def); !r)
        return Fail(errors::Wrapf(r.error(), "create table SQL [%s] 错误: %s", stable_def, r.error()));
      if (auto r = db.Exec(ctx, insert_sql); !r)
        return Fail(errors::Wrapf(r.error(), "创建表后插入 [%s]数据错误: %s", insert_sql, r.error()));
    } else if (text.find("invalid column name") != std::string::npos ||
               text.find("invalid column/tag name") != std::string::npos) {
      logger::Debugf("%s", text);
      auto rows = db.Query(ctx, probe);
      if (!rows) return Fail(errors::Wrapf(rows.error(), "查询 SQL [%s] 表结构错误: %s", probe, rows.error()));
      auto names = rows->Columns();
      if (!names) {
        (void)rows->Close();
        return Fail(errors::Wrapf(names.error(), "获取 SQL [%s] 列信息错误: %s", probe, names.error()));
      }
      auto types = rows->ColumnTypeNames();
      (void)rows->Close();
      if (!types) return Fail(errors::Wrapf(types.error(), "获取 SQL [%s] 列信息错误: %s", probe, types.error()));
      std::set<std::string> existing;
      for (const auto& n : *names) existing.insert(ProbeColumnName(n));
      for (const auto& [name, def] : field_defs) {
        // Both sides are in upper case, so a field Temp matches a stored column temp and is not
        // added again.
        if (existing.contains(ToUpper(name))) continue;
        const std::string add = "ALTER STABLE " + qdb + "." + stable + " ADD COLUMN " + def;
        if (auto r = db.Exec(ctx, add); !r)
          return Fail(errors::Wrapf(r.error(), "添加列 SQL [%s] 错误: %s", add, r.error()));
      }
      if (auto r = db.Exec(ctx, insert_sql); !r)
        return Fail(errors::Wrapf(r.error(), "添加列后插入 [%s] 数据错误: %s", insert_sql, r.error()));
    } else if (text.find("Database not specified or available") != std::string::npos) {
      logger::Debugf("%s", text);
      // The order matters: the super table needs the database, and the insert needs the super
      // table.
      const std::string create_db = "CREATE DATABASE IF NOT EXISTS " + qdb;
      if (auto r = db.Exec(ctx, create_db); !r)
        return Fail(errors::Wrapf(r.error(), "create database SQL [%s] 错误: %s", create_db, r.error()));
      if (auto r = db.Exec(ctx, stable_def); !r)
        return Fail(errors::Wrapf(r.error(), "create table SQL [%s] 错误: %s", stable_def, r.error()));
      if (auto r = db.Exec(ctx, insert_sql); !r)
        return Fail(errors::Wrapf(r.error(), "创建数据库及表后插入 [%s] 数据错误: %s", insert_sql, r.error()));
    } else {
      return Fail(Sprintf("插入 [%s] 数据错误: %s", insert_sql, text));
    }
  }

  // Tag check: the stored id and department of the sub-table.
  const std::string tag_query = "SELECT `id`, `department` FROM " + qdb + "." + sub;
  std::string stored_id, stored_department;
  {
    auto rows = db.Query(ctx, tag_query);
    if (!rows) return Fail(errors::Wrapf(rows.error(), "查询 [%s] 表tag数据错误: %s", tag_query, rows.error()));
    // Tags belong to the sub-table as a whole, so its rows repeat the same pair and keeping the
    // last one loses nothing.
    while (rows->Next()) {
      auto cells = rows->Values();
      // The width is checked because the two cells are read by fixed position below.
      if (cells && cells->size() != 2)
        cells = Fail(Sprintf("the answer has %d columns, want 2", static_cast<int>(cells->size())));
      if (!cells) {
        (void)rows->Close();
        return Fail(errors::Wrapf(cells.error(), "解析查询 [%s] 表tag数据值错误: %s", tag_query, cells.error()));
      }
      // A tag never set reads as empty text.
      stored_id = CellText((*cells)[0]);
      stored_department = CellText((*cells)[1]);
    }
    (void)rows->Close();
  }
  for (const auto& [name, value] : row.Tags) {
    // Only these two tags are compared; a tag with another name gets a null pointer and is
    // skipped.
    const std::string* stored = name == "id" ? &stored_id : name == "department" ? &stored_department : nullptr;
    if (!stored || *stored == value) continue;
    // Both are known to quote: they did above.
    const std::string set =
        "ALTER TABLE " + qdb + "." + sub + " SET TAG " + *QuoteTaosIdent(name) + " = " + *QuoteTaosString(value);
    // The row is already stored at this point, so a tag that cannot be changed is logged and the
    // insert still succeeds.
    if (auto r = db.Exec(ctx, set); r)
      logger::Debugf("修改表tag值 [%s] 执行成功", set);
    else
      logger::Errorf("修改表tag值 [%s] 执行错误: %s,", set, r.error().Text());
  }
  return {};
}

// Reads the whole answer into memory, and closes the rows on every path once they are open. A row
// that cannot be read fails the call, and the rows collected before it are dropped.
errors::Result<Taos::Answer> Taos::query(taos::sql::DB& db, const context::Context& ctx, const std::string& statement) {
  auto rows = db.Query(ctx, statement);
  if (!rows) return Fail(errors::Wrapf(rows.error(), "查询错误: %s", rows.error()));
  Answer out;
  auto cols = rows->Columns();
  if (!cols) {
    (void)rows->Close();
    return Fail(errors::Wrapf(cols.error(), "columns获取失败: %s", cols.error()));
  }
  out.Columns = std::move(*cols);
  while (rows->Next()) {
    auto cells = rows->Values();
    if (!cells) {
      (void)rows->Close();
      return Fail(errors::Wrapf(cells.error(), "结果数组获取失败: %+v", cells.error()));
    }
    std::vector<Cell> row;
    row.reserve(cells->size());
    for (const auto& c : *cells) row.push_back(ToCell(c));
    out.Rows.push_back(std::move(row));
  }
  (void)rows->Close();
  return out;
}

}  // namespace service::init::tsdb
