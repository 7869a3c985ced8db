// Component wiring: every client of the service is built once, in a fixed
// order, and shared by everything that needs it.
//
//   Redis -> token service -> document store -> data-access object ->
//   scheduler (running) -> bus -> API client -> status engine ->
//   time-series store -> running-time object
//
// A failing step closes what the earlier steps opened, in reverse order, and
// returns the constructor's error unchanged. The clean-up of a successful
// build closes the time-series store, the bus, the scheduler, the document
// store and Redis, in that order.
#pragma once

#include <memory>

#include "app/bll/task.h"
#include "app/bll/tym.h"
#include "service/errors/error.h"
#include "service/init/redisdb/client.h"
#include "service/pkg/auth/auth.h"

namespace app::app {

struct Injector {
  std::shared_ptr<bll::Task> TaskBll;
  std::shared_ptr<bll::TYM> TYMBll;
};

// Builds everything from app::config::C.
service::errors::Constructed<Injector> BuildInjector();

// The access-token service on the Redis client, from the JWTAuth section.
std::shared_ptr<service::pkg::auth::Auther> InitAuth(std::shared_ptr<service::init::redisdb::Client> db);

}  // namespace app::app
