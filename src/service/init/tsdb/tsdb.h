// The time-series facade: one interface over the time-series back ends.
//
// NewTSDB picks the back end once from the TSDB settings. Every operation
// takes a Context first; its deadline bounds the requests made. Operations
// are safe to call from several threads at once.
//
// Query answers follow the result object of the InfluxDB 1.x HTTP query API,
// whichever back end made them: a list of StatementResult, each with its
// Series (name, tags, column names, rows of cells) and messages. Cells keep
// the server's form: numbers as their JSON number text (Number), times as
// RFC 3339 text, strings as text, booleans as bool, missing values as null.
//
//   STATUS_TRY(auto built, tsdb::NewTSDB(cfg.TSDB));
//   auto [db, cleanup] = std::move(built);
//   STATUS_TRY(auto results, db->Query(ctx, "telemetry", "SELECT max(\"IA\") FROM ..."));
//   for (const auto& s : results[0].Series)
//     for (const auto& row : s.Values)
//       if (auto* n = std::get_if<tsdb::Number>(&row[1])) { auto v = n->Float64(); ... }
//
// Answers too large to hold go through QueryRows, which hands each row to
// a RowVisitor as it is read (cells as CellView, valid during the call):
//
//   STATUS_RETURN_IF_ERROR(db->QueryRows(ctx, "telemetry", statement, visitor));
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/config/config.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/init/influxdb/answer.h"
#include "service/init/influxdb/rows.h"
#include "service/util/json/json.h"

namespace service::init::tsdb {

using Number = influxdb::Number;
using Cell = influxdb::Cell;
using Series = influxdb::Series;
using StatementMessage = influxdb::Message;
using StatementResult = influxdb::Result;
using CellView = influxdb::CellView;
using SeriesHead = influxdb::SeriesHead;
using RowVisitor = influxdb::RowVisitor;

// One point (InfluxDB) or table row (TDengine) to write.
struct Row {
  std::string TableName;     // InfluxDB: measurement; TDengine: super table
  std::string SubTableName;  // TDengine: sub-table; not used by InfluxDB
  std::chrono::system_clock::time_point Ts;
  std::map<std::string, std::string> Tags;
  // Values: numbers (integers are written as integers, others as floating
  // point), booleans or text.
  std::map<std::string, util::json::Value> Fields;
};

void AppendDefaultForm(std::string& out, const Row& r, bool plus);

class TSDB {
 public:
  virtual ~TSDB() = default;

  // Runs one statement against `database`. Fails with the client's error,
  // with the server's error text for the whole request, or with the text of
  // the first statement that failed.
  virtual errors::Result<std::vector<StatementResult>> Query(const context::Context& ctx, const std::string& database,
                                                             const std::string& query) = 0;
  // Runs one statement like Query, but hands the rows of its answer to
  // `visitor` series by series while the answer is read, instead of
  // returning them: an answer of any size is walked without being held.
  // Fails as Query fails; after a failure the rows already handed over
  // belong to an answer that failed, and whatever was built from them is to
  // be dropped. This default walks the records of Query.
  virtual errors::Status QueryRows(const context::Context& ctx, const std::string& database, const std::string& query,
                                   RowVisitor& visitor);
  // Field name -> field types (several when a field was stored with several).
  virtual errors::Result<std::map<std::string, std::vector<std::string>>> QueryField(const context::Context& ctx,
                                                                                     const std::string& database,
                                                                                     const std::string& table) = 0;
  virtual errors::Result<std::vector<StatementResult>> QueryFilter(const context::Context& ctx,
                                                                   const std::string& database,
                                                                   const std::vector<util::json::Value>& query) = 0;
  // InfluxDB 1.x: writes all rows as one batch; nothing is written when a row
  // is invalid. TDengine: inserts row by row (see taos.h).
  virtual errors::Status Write(const context::Context& ctx, const std::string& database,
                               const std::vector<Row>& rows) = 0;
};

// Builds the back end chosen by DBType (any case): "TAOS" TDengine (Taos),
// "INFLUX2" InfluxDB 2.x (Influx2), anything else InfluxDB 1.x (Influx). Returns the facade and its clean-up, or the
// error with nothing left open.
errors::Constructed<std::shared_ptr<TSDB>> NewTSDB(const config::TSDB& cfg);
// The same, with `ctx` bounding the start-up pings.
errors::Constructed<std::shared_ptr<TSDB>> NewTSDB(const context::Context& ctx, const config::TSDB& cfg);

}  // namespace service::init::tsdb
