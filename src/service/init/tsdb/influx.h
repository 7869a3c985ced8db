// The InfluxDB 1.x back end of the time-series facade.
//
// Writes go through the writer client (HTTP, or UDP datagrams), queries
// through the HTTP client. Writes use precision "ms" and the configured
// retention policy ("autogen" when none is set). The back end holds no
// mutable state; the clients keep their own connections.
#pragma once

#include <memory>
#include <string>

#include "service/init/influxdb/client.h"
#include "service/init/tsdb/tsdb.h"

namespace service::init::tsdb {

inline constexpr const char* kDefaultRetentionPolicy = "autogen";
inline constexpr const char* kWritePrecision = "ms";

class Influx final : public TSDB {
 public:
  // `retention_policy` empty means "autogen".
  Influx(std::shared_ptr<influxdb::Client> cli, std::shared_ptr<influxdb::Client> http_cli,
         std::string retention_policy);

  errors::Result<std::vector<StatementResult>> Query(const context::Context& ctx, const std::string& database,
                                                     const std::string& query) override;
  // Reads the answer as it arrives over the HTTP client (QueryRowsVia).
  errors::Status QueryRows(const context::Context& ctx, const std::string& database, const std::string& query,
                           RowVisitor& visitor) override;
  errors::Result<std::map<std::string, std::vector<std::string>>> QueryField(const context::Context& ctx,
                                                                             const std::string& database,
                                                                             const std::string& table) override;
  // Not offered by this back end: always no results and no error.
  errors::Result<std::vector<StatementResult>> QueryFilter(const context::Context& ctx, const std::string& database,
                                                           const std::vector<util::json::Value>& query) override;
  errors::Status Write(const context::Context& ctx, const std::string& database, const std::vector<Row>& rows) override;

  const std::string& RetentionPolicy() const { return retention_policy_; }

 private:
  const std::shared_ptr<influxdb::Client> cli_;
  const std::shared_ptr<influxdb::Client> http_cli_;
  const std::string retention_policy_;
};

// QueryRows through any InfluxDB 1.x HTTP API client `cli` (an InfluxQL
// endpoint of another server too, with its own address and headers): the
// rows go to `visitor` as they are read; fails with the client's error, the
// server's error text for the whole request, or the text of the first
// statement that failed, as Query does.
errors::Status QueryRowsVia(influxdb::Client& cli, const context::Context& ctx, const std::string& database,
                            const std::string& query, RowVisitor& visitor);

// `name` as an InfluxQL quoted identifier: in double quotes, with backslash,
// double quote and line breaks escaped, so it can never end the identifier.
std::string QuoteIdent(std::string_view name);

}  // namespace service::init::tsdb
