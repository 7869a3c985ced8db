/*
 * Chooses and builds the time-series back end named by the configuration, and holds the row
 * formatter and the buffered fallback for QueryRows. Each branch of NewTSDB returns the back end
 * together with a clean-up for the clients under it, so the caller has to keep that function and
 * run it when done with the back end.
 */
#include "service/init/tsdb/tsdb.h"

#include <algorithm>
#include <cctype>

#include "service/errors/wrap.h"
#include "service/init/influxdb/influxdb.h"
#include "service/init/influxdb/v2/influxdb.h"
#include "service/init/taos/taos.h"
#include "service/init/taos/taossql/taossql.h"
#include "service/init/tsdb/influx.h"
#include "service/init/tsdb/influx2.h"
#include "service/init/tsdb/taos.h"
#include "service/logger/logger.h"
#include "service/util/formatx/formatx.h"
#include "service/util/stringx/stringx.h"

namespace service::init::tsdb {

using errors::Fail;

// The time is cut to whole milliseconds since the epoch: 1.5009 s prints as 1500ms. With plus a
// row starts {TableName:cpu SubTableName:a Ts:1500ms, without it {cpu a 1500ms.
void AppendDefaultForm(std::string& out, const Row& r, bool plus) {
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

// Fallback for back ends without a streaming read: the whole answer is in memory before the first
// row is visited, and a failed query visits none.
errors::Status TSDB::QueryRows(const context::Context& ctx, const std::string& database, const std::string& query,
                               RowVisitor& visitor) {
  STATUS_TRY(auto results, Query(ctx, database, query));
  influxdb::VisitRows(results, visitor);
  return {};
}

errors::Constructed<std::shared_ptr<TSDB>> NewTSDB(const context::Context& ctx, const config::TSDB& cfg) {
  // Upper-casing makes the choice ignore case, so "taos" and "Taos" both match. A type matching
  // neither test below, the empty one included, gets the 1.x back end.
  const std::string type = util::stringx::ToUpper(cfg.DBType);
  if (type == "TAOS") {
    // The facade brings its SQL driver along; NewTaosDB finds it by name.
    taos::taossql::Register();
    STATUS_TRY(auto built, taos::NewTaosDB(cfg.Taos));
    auto [pool, cleanup] = std::move(built);
    std::shared_ptr<TSDB> db = std::make_shared<Taos>(std::move(pool), cfg.Taos.MaxConn);
    return std::pair{std::move(db), std::move(cleanup)};
  }
  if (type == "INFLUX2") {
    STATUS_TRY(auto built, influxdb::v2::NewInfluxDB(cfg.Influx2));
    auto [cli, cleanup] = std::move(built);
    // The InfluxQL side: an InfluxDB 1.x client on the same server, with
    // the token and the same request time-out. Making it contacts nobody;
    // an address it cannot use fails every query, not the start-up.
    influxdb::HTTPConfig hc{.Addr = cfg.Influx2.Addr};
    if (!cfg.Influx2.Token.empty()) hc.Headers.emplace_back("Authorization", "Token " + cfg.Influx2.Token);
    // The test is whether a time-out is set, not whether it is non-zero, so an explicit 0 is
    // passed on as 0 seconds.
    hc.Timeout =
        std::chrono::seconds(cfg.Influx2.Timeout ? *cfg.Influx2.Timeout : influxdb::v2::kDefaultRequestTimeout);
    auto influxql = influxdb::NewHTTPClient(std::move(hc));
    std::shared_ptr<TSDB> db;
    if (influxql) {
      db = std::make_shared<Influx2>(std::move(cli), *influxql);
      // The old clean-up is moved into the new closure before the assignment replaces it, so both
      // clients get closed: the 2.x side first, then the InfluxQL one.
      cleanup = [cleanup = std::move(cleanup), influxql = *influxql] {
        cleanup();
        if (auto st = influxql->Close(); !st) logger::Errorf("influxdb close error: %s", st.error().Text());
      };
    } else {
      // No InfluxQL client exists here, so the clean-up stays as NewInfluxDB returned it.
      db = std::make_shared<Influx2>(std::move(cli), nullptr,
                                     errors::Wrapf(influxql.error(), "创建Influx客户端错误: %+v", influxql.error()));
    }
    return std::pair{std::move(db), std::move(cleanup)};
  }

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
