// The InfluxDB 2.x back end of the time-series facade.
//
// Queries are InfluxQL: they go to the server's InfluxQL endpoint (/query)
// with the back end's token, through the same client and answer handling as
// the InfluxDB 1.x back end, so they read a bucket under the database name
// that a DBRP mapping gives it. A database without a mapping is refused by
// the server, and the query fails with the server's text. The other
// operations answer empty, without error and without contacting the server.
#pragma once

#include <memory>
#include <string>

#include "service/init/influxdb/client.h"
#include "service/init/influxdb/v2/client.h"
#include "service/init/tsdb/influx.h"
#include "service/init/tsdb/tsdb.h"

namespace service::init::tsdb {

class Influx2 final : public TSDB {
 public:
  // `influxql` is an InfluxDB 1.x HTTP client on the server's address that
  // sends the token. Without one (its address could not be used), every
  // query fails with `influxql_error`.
  Influx2(std::shared_ptr<influxdb::v2::Client> cli, std::shared_ptr<influxdb::Client> influxql,
          errors::Error influxql_error = {});

  errors::Result<std::vector<StatementResult>> Query(const context::Context& ctx, const std::string& database,
                                                     const std::string& query) override;
  // Reads the answer as it arrives, as the 1.x back end does.
  errors::Status QueryRows(const context::Context& ctx, const std::string& database, const std::string& query,
                           RowVisitor& visitor) override;
  errors::Result<std::map<std::string, std::vector<std::string>>> QueryField(const context::Context&,
                                                                             const std::string&,
                                                                             const std::string&) override {
    return std::map<std::string, std::vector<std::string>>{};
  }
  errors::Result<std::vector<StatementResult>> QueryFilter(const context::Context&, const std::string&,
                                                           const std::vector<util::json::Value>&) override {
    return std::vector<StatementResult>{};
  }
  errors::Status Write(const context::Context&, const std::string&, const std::vector<Row>&) override { return {}; }

  const std::shared_ptr<influxdb::v2::Client>& Client() const { return cli_; }

 private:
  const std::shared_ptr<influxdb::v2::Client> cli_;
  // The InfluxQL side: the InfluxDB 1.x back end on the 2.x server.
  const std::shared_ptr<Influx> influxql_;
  const errors::Error influxql_error_;
};

}  // namespace service::init::tsdb
