/*
 * Runs InfluxQL queries and point writes for the 1.x back end and turns errors found inside an
 * answer into failed results. Buffered queries pass through RunQuery and streamed ones through
 * QueryRowsVia; both end in ServerError, since a call that succeeds can still carry a failed
 * statement. Writes take the other client and send all rows as one batch.
 */
#include "service/init/tsdb/influx.h"

#include "service/logger/logger.h"
#include "service/util/formatx/formatx.h"

namespace service::init::tsdb {

using errors::Fail;

// The backslash needs its own escape: without it a name ending in one would escape the closing
// quote. The name a"b comes out as "a\"b".
std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// The policy is never empty after this, so QueryField can put it before the table name without a
// check.
Influx::Influx(std::shared_ptr<influxdb::Client> cli, std::shared_ptr<influxdb::Client> http_cli,
               std::string retention_policy)
    : cli_(std::move(cli)),
      http_cli_(std::move(http_cli)),
      retention_policy_(retention_policy.empty() ? kDefaultRetentionPolicy : std::move(retention_policy)) {}

namespace {

// The server's error in an answer: the response-level text first, then the
// first statement that failed.
errors::Status ServerError(const influxdb::Response& resp) {
  if (!resp.Err.empty()) return Fail(resp.Err);
  // One failed statement fails the whole query: RunQuery then drops the results of the statements
  // that succeeded.
  for (const auto& r : resp.Results)
    if (!r.Err.empty()) return Fail(r.Err);
  return {};
}

// The results of a query, or the server's error.
errors::Result<std::vector<StatementResult>> RunQuery(influxdb::Client& cli, const context::Context& ctx,
                                                      const std::string& database, const std::string& command) {
  STATUS_TRY(influxdb::Response resp, cli.Query(ctx, {.Command = command, .Database = database}));
  STATUS_RETURN_IF_ERROR(ServerError(resp));
  // A member is not moved implicitly on return, so without std::move the results would be copied.
  return std::move(resp.Results);
}

}  // namespace

errors::Result<std::vector<StatementResult>> Influx::Query(const context::Context& ctx, const std::string& database,
                                                           const std::string& query) {
  return RunQuery(*http_cli_, ctx, database, query);
}

errors::Status QueryRowsVia(influxdb::Client& cli, const context::Context& ctx, const std::string& database,
                            const std::string& query, RowVisitor& visitor) {
  STATUS_TRY(influxdb::Response resp, cli.QueryRows(ctx, {.Command = query, .Database = database}, visitor));
  // Rows may have reached the visitor before this check, so a failure does not mean it saw none.
  return ServerError(resp);
}

errors::Status Influx::QueryRows(const context::Context& ctx, const std::string& database, const std::string& query,
                                 RowVisitor& visitor) {
  return QueryRowsVia(*http_cli_, ctx, database, query, visitor);
}

errors::Result<std::map<std::string, std::vector<std::string>>> Influx::QueryField(const context::Context& ctx,
                                                                                   const std::string& database,
                                                                                   const std::string& table) {
  // Both names are quoted and escaped: a table name from outside cannot
  // end the identifier and add statements.
  std::string command = "SHOW FIELD KEYS FROM " + QuoteIdent(retention_policy_) + "." + QuoteIdent(table);
  STATUS_TRY(auto results, RunQuery(*http_cli_, ctx, database, command));
  std::map<std::string, std::vector<std::string>> fields;
  for (const auto& r : results) {
    for (const auto& s : r.Series) {
      for (const auto& row : s.Values) {
        // Guards the two index accesses below; a short row is skipped rather than failing the
        // call.
        if (row.size() < 2) continue;
        const auto* name = std::get_if<std::string>(&row[0]);
        const auto* type = std::get_if<std::string>(&row[1]);
        if (!name || !type) continue;
        // Types accumulate per name: rows (temp, float) and (temp, integer) give temp two entries,
        // and repeats are kept.
        fields[*name].push_back(*type);
      }
    }
  }
  return fields;
}

errors::Result<std::vector<StatementResult>> Influx::QueryFilter(const context::Context&, const std::string&,
                                                                 const std::vector<util::json::Value>&) {
  return std::vector<StatementResult>{};
}

errors::Status Influx::Write(const context::Context& ctx, const std::string& database, const std::vector<Row>& rows) {
  influxdb::BatchPoints bp{.Precision = kWritePrecision, .Database = database, .RetentionPolicy = retention_policy_};
  bp.Points.reserve(rows.size());
  for (const auto& row : rows) {
    // A row that cannot become a point ends the call before anything is sent, so the rows before
    // it are not written either.
    STATUS_TRY(auto p, influxdb::NewPoint(row.TableName, row.Tags, row.Fields, row.Ts));
    bp.Points.push_back(std::move(p));
  }
  // No rows counts as success, and the writer client is not called.
  if (bp.Points.empty()) return {};
  auto st = cli_->Write(ctx, bp);
  if (!st) {
    // The batch is logged only at debug level; the caller gets the error either way.
    if (logger::IsLevelEnabled(logger::Level::kDebug)) logger::Debugf("时序存储数据: %+v", bp.Points);
    return st;
  }
  return {};
}

}  // namespace service::init::tsdb
