// Component wiring: every client of the service is built once, in a fixed
// order, and shared by everything that needs it.
//
//   Redis -> token service -> document store -> data-access object ->
//   scheduler (running) -> bus -> API client -> status engine ->
//   time-series store -> running-time object -> metrics listener (when
//   Metrics.Addr is set)
//
// The business objects take their clients and their identity (ProjectId,
// YJID, TYMModelID, TSDB.DBName, Cluster.Group) in their constructors; this
// is where those values are read from app::config::C. They reach the API
// client through bll::PlatformAPI.
//
// With Cluster.Group set, the business objects get a JobGuard of that group
// (periodic jobs once per period in the group, through Redis); a group name
// that cannot name a shared subscription fails the build before anything
// is opened.
//
// A failing step closes what the earlier steps opened, in reverse order, and
// returns the constructor's error unchanged. The clean-up of a successful
// build closes the time-series store, the bus, the scheduler, the document
// store and Redis, in that order.
#pragma once

#include <functional>
#include <memory>

#include "app/bll/task.h"
#include "app/bll/tym.h"
#include "service/errors/error.h"
#include "service/init/cron/cron.h"
#include "service/init/mongodb/client.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/client.h"
#include "service/init/tsdb/tsdb.h"
#include "service/pkg/auth/auth.h"

namespace app::app {

struct Injector {
  std::shared_ptr<bll::Task> TaskBll;
  std::shared_ptr<bll::TYM> TYMBll;
};

// The five constructors that open a connection or a thread, each reading its
// own settings from app::config::C. DefaultConstructors() holds the real
// ones; a test may wrap them to record the order of opening and closing.
struct Constructors {
  std::function<service::errors::Constructed<std::shared_ptr<service::init::redisdb::Client>>()> Redis;
  std::function<service::errors::Constructed<std::shared_ptr<service::init::mongodb::Client>>()> Mongo;
  std::function<service::errors::Constructed<std::shared_ptr<service::init::cron::Scheduler>>()> Cron;
  std::function<service::errors::Constructed<std::shared_ptr<service::init::mq::MQ>>()> MQ;
  std::function<service::errors::Constructed<std::shared_ptr<service::init::tsdb::TSDB>>()> TSDB;
};
Constructors DefaultConstructors();

// Builds everything from app::config::C.
service::errors::Constructed<Injector> BuildInjector();
service::errors::Constructed<Injector> BuildInjector(const Constructors& make);

// The access-token service on the Redis client, from the JWTAuth section.
std::shared_ptr<service::pkg::auth::Auther> InitAuth(std::shared_ptr<service::init::redisdb::Client> db);

}  // namespace app::app
