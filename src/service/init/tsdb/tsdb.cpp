#include "service/init/tsdb/tsdb.h"

#include <algorithm>
#include <cctype>

#include "service/init/influxdb/influxdb.h"
#include "service/init/tsdb/influx.h"
#include "service/util/formatx/formatx.h"

namespace service::init::tsdb {

using errors::Fail;

void FormatGo(std::string& out, const Row& r, bool plus) {
  using util::formatx::ToString;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.Ts.time_since_epoch()).count();
  if (plus) {
    out += "{TableName:" + r.TableName + " SubTableName:" + r.SubTableName + " Ts:" + std::to_string(ms) +
           "ms Tags:" + ToString(r.Tags) + " Fields:" + ToString(r.Fields) + "}";
  } else {
    out += "{" + r.TableName + " " + r.SubTableName + " " + std::to_string(ms) + "ms " + ToString(r.Tags) + " " +
           ToString(r.Fields) + "}";
  }
}

errors::Constructed<std::shared_ptr<TSDB>> NewTSDB(const context::Context& ctx, const config::TSDB& cfg) {
  std::string type = cfg.DBType;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
  if (type == "TAOS") return Fail("TDengine time-series back end (DBType \"TAOS\") is not built yet");
  if (type == "INFLUX2") return Fail("InfluxDB 2.x time-series back end (DBType \"INFLUX2\") is not built yet");

  STATUS_TRY(auto built, influxdb::NewInfluxDB(ctx, cfg.Influx));
  auto [clients, cleanup] = std::move(built);
  std::shared_ptr<TSDB> db =
      std::make_shared<Influx>(std::move(clients.Writer), std::move(clients.HTTP), cfg.Influx.RetentionPolicy);
  return std::pair{std::move(db), std::move(cleanup)};
}

errors::Constructed<std::shared_ptr<TSDB>> NewTSDB(const config::TSDB& cfg) {
  return NewTSDB(context::Context::Background(), cfg);
}

}  // namespace service::init::tsdb
