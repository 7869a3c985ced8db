/*
 * Wraps periodic work so that a group of instances sharing Redis does it once per period, and
 * provides the group's topic and name rules. Once reads its clock, lets PeriodOf turn that moment
 * into a period, then takes two Redis keys in order: a lock shared by all periods and a claim for
 * this one. Only a firing that gets both runs the job. The instances share nothing but those keys,
 * so they must agree on group, job name and schedule.
 */
#include "app/bll/jobs.h"

#include <cstdio>
#include <random>

#include "service/logger/logger.h"
#include "service/metrics/metrics.h"

namespace app::bll {

namespace cron = service::init::cron;
namespace redisdb = service::init::redisdb;
namespace logger = service::logger;
namespace metrics = service::metrics;
using service::context::Context;

namespace {

// The time limit of each lock command.
constexpr auto kLockTimeout = std::chrono::seconds(10);

// A token no other run holds: 128 random bits per run.
std::string NewToken() {
  // One engine per thread, because two threads drawing from the same engine would be a data race.
  thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<uint64_t>(std::random_device{}()) << 32)};
  char buf[33];
  // Two values of 16 hex digits make 32 characters; the 33rd byte holds the terminator.
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

int64_t UnixSeconds(cron::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Runs `fn` and records it under `stats`.
void RunRecorded(metrics::JobStats& stats, cron::TimePoint start, const cron::Job& fn) { stats.Run(start, fn); }

}  // namespace

JobGuard JobGuard::Group(std::shared_ptr<redisdb::Client> redis, std::string group,
                         std::shared_ptr<cron::Clock> clock) {
  JobGuard g;
  g.redis_ = std::move(redis);
  g.group_ = std::move(group);
  // Once reads this clock without a null check, so a group guard must always have one.
  g.clock_ = clock ? std::move(clock) : cron::DefaultClock();
  return g;
}

cron::Job JobGuard::Local(std::string_view name, cron::Job fn) const {
  // Looked up once, at registration; the job keeps the pointer, so the record must outlive it.
  metrics::JobStats* stats = &metrics::ForJob(name);
  return [stats, fn = std::move(fn)] { RunRecorded(*stats, std::chrono::system_clock::now(), fn); };
}

cron::Job JobGuard::Once(std::string_view name, std::string_view spec, cron::Job fn) const {
  // A group without a Redis client also falls back to running on every firing.
  if (group_.empty() || !redis_) return Local(name, std::move(fn));
  auto schedule = cron::Parse(spec);
  if (!schedule) return Local(name, std::move(fn));
  metrics::JobStats* stats = &metrics::ForJob(name);
  const std::string lock_key = "status/" + group_ + "/job/" + std::string(name);
  // Everything is captured by value, so the job does not depend on the guard it was made from.
  return [stats, lock_key, name = std::string(name), schedule = *schedule, redis = redis_, clock = clock_,
          fn = std::move(fn)] {
    const cron::TimePoint now = clock->Now();
    const Period period = PeriodOf(*schedule, now);
    const std::string token = NewToken();
    auto ctx = Context::Background().WithTimeout(kLockTimeout);

    // The expiry is one period, so a longer run loses the lock while still working.
    auto locked = redis->SetNX(ctx, lock_key, token, period.length);
    if (!locked) {
      stats->lock_failed.Inc();
      logger::Errorf("定时任务(%s)获取锁失败:%s", name, locked.error());
      return;
    }
    if (!*locked) {
      stats->other_instance.Inc();
      logger::Debugf("定时任务(%s)正由其他实例执行", name);
      return;
    }
    // The lock alone is not enough, since a short run frees it before an instance with a slower
    // clock fires. With a 60 s period, A runs at 1700000040 for 1 s and unlocks; B, 3 s behind,
    // then gets the lock but finds the claim ending in /1700000040 and skips. The claim is not
    // removed after the run, so failed work is not repeated in that period.
    const std::string claim_key = lock_key + "/" + std::to_string(UnixSeconds(period.start));
    auto claimed = redis->SetNX(ctx, claim_key, token, 2 * period.length);
    if (!claimed || !*claimed) {
      if (!claimed) {
        stats->lock_failed.Inc();
        logger::Errorf("定时任务(%s)获取锁失败:%s", name, claimed.error());
      } else {
        stats->other_instance.Inc();
        logger::Debugf("定时任务(%s)本周期已由其他实例执行", name);
      }
      // Left in place, the lock could block the next period's firing until it expired.
      if (auto st = redis->Unlock(ctx, lock_key, token); !st)
        logger::Errorf("定时任务(%s)释放锁失败:%s", name, st.error());
      return;
    }

    RunRecorded(*stats, now, fn);

    // The run may have outlasted the first context.
    auto done = Context::Background().WithTimeout(kLockTimeout);
    if (auto st = redis->Unlock(done, lock_key, token); !st)
      logger::Errorf("定时任务(%s)释放锁失败:%s", name, st.error());
  };
}

// For firings every 30 s and now 12:00:47, the next two are 12:01:00 and 12:01:30, so length is 30
// s. The walk starts at 11:59:47, passes 12:00:00 and stops with start at 12:00:30.
Period PeriodOf(const cron::Schedule& schedule, cron::TimePoint now) {
  using std::chrono::milliseconds;
  // One period: the gap between the next two firings.
  milliseconds length{1000};
  if (auto n1 = schedule.Next(now)) {
    if (auto n2 = schedule.Next(*n1)) length = std::chrono::duration_cast<milliseconds>(*n2 - *n1);
  }
  if (length < milliseconds(1000)) length = milliseconds(1000);
  // The latest firing at or before now.
  // Without one in the last two periods (an irregular schedule), the
  // whole second of now stands in.
  cron::TimePoint start = std::chrono::floor<std::chrono::seconds>(now);
  // Ends only because Next gives a time later than its argument.
  for (auto t = schedule.Next(now - 2 * length); t && *t <= now; t = schedule.Next(*t)) start = *t;
  return {start, length};
}

std::vector<std::string> SharedSubscription(const std::string& group, std::vector<std::string> parts) {
  if (group.empty()) return parts;
  std::vector<std::string> out{"$share", group};
  out.insert(out.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
  return out;
}

service::errors::Status ValidateGroup(const std::string& group) {
  if (group.empty()) return service::errors::Fail("Cluster.Group is empty");
  // The explicit length 4 keeps the NUL in the set; without it the view would end before it.
  if (group.find_first_of(std::string_view("/+#\0", 4)) != std::string::npos)
    return service::errors::Fail("Cluster.Group \"" + group + "\" must not contain \"/\", \"+\", \"#\" or NUL");
  return {};
}

}  // namespace app::bll
