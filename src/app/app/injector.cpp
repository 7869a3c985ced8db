#include "app/app/injector.h"

#include <utility>

#include "app/config/config.h"
#include "app/model/task.h"
#include "service/api/api.h"
#include "service/init/cron/cron.h"
#include "service/init/mongodb/client.h"
#include "service/init/mq/mq.h"
#include "service/init/tsdb/tsdb.h"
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

auto InitRedisDB() { return service::init::redisdb::NewRedisDB(config::C.Redis); }
auto InitMongoDB() { return service::init::mongodb::NewMongoDB(config::C.Mongo); }
auto InitMQ() { return service::init::mq::NewMQ(config::C.MQ, config::C.MQTT, config::C.RabbitMQ); }
auto InitTSDB() { return service::init::tsdb::NewTSDB(config::C.TSDB); }

std::shared_ptr<service::api::Client> InitAPIClient(std::shared_ptr<service::init::redisdb::Client> redis) {
  // NewClient applies the defaults: "http" for an empty Schema, 60 seconds
  // for a Timeout of 0.
  return service::api::NewClient(std::move(redis), config::C.API);
}

}  // namespace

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

Constructed<Injector> BuildInjector() {
  CleanupChain chain;

  STATUS_TRY(auto redis_built, InitRedisDB());
  auto [redis, redis_cleanup] = std::move(redis_built);
  chain.Add(std::move(redis_cleanup));

  auto auth = InitAuth(redis);

  auto mongo_built = InitMongoDB();
  if (!mongo_built) {
    chain.RunAll();
    return std::unexpected(mongo_built.error());
  }
  auto [mongo, mongo_cleanup] = std::move(*mongo_built);
  chain.Add(std::move(mongo_cleanup));

  auto task_model = std::make_shared<model::Task>(mongo, redis);

  auto cron_built = service::init::cron::InitCron();
  if (!cron_built) {
    chain.RunAll();
    return std::unexpected(cron_built.error());
  }
  auto [scheduler, cron_cleanup] = std::move(*cron_built);
  chain.Add(std::move(cron_cleanup));

  auto mq_built = InitMQ();
  if (!mq_built) {
    chain.RunAll();
    return std::unexpected(mq_built.error());
  }
  auto [bus, mq_cleanup] = std::move(*mq_built);
  chain.Add(std::move(mq_cleanup));

  auto api_client = InitAPIClient(redis);

  auto task = std::make_shared<bll::Task>();
  task->Auth = auth;
  task->TaskModel = task_model;
  task->C = scheduler;
  task->Mq = bus;
  task->APIClient = api_client;

  auto tsdb_built = InitTSDB();
  if (!tsdb_built) {
    chain.RunAll();
    return std::unexpected(tsdb_built.error());
  }
  auto [tsdb, tsdb_cleanup] = std::move(*tsdb_built);
  chain.Add(std::move(tsdb_cleanup));

  auto tym = std::make_shared<bll::TYM>();
  tym->C = scheduler;
  tym->Mq = bus;
  tym->APIClient = api_client;
  tym->TSDBClient = tsdb;
  tym->DB = mongo;
  tym->RedisDB = redis;

  return std::pair{Injector{std::move(task), std::move(tym)}, chain.Release()};
}

}  // namespace app::app
