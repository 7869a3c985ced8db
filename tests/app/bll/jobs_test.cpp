// Periodic jobs shared by the instances of a group, through the real Redis
// (single server and cluster) and the scheduler's clock seam.
#include "app/bll/jobs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <random>
#include <thread>

#include "service/metrics/metrics.h"
#include "testing/env.h"
#include "testing/manual_clock.h"

namespace app::bll {
namespace {

namespace cron = service::init::cron;
namespace redisdb = service::init::redisdb;
using namespace std::chrono_literals;
using service::context::Context;

// Fixed times are read in UTC.
struct UTC {
  UTC() {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
} const utc;

cron::TimePoint At(int64_t unix_seconds, int ms = 0) {
  return cron::TimePoint(std::chrono::seconds(unix_seconds)) + std::chrono::milliseconds(ms);
}

// 2023-11-14 22:10:00 UTC, a five-minute mark.
constexpr int64_t kMark = 1700000000 - 1700000000 % 300;

TEST(PeriodOf, LatestFiringAtOrBeforeNow) {
  auto five = cron::Parse("0 0/5 * * * ?");
  auto ten = cron::Parse("0 0/10 * * * ?");
  auto every = cron::Parse("0/1 * * * * ?");
  ASSERT_TRUE(five && ten && every);
  struct Case {
    const cron::Schedule* s;
    cron::TimePoint now, start;
    std::chrono::milliseconds length;
  } cases[] = {
      {five->get(), At(kMark), At(kMark), 300s},
      {five->get(), At(kMark, 40), At(kMark), 300s},             // the run started a little late
      {five->get(), At(kMark + 299, 999), At(kMark), 300s},      // just before the next mark
      {five->get(), At(kMark - 1, 999), At(kMark - 300), 300s},  // a clock a hair behind the mark
      {ten->get(), At(kMark + 307), At(kMark), 600s},            // kMark is a ten-minute mark too
      {every->get(), At(kMark + 3, 500), At(kMark + 3), 1s},
  };
  for (const auto& c : cases) {
    Period p = PeriodOf(*c.s, c.now);
    EXPECT_EQ(p.start, c.start) << (c.now - At(kMark)).count();
    EXPECT_EQ(p.length, c.length);
  }
}

TEST(SharedSubscription, OnlyWithAGroup) {
  EXPECT_EQ(SharedSubscription("", {"data", "#"}), (std::vector<std::string>{"data", "#"}));
  EXPECT_EQ(SharedSubscription("g1", {"data", "#"}), (std::vector<std::string>{"$share", "g1", "data", "#"}));
  for (const std::string& bad : std::vector<std::string>{"", "a/b", "a+", "#", std::string("a\0b", 3)})
    EXPECT_FALSE(ValidateGroup(bad)) << bad;
  EXPECT_TRUE(ValidateGroup("status-prod_1"));
}

// One instance: its own scheduler on its own manual clock, and a guard of
// the shared group.
struct Instance {
  std::shared_ptr<cron::ManualClock> clock;
  std::unique_ptr<cron::Scheduler> scheduler;
  std::atomic<int> runs{0};
  // Firings whose job has returned (the guard's lock given back included);
  // the outcome counters move earlier, inside the job.
  std::atomic<int> finished{0};

  Instance(cron::TimePoint start, std::shared_ptr<redisdb::Client> redis, const std::string& group,
           std::chrono::milliseconds work)
      : clock(std::make_shared<cron::ManualClock>(start)) {
    cron::Options o;
    o.clock = clock;
    scheduler = std::make_unique<cron::Scheduler>(o);
    JobGuard guard = JobGuard::Group(std::move(redis), group, clock);
    auto job = guard.Once("online_check_test", "0 0/5 * * * ?", [this, work] {
      std::this_thread::sleep_for(work);
      runs.fetch_add(1);
    });
    auto added = scheduler->AddFunc("0 0/5 * * * ?", [this, job = std::move(job)] {
      job();
      finished.fetch_add(1);
    });
    EXPECT_TRUE(added);
    scheduler->Start();
    EXPECT_TRUE(clock->WaitForSleeper());
  }
  ~Instance() { scheduler->Stop(); }
  void MoveTo(cron::TimePoint t) {
    clock->Set(t);
    EXPECT_TRUE(clock->WaitForSleeper());
  }
};

uint64_t Outcomes() {
  auto& j = service::metrics::ForJob("online_check_test");
  return j.ok.Value() + j.failed.Value() + j.other_instance.Value() + j.lock_failed.Value();
}

bool WaitOutcomes(uint64_t want) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (Outcomes() >= want) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Waits until `n` firings of the two instances have returned.
bool WaitFinished(const Instance& a, const Instance& b, int n) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (a.finished + b.finished >= n) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

class JobLock : public ::testing::TestWithParam<const char*> {
 protected:
  // The Redis facade of the parameter's kind, or a fatal failure.
  std::shared_ptr<redisdb::Client> Connect() {
    const bool cluster = std::string(GetParam()) == "cluster";
    std::string addrs =
        testing_env::RequireServer(cluster ? "STATUS_TEST_REDIS_CLUSTER_ADDRS" : "STATUS_TEST_REDIS_ADDR");
    if (addrs.empty()) return nullptr;
    service::config::Redis rc;
    rc.Type = cluster ? "cluster" : "single";
    rc.Addrs = {addrs.substr(0, addrs.find(','))};  // a cluster finds its other nodes
    auto built = redisdb::NewRedisDB(rc);
    EXPECT_TRUE(built) << built.error().Text();
    if (!built) return nullptr;
    cleanup_ = built->second;
    return built->first;
  }
  void TearDown() override {
    if (cleanup_) cleanup_();
  }
  service::errors::CleanupFunc cleanup_;
};

std::string NewGroup() { return "t" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()); }

TEST_P(JobLock, EachPeriodRunsOnceAcrossTwoInstances) {
  auto redis = Connect();
  ASSERT_TRUE(redis);
  const std::string group = NewGroup();
  const std::string lock_key = "status/" + group + "/job/online_check_test";

  // B's clock runs 300 ms ahead of A's.
  const cron::TimePoint t0 = At(kMark + 220);
  Instance a(t0, redis, group, 0ms);
  Instance b(t0 + 300ms, redis, group, 0ms);
  uint64_t outcomes = Outcomes();

  // Periods one after the other: the first instance to fire runs the job
  // and gives the lock back; the other one, firing later in the same period,
  // must leave it.
  int period = 0;
  for (Instance* first : {&a, &b, &a, &b}) {
    Instance* second = first == &a ? &b : &a;
    const cron::TimePoint mark = At(kMark + 300 * (++period));
    const auto skew = [&](Instance* i) { return i == &b ? 300ms : 0ms; };
    first->MoveTo(mark + skew(first));
    ASSERT_TRUE(WaitOutcomes(++outcomes));
    ASSERT_TRUE(WaitFinished(a, b, 2 * period - 1));
    EXPECT_EQ(a.runs + b.runs, period) << "period " << period;
    second->MoveTo(mark + skew(second));
    ASSERT_TRUE(WaitOutcomes(++outcomes));
    ASSERT_TRUE(WaitFinished(a, b, 2 * period));
    EXPECT_EQ(a.runs + b.runs, period) << "period " << period << ": ran twice";
    EXPECT_EQ(first->runs.load(), (period + 1) / 2) << "period " << period << ": the first to fire did not run";
    auto held = redis->Get(Context().WithTimeout(5s), lock_key);
    EXPECT_FALSE(held) << "the lock was not given back: " << *held;
  }
  EXPECT_EQ(a.runs.load(), 2);
  EXPECT_EQ(b.runs.load(), 2);
  auto& stats = service::metrics::ForJob("online_check_test");
  EXPECT_GE(stats.other_instance.Value(), 4u);
  EXPECT_EQ(stats.lock_failed.Value(), 0u);
}

TEST_P(JobLock, InstancesFiringTogetherRunThePeriodOnce) {
  auto redis = Connect();
  ASSERT_TRUE(redis);
  const std::string group = NewGroup();

  // A run that takes a while: the other instance meets the held lock.
  const cron::TimePoint t0 = At(kMark + 220);
  Instance a(t0, redis, group, 200ms);
  Instance b(t0, redis, group, 200ms);
  uint64_t outcomes = Outcomes();
  for (int period = 1; period <= 3; ++period) {
    const cron::TimePoint mark = At(kMark + 300 * period);
    std::thread move_a([&] { a.MoveTo(mark); });
    b.MoveTo(mark);
    move_a.join();
    outcomes += 2;
    ASSERT_TRUE(WaitOutcomes(outcomes));
    for (auto end = std::chrono::steady_clock::now() + 5s;
         a.runs + b.runs < period && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(2ms);
    EXPECT_EQ(a.runs + b.runs, period) << "period " << period;
    // The outcome is recorded inside the run; the scheduler marks the job as
    // no longer running only after it returns, and a firing that finds it
    // still running is skipped (and records nothing). Let the runs finish.
    ASSERT_TRUE(WaitFinished(a, b, 2 * period));
    std::this_thread::sleep_for(20ms);
  }
  // The runs are over: nothing more comes.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.runs + b.runs, 3);
}

INSTANTIATE_TEST_SUITE_P(Redis, JobLock, ::testing::Values("single", "cluster"));

TEST(JobGuard, WithoutAGroupEveryFiringRuns) {
  JobGuard local;
  int runs = 0;
  auto& stats = service::metrics::ForJob("local_test");
  const auto ran_before = stats.ok.Value();  // the counters are the process's
  auto job = local.Once("local_test", "0 0/5 * * * ?", [&] { ++runs; });
  job();
  job();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(stats.ok.Value() - ran_before, 2u);
  EXPECT_GT(stats.last_start_unix_ns.load(), 0);
}

}  // namespace
}  // namespace app::bll
