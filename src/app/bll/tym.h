// The running-time statistics: every ten minutes, for each asset of the
// model TYMModelID in the project ProjectId (given at construction), the
// minutes the asset ran yesterday and so far today, published as a data
// message {"todayYun": n, "yesterdayYun": m} on data/<project>/<asset>.
//
// A ten-minute bucket counts as running when one of three series of the
// measurement "<project>_<model>" marks it (ia, cc1, dcStatus). The
// statistics day starts at 16:00 local time: the window runs from 24 hours
// before the latest 16:00 at or before now, and splits into yesterday and
// today 24 hours after its start (WindowStart). Buckets start at whole
// multiples of 600 seconds since the Unix epoch, as the store groups them;
// the walk visits the bucket starts from the first one at or after the
// window start up to now, so zones whose offset is not a whole number of
// ten minutes (UTC+5:45) count as any other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/bll/jobs.h"
#include "app/bll/platform.h"
#include "app/entity/tym.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/init/cron/cron.h"
#include "service/init/mongodb/client.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/client.h"
#include "service/init/tsdb/tsdb.h"

namespace app::bll {

using service::errors::Status;
using SysTime = std::chrono::system_clock::time_point;

// Every row of a series whose "record" tag has this value is accepted.
inline constexpr std::string_view record = "1";

// Asset id -> (bucket start, Unix seconds -> the bucket's value).
using SeriesMap = std::map<std::string, std::map<std::int64_t, double>>;

// The zone's offset from UTC (seconds east) at an instant.
using ZoneOffset = std::function<std::int64_t(SysTime)>;
// The host's local zone.
std::int64_t LocalOffset(SysTime t);

// The window start for a run at `now`: 16:00:00 local time of now's day,
// less 24 hours of elapsed time, less another 24 hours before 16:00 local.
SysTime WindowStart(SysTime now, const ZoneOffset& offset = LocalOffset);

// Fills the field of `result` named by the column `flag` from one cell.
Status setInfluxResult(entity::TYM& result, const std::string& flag, const service::init::tsdb::Cell& val);
// The same for a cell while an answer is read.
Status setInfluxResult(entity::TYM& result, std::string_view flag, const service::init::tsdb::CellView& val);

// The job works through a weak reference to its object: build it with
// std::make_shared<TYM>(deps, identity).
class TYM : public std::enable_shared_from_this<TYM> {
 public:
  // The shared clients the job works with; none is owned by it.
  struct Deps {
    std::shared_ptr<service::init::cron::Scheduler> C;
    std::shared_ptr<service::init::mq::MQ> Mq;
    // The parent context of the job's calls: it carries the exchange name
    // when the bus is AMQP.
    service::context::Context BusCtx;
    std::shared_ptr<PlatformAPI> APIClient;
    std::shared_ptr<service::init::tsdb::TSDB> TSDBClient;
    std::shared_ptr<service::init::mongodb::Client> DB;       // for the settings look-up
    std::shared_ptr<service::init::redisdb::Client> RedisDB;  // for the settings look-up
    JobGuard Jobs;  // how the job is registered: one instance, or one of a group
  };
  // What the job evaluates, and where.
  struct Identity {
    std::string ProjectId;   // the project whose assets are evaluated
    std::string TYMModelID;  // their model
    std::string DBName;      // the time-series database holding the series
  };

  TYM(Deps deps, Identity identity);

  const std::shared_ptr<service::init::cron::Scheduler> C;
  const std::shared_ptr<service::init::mq::MQ> Mq;
  const service::context::Context BusCtx;
  const std::shared_ptr<PlatformAPI> APIClient;
  const std::shared_ptr<service::init::tsdb::TSDB> TSDBClient;
  const std::shared_ptr<service::init::mongodb::Client> DB;
  const std::shared_ptr<service::init::redisdb::Client> RedisDB;
  const JobGuard Jobs;
  const std::string ProjectId;
  const std::string TYMModelID;
  const std::string DBName;

  // Adds the job ("0 0/10 * * * ?"); refuses an empty TYMModelID.
  Status TYMAnalysis();
  // One run of the job (what the scheduler calls): the settings gate, then
  // one evaluation of TYMModelID over the window of the system clock's now,
  // under a context derived from BusCtx that ends kRunFor after the start.
  void run();

 private:
  friend class TYMPeer;  // tests and benchmarks (tests/app/bll/tym_peer.h)

  // One evaluation of the assets of model `modelId` (the run's: TYMModelID)
  // over the bucket starts in [startTime, now) (on the epoch's ten-minute
  // grid), split at startTime + 24 h. Every call to a server is made with
  // `ctx`.
  Status tym(const service::context::Context& ctx, const std::string& modelId, SysTime now, SysTime startTime);

  // The buckets of [startTime, now) marked by each series of the
  // measurement "<ProjectId>_<modelId>".
  service::errors::Result<SeriesMap> ia(const service::context::Context& ctx, const std::string& modelId, SysTime now,
                                        SysTime startTime);
  service::errors::Result<SeriesMap> cc1(const service::context::Context& ctx, const std::string& modelId, SysTime now,
                                         SysTime startTime);
  service::errors::Result<SeriesMap> dcStatus(const service::context::Context& ctx, const std::string& modelId,
                                              SysTime now, SysTime startTime);

  // How long one run may take, counted from its start: every call of the
  // run shares this deadline. Half the ten-minute period, so a run that
  // hangs on a server is over well before the next one is due.
  static constexpr std::chrono::steady_clock::duration kRunFor = std::chrono::minutes(5);

  // The run's clock and time limit (kRunFor).
  std::function<SysTime()> now_ = [] { return std::chrono::system_clock::now(); };
  std::chrono::steady_clock::duration run_for_ = kRunFor;
};

}  // namespace app::bll
