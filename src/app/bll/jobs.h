// How the periodic jobs are registered, and how several instances share them.
//
//   C->AddFunc(spec, Jobs.Local("flush", [self] { ... }));          // every instance
//   C->AddFunc(spec, Jobs.Once("online_check", spec, [self] { ... }));  // one instance per period
//
// Every wrapped run records its start and duration (metrics::ForJob).
//
// A default JobGuard is one instance: Once runs every firing here. A guard of
// a group (JobGuard::Group) runs a Once job on one instance of the group per
// period of its schedule:
//   1. the firing's period is the schedule's latest firing time at or before
//      the scheduler clock's now, so instances whose clocks differ by less
//      than a period agree on it;
//   2. the job's lock "status/<group>/job/<name>" is taken with SETNX and an
//      expiry of one period, under a token of this run; when another instance
//      holds it, that instance is running the job and this firing is skipped;
//   3. the period is claimed with SETNX on "status/<group>/job/<name>/<unix
//      time of the period>" (expiry two periods); when it is claimed already,
//      another instance ran this period and the firing is skipped;
//   4. the job runs, and the lock is given back with Unlock (only this run's
//      token releases it).
// When Redis cannot be asked, the firing is skipped and logged: running it
// anyway could run it twice. An instance that dies while running leaves the
// lock to expire after one period.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/init/cron/clock.h"
#include "service/init/cron/cron.h"
#include "service/init/redisdb/client.h"

namespace app::bll {

class JobGuard {
 public:
  // One instance: every job runs on every firing.
  JobGuard() = default;
  // The instances of `group` sharing `redis`; `clock` is the scheduler's.
  static JobGuard Group(std::shared_ptr<service::init::redisdb::Client> redis, std::string group,
                        std::shared_ptr<service::init::cron::Clock> clock = service::init::cron::DefaultClock());

  // A job that runs on every firing on every instance.
  service::init::cron::Job Local(std::string_view name, service::init::cron::Job fn) const;
  // A job that runs once per period of `spec` in the group (every firing
  // when there is no group). A schedule that does not parse leaves `fn` as a
  // local job: the scheduler refuses that schedule anyway.
  service::init::cron::Job Once(std::string_view name, std::string_view spec, service::init::cron::Job fn) const;

  const std::string& GroupName() const { return group_; }

 private:
  std::shared_ptr<service::init::redisdb::Client> redis_;
  std::string group_;
  std::shared_ptr<service::init::cron::Clock> clock_;
};

// The period a firing at `now` belongs to: the latest firing time of
// `schedule` at or before `now` (looking back at most two periods), and the
// length of one period.
struct Period {
  service::init::cron::TimePoint start;
  std::chrono::milliseconds length;
};
Period PeriodOf(const service::init::cron::Schedule& schedule, service::init::cron::TimePoint now);

// The topic parts of the data subscription for `group`: `parts` unchanged
// without a group, else the MQTT shared subscription "$share", group,
// parts... (each message reaches one subscriber of the group).
std::vector<std::string> SharedSubscription(const std::string& group, std::vector<std::string> parts);

// Whether `group` can name a shared subscription and Redis keys: not empty,
// no "/", "+", "#" or NUL. The error names the group.
service::errors::Status ValidateGroup(const std::string& group);

}  // namespace app::bll
