// The TDengine back end of the time-series facade.
//
// Write turns every row into one INSERT that creates its sub-table from the
// super table on the fly:
//   database  -> the database, TableName -> super table m_<TableName>,
//   SubTableName -> sub-table n_<SubTableName>, Ts -> column `time`,
//   Fields -> one column each (text: binary(100), boolean: bool, numbers:
//   double), Tags -> one binary(100) tag each.
// When the insert fails because the super table, a column or the database is
// missing, the schema is repaired and the insert repeated once. Afterwards
// the tags "id" and "department" of the sub-table are brought up to date.
// Rows run in parallel on the shared executor, at most max_conn at once, each
// watched for 10 seconds (after which its slot is freed and the insert goes
// on unwatched); a failing row is logged and never fails Write, which returns
// once every row has finished or outlived its watch.
//
// Every name is written as a backquoted identifier and every text as a
// quoted, escaped literal: names holding a backquote or NUL, and values
// holding NUL, are refused (the row fails and is logged), so no name or value
// can change a statement.
//
// Query hands the statement to the database unchanged (it must name its
// database itself) and returns one statement result with one series.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service/executor/executor.h"
#include "service/init/taos/sql/sql.h"
#include "service/init/tsdb/tsdb.h"

namespace service::init::tsdb {

inline constexpr std::chrono::seconds kInsertWatch{10};

class Taos final : public TSDB {
 public:
  // `max_conn` rows are inserted at once (one when 0 or below).
  Taos(std::shared_ptr<taos::sql::DB> cli, int max_conn, executor::Executor& ex = executor::Shared());

  errors::Result<std::vector<StatementResult>> Query(const context::Context& ctx, const std::string& database,
                                                     const std::string& query) override;
  // Not offered by this back end: no map and no error.
  errors::Result<std::map<std::string, std::vector<std::string>>> QueryField(const context::Context& ctx,
                                                                             const std::string& database,
                                                                             const std::string& table) override;
  // Not offered by this back end: no results and no error.
  errors::Result<std::vector<StatementResult>> QueryFilter(const context::Context& ctx, const std::string& database,
                                                           const std::vector<util::json::Value>& query) override;
  // Inserts every row; always succeeds (failed rows are logged).
  errors::Status Write(const context::Context& ctx, const std::string& database, const std::vector<Row>& rows) override;

  int MaxConn() const { return max_conn_; }

 private:
  struct Answer {
    std::vector<std::string> Columns;
    std::vector<std::vector<Cell>> Rows;
  };
  struct Flights;
  // One row, watched for kInsertWatch.
  static void insertControl(executor::Executor& ex, std::shared_ptr<taos::sql::DB> db, std::shared_ptr<Flights> flights,
                            const context::Context& ctx, const std::string& database, const Row& row);
  // The statements of one row.
  static errors::Status insert(taos::sql::DB& db, const context::Context& ctx, const std::string& database,
                               const Row& row);
  // One query, its text cells rewritten.
  static errors::Result<Answer> query(taos::sql::DB& db, const context::Context& ctx, const std::string& statement);

  const std::shared_ptr<taos::sql::DB> cli_;
  const int max_conn_;
  executor::Executor& ex_;
};

// `name` as a TDengine identifier in backquotes, folded to lower case (as
// TDengine folds names written without backquotes); fails when it is empty
// or holds a backquote or NUL (TDengine has no escape for them).
errors::Result<std::string> QuoteTaosIdent(std::string_view name);
// `s` as a TDengine string literal in single quotes, with backslash, quotes
// and line breaks escaped; fails when it holds NUL.
errors::Result<std::string> QuoteTaosString(std::string_view s);
// 2024-05-01 08:30:00.250, in the local zone.
std::string FormatTaosTime(std::chrono::system_clock::time_point t);
// A text cell of a query answer as the back end returns it: a local time
// "2006-01-02 15:04:05.000" (or with one or two fraction digits, read as
// .00d / .0dd) becomes "2006-01-02T15:04:05.000+08:00"; any other text
// loses its NUL characters.
std::string RewriteTextCell(std::string_view s);
// A column name of the probe's answer as a plain upper-case name:
// "last_row(`a`)" and "a" both give "A".
std::string ProbeColumnName(std::string_view name);

}  // namespace service::init::tsdb
