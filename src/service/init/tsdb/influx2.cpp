/*
 * Forwards InfluxQL queries to an inner 1.x back end, or answers each with the stored error when
 * there is none.
 */
#include "service/init/tsdb/influx2.h"

namespace service::init::tsdb {

// The one InfluxQL client fills both the writer and the query slot of the inner back end, and the
// empty policy becomes its default. A null client leaves influxql_ null, which both query methods
// test first.
Influx2::Influx2(std::shared_ptr<influxdb::v2::Client> cli, std::shared_ptr<influxdb::Client> influxql,
                 errors::Error influxql_error)
    : cli_(std::move(cli)),
      influxql_(influxql ? std::make_shared<Influx>(influxql, influxql, "") : nullptr),
      influxql_error_(std::move(influxql_error)) {}

errors::Result<std::vector<StatementResult>> Influx2::Query(const context::Context& ctx, const std::string& database,
                                                            const std::string& query) {
  if (!influxql_) return errors::Fail(influxql_error_);
  return influxql_->Query(ctx, database, query);
}

errors::Status Influx2::QueryRows(const context::Context& ctx, const std::string& database, const std::string& query,
                                  RowVisitor& visitor) {
  if (!influxql_) return errors::Fail(influxql_error_);
  return influxql_->QueryRows(ctx, database, query, visitor);
}

}  // namespace service::init::tsdb
