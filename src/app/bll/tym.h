// The running-time object: the clients the ten-minute running-time job
// works with. The job itself (its schedule and its series queries) is not
// built yet; the object is wired so that it can be added without touching
// the wiring.
#pragma once

#include <memory>

#include "service/api/api.h"
#include "service/init/cron/cron.h"
#include "service/init/mongodb/client.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/client.h"
#include "service/init/tsdb/tsdb.h"

namespace app::bll {

struct TYM {
  std::shared_ptr<service::init::cron::Scheduler> C;
  std::shared_ptr<service::init::mq::MQ> Mq;
  std::shared_ptr<service::api::Client> APIClient;
  std::shared_ptr<service::init::tsdb::TSDB> TSDBClient;
  std::shared_ptr<service::init::mongodb::Client> DB;
  std::shared_ptr<service::init::redisdb::Client> RedisDB;
};

}  // namespace app::bll
