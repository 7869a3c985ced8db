// The InfluxDB 2.x back end of the time-series facade: it holds a client
// but offers none of the operations. Every operation answers empty, without
// error and without contacting the server.
#pragma once

#include <memory>

#include "service/init/influxdb/v2/client.h"
#include "service/init/tsdb/tsdb.h"

namespace service::init::tsdb {

class Influx2 final : public TSDB {
 public:
  explicit Influx2(std::shared_ptr<influxdb::v2::Client> cli) : cli_(std::move(cli)) {}

  errors::Result<std::vector<StatementResult>> Query(const context::Context&, const std::string&,
                                                     const std::string&) override {
    return std::vector<StatementResult>{};
  }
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
};

}  // namespace service::init::tsdb
