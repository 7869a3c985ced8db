#include "app/app/injector.h"

#include <utility>

#include "app/bll/platform.h"
#include "app/config/config.h"
#include "app/model/task.h"
#include "service/api/api.h"
#include "service/init/cron/cron.h"
#include "service/init/mongodb/client.h"
#include "service/init/mq/amqp_config.h"
#include "service/init/mq/mq.h"
#include "service/init/tsdb/tsdb.h"
#include "service/metrics/metrics.h"
#include "service/metrics/server.h"
#include "service/pkg/auth/jwtauth/jwtauth.h"
#include "service/pkg/auth/jwtauth/redisx/store.h"

namespace app::app {

using service::errors::CleanupFunc;
using service::errors::Constructed;
namespace jwtauth = service::pkg::auth::jwtauth;

namespace {

// Runs the clean-ups in reverse order of construction.
class CleanupChain {
 public:
  void Add(CleanupFunc f) { steps_.push_back(std::move(f)); }
  void RunAll() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it)
      if (*it) (*it)();
    steps_.clear();
  }
  CleanupFunc Release() {
    return [steps = std::move(steps_)]() mutable {
      for (auto it = steps.rbegin(); it != steps.rend(); ++it)
        if (*it) (*it)();
    };
  }

 private:
  std::vector<CleanupFunc> steps_;
};

// One section, one constructor.
auto InitRedisDB() { return service::init::redisdb::NewRedisDB(config::C.Redis); }
auto InitMongoDB() { return service::init::mongodb::NewMongoDB(config::C.Mongo); }
auto InitMQ() { return service::init::mq::NewMQ(config::C.MQ, config::C.MQTT, config::C.RabbitMQ); }
auto InitTSDB() { return service::init::tsdb::NewTSDB(config::C.TSDB); }

std::shared_ptr<service::api::Client> InitAPIClient(std::shared_ptr<service::init::redisdb::Client> redis) {
  // NewClient applies the defaults: "http" for an empty Schema, 60 seconds
  // for a Timeout of 0.
  return service::api::NewClient(std::move(redis), config::C.API);
}

// Runs one constructor; on success its clean-up joins the chain, on failure
// the chain so far is closed and the error handed back unchanged.
template <typename T>
service::errors::Result<T> Step(CleanupChain& chain, const std::function<Constructed<T>()>& make) {
  auto built = make();
  if (!built) {
    chain.RunAll();
    return std::unexpected(built.error());
  }
  auto [client, cleanup] = std::move(*built);
  chain.Add(std::move(cleanup));
  return std::move(client);
}

// The assets the engine keeps, from its memory setting (0: the default).
std::size_t EngineMaxAssets(const config::Engine& e) {
  const std::size_t mib = e.MemoryMiB > 0 ? e.MemoryMiB : bll::kDefaultEngineMemoryMiB;
  return bll::MaxAssetsFor(mib << 20);
}

}  // namespace

Constructors DefaultConstructors() {
  return {.Redis = InitRedisDB,
          .Mongo = InitMongoDB,
          .Cron = service::init::cron::InitCron,
          .MQ = InitMQ,
          .TSDB = InitTSDB};
}

std::shared_ptr<service::pkg::auth::Auther> InitAuth(std::shared_ptr<service::init::redisdb::Client> db) {
  const auto& cfg = config::C.JWTAuth;
  std::string key = cfg.SigningKey;
  std::vector<jwtauth::Option> opts;
  opts.push_back(jwtauth::SetExpired(cfg.Expired));
  opts.push_back(jwtauth::SetSigningKey(key));
  opts.push_back(jwtauth::SetKeyfunc([key](const jwtauth::Token& t) -> service::errors::Result<std::string> {
    // Every method this service signs with is an HMAC one.
    if (jwtauth::MethodByName(t.Method)) return key;
    return std::unexpected(service::pkg::auth::ErrInvalidToken);
  }));
  opts.push_back(jwtauth::SetSigningMethod(jwtauth::SigningMethodFromConfig(cfg.SigningMethod)));
  auto store = jwtauth::redisx::NewStore(std::move(db), cfg.RedisPrefix);
  return jwtauth::New(std::move(store), std::move(opts));
}

Constructed<Injector> BuildInjector() { return BuildInjector(DefaultConstructors()); }

Constructed<Injector> BuildInjector(const Constructors& make) {
  // Checked before anything opens: under AMQP the service's own bus calls
  // need the configured exchange and queue names.
  STATUS_TRY(auto bus_ctx, service::init::mq::BusContext(config::C.MQ, config::C.RabbitMQ));
  CleanupChain chain;
  const std::string& group = config::C.Cluster.Group;
  if (!group.empty()) STATUS_RETURN_IF_ERROR(bll::ValidateGroup(group));

  STATUS_TRY(auto redis, Step(chain, make.Redis));
  auto auth = InitAuth(redis);
  STATUS_TRY(auto mongo, Step(chain, make.Mongo));
  auto task_model = std::make_shared<model::Task>(mongo, redis);
  // The scheduler runs from here on; jobs are added after the build.
  STATUS_TRY(auto scheduler, Step(chain, make.Cron));
  STATUS_TRY(auto bus, Step(chain, make.MQ));
  service::metrics::WatchBus(*bus);
  // One instance, or one of a group sharing the periodic jobs through Redis.
  const bll::JobGuard jobs = group.empty() ? bll::JobGuard() : bll::JobGuard::Group(redis, group);

  auto api_client = bll::AdaptAPIClient(InitAPIClient(redis));

  auto task =
      std::make_shared<bll::Task>(bll::Task::Deps{.Auth = auth,
                                                  .TaskModel = task_model,
                                                  .C = scheduler,
                                                  .Mq = bus,
                                                  .BusCtx = bus_ctx,
                                                  .APIClient = api_client,
                                                  .Jobs = jobs,
                                                  .MaxAssets = EngineMaxAssets(config::C.Engine),
                                                  .Refresh = std::chrono::seconds(config::C.Engine.RefreshSeconds)},
                                  bll::Task::Identity{.YJID = config::C.YJID, .Group = group});

  STATUS_TRY(auto tsdb, Step(chain, make.TSDB));

  auto tym = std::make_shared<bll::TYM>(
      bll::TYM::Deps{.C = scheduler,
                     .Mq = bus,
                     .BusCtx = bus_ctx,
                     .APIClient = api_client,
                     .TSDBClient = tsdb,
                     .DB = mongo,
                     .RedisDB = redis,
                     .Jobs = jobs},
      bll::TYM::Identity{
          .ProjectId = config::C.ProjectId, .TYMModelID = config::C.TYMModelID, .DBName = config::C.TSDB.DBName});

  // The metrics and health listener, when asked for; it closes first.
  if (!config::C.Metrics.Addr.empty()) {
    auto listening = service::metrics::NewServer(config::C.Metrics.Addr);
    if (!listening) {
      chain.RunAll();
      return std::unexpected(listening.error());
    }
    auto [server, stop] = std::move(*listening);
    chain.Add([server, stop] { stop(); });
  }

  return std::pair{Injector{std::move(task), std::move(tym)}, chain.Release()};
}

}  // namespace app::app
