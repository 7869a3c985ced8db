/*
 * Drives the cron scheduler through its public calls and checks when jobs start, which firings are
 * skipped and what reaches the log. Apart from one short run on the real clock, time moves only
 * when a test moves a manual clock that begins at 12:03:40 local time, so firing times are exact.
 * Jobs record their start time in a shared recorder and then wait at its gate, which lets a test
 * stretch a run over later marks. The usual order is to start, wait until the scheduler sleeps,
 * move the clock, wait for the expected starts, then wait for idleness.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/init/cron/cron.h"
#include "testing/manual_clock.h"
#include "tz.h"

namespace cron = service::init::cron;
using namespace std::chrono_literals;

namespace {

// Lines written by a logger.
class CaptureWriter : public service::logger::Writer {
 public:
  // Runs on whichever thread logs, so the text is guarded by the mutex. Nothing is put between
  // lines; a line end in the text comes from the logger.
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    text_ += line;
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Counts the info reports and passes everything on to the default kind of
// logger (errors only) writing into a capture.
class CountingLogger : public cron::Logger {
 public:
  explicit CountingLogger(std::shared_ptr<CaptureWriter> out)
      : inner_(std::make_shared<cron::PrintfLogger>(std::move(out), false)) {}
  void Info(std::string_view msg, const std::vector<std::pair<std::string, std::string>>& kv) override {
    // The count is taken before the message is passed on, so a skip is counted even though the
    // inner logger writes no info reports.
    if (msg == "skip") ++skips;
    inner_->Info(msg, kv);
  }
  void Error(std::string_view err, std::string_view msg,
             const std::vector<std::pair<std::string, std::string>>& kv) override {
    inner_->Error(err, msg, kv);
  }
  std::atomic<int> skips{0};

 private:
  std::shared_ptr<cron::PrintfLogger> inner_;
};

// Records when runs start and lets a test hold runs until it opens the gate.
class Runs {
 public:
  explicit Runs(std::shared_ptr<cron::Clock> clock) : clock_(std::move(clock)) {}
  // The start is recorded and announced before the gate is checked, so WaitStarts can return while
  // the run is still held. Waiting on the condition variable releases the mutex, which lets Starts
  // and Open get through meanwhile.
  void Run() {
    std::unique_lock lk(mu_);
    starts_.push_back(clock_->Now());
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  // True as soon as at least n runs have started, so a test that needs an exact count also checks
  // Starts. The limit is real time, not manual clock time.
  bool WaitStarts(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return starts_.size() >= n; });
  }
  void Open(bool open) {
    std::lock_guard lk(mu_);
    open_ = open;
    // Blocked runs and WaitStarts share one condition variable, so all waiters are woken and each
    // checks its own condition again.
    cv_.notify_all();
  }
  std::vector<cron::TimePoint> Starts() {
    std::lock_guard lk(mu_);
    return starts_;
  }

 private:
  std::shared_ptr<cron::Clock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<cron::TimePoint> starts_;
  bool open_ = true;
};

// Polls in real time and gives false once the limit has passed. Stop does not wait for runs, so
// tests need this to know that the pool has finished with their jobs.
bool WaitIdle(const cron::Scheduler& s, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (s.ActiveRuns() != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A clock whose first wait stops its scheduler from the scheduler's own
// thread, then keeps that thread out of the scheduler for a while before it
// goes back to its loop; later waits are the manual clock's.
class SelfStoppingClock : public cron::Clock {
 public:
  explicit SelfStoppingClock(std::shared_ptr<cron::ManualClock> inner) : inner_(std::move(inner)) {}
  cron::TimePoint Now() override { return inner_->Now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                 std::optional<cron::TimePoint> deadline) override {
    // The exchange lets exactly one call take the stopping path; any later call, also after a new
    // start, goes straight to the manual clock.
    if (!armed.exchange(false)) return inner_->WaitUntil(lk, cv, deadline);
    // A std::mutex must not be locked again by the thread that holds it, so the caller's lock is
    // given up before Stop is called on this same thread.
    lk.unlock();
    target->Stop();
    stopped.store(true);
    // Leaves a window in which the test sees stopped while back is still false. A start or
    // destruction that returns inside this window did not wait for this thread.
    std::this_thread::sleep_for(300ms);
    back.store(true);
    lk.lock();  // the scheduler's lock: it must still be there
  }

  // Not owned. It can only be filled in after construction, because the scheduler is given this
  // clock in its options.
  cron::Scheduler* target = nullptr;  // set before the scheduler starts
  std::atomic<bool> armed{true};
  std::atomic<bool> stopped{false};  // the stop from the scheduler's thread returned
  std::atomic<bool> back{false};     // that thread is on its way back into the scheduler

 private:
  std::shared_ptr<cron::ManualClock> inner_;
};

class SchedulerTest : public ::testing::Test {
 protected:
  // In POSIX notation CST-8 lies eight hours ahead of UTC, so the clock starts at 04:03:40 UTC.
  SchedulerTest()
      : tz_("CST-8"),
        clock_(std::make_shared<cron::ManualClock>(Local(2024, 5, 6, 12, 3, 40))),
        out_(std::make_shared<CaptureWriter>()),
        logger_(std::make_shared<CountingLogger>(out_)),
        pool_(4) {}

  // Runs live as long as the jobs holding them; gates left closed by a
  // failed test are opened at the end so no task stays blocked.
  std::shared_ptr<Runs> NewRuns() {
    auto r = std::make_shared<Runs>(clock_);
    all_runs_.push_back(r);
    return r;
  }
  // Runs after the test body's locals are gone but before the fixture's members are destroyed, so
  // held tasks can end while the pool still exists.
  void TearDown() override {
    for (auto& r : all_runs_) r->Open(true);
  }

  // The pool is passed as a plain pointer and belongs to the fixture, which outlives a scheduler
  // held as a local of the test body.
  std::unique_ptr<cron::Scheduler> Make() {
    cron::Options o;
    o.clock = clock_;
    o.executor = &pool_;
    o.logger = logger_;
    return std::make_unique<cron::Scheduler>(o);
  }
  // Moves the clock and waits until the scheduler has acted on it.
  void Advance(std::chrono::milliseconds d) {
    clock_->Advance(d);
    // A fatal assertion in a helper only leaves the helper, which is why callers wrap Advance in
    // ASSERT_NO_FATAL_FAILURE to end the test as well.
    ASSERT_TRUE(clock_->WaitForSleeper());
  }

  // Declared first because members are built in this order: the zone must be set before the
  // clock's starting time is worked out from local time. It is also restored last.
  ScopedTZ tz_;
  std::shared_ptr<cron::ManualClock> clock_;
  std::shared_ptr<CaptureWriter> out_;
  std::shared_ptr<CountingLogger> logger_;
  service::executor::Executor pool_;
  std::vector<std::shared_ptr<Runs>> all_runs_;
};

TEST_F(SchedulerTest, LongRunSkipsTheFiringsInBetweenSilently) {
  auto s = Make();
  auto runs = NewRuns();
  ASSERT_TRUE(s->AddFunc("0/1 * * * * ?", [runs] { runs->Run(); }).has_value());
  // Closed before the start so that the very first run is held at the gate.
  runs->Open(false);
  s->Start();
  ASSERT_TRUE(clock_->WaitForSleeper());

  ASSERT_NO_FATAL_FAILURE(Advance(1s));  // 12:03:41: the run starts and lasts 2.5 s
  ASSERT_TRUE(runs->WaitStarts(1));
  ASSERT_NO_FATAL_FAILURE(Advance(1s));  // 12:03:42: skipped
  ASSERT_NO_FATAL_FAILURE(Advance(1s));  // 12:03:43: skipped
  // Ends the run between two marks: at 12:03:43.5 nothing is due, so the next start must be the
  // regular one at 12:03:44, not a late catch-up.
  ASSERT_NO_FATAL_FAILURE(Advance(500ms));
  runs->Open(true);  // the run ends at 12:03:43.5
  ASSERT_TRUE(WaitIdle(*s));
  ASSERT_NO_FATAL_FAILURE(Advance(500ms));  // 12:03:44: the next run
  ASSERT_TRUE(runs->WaitStarts(2));
  ASSERT_TRUE(WaitIdle(*s));

  auto starts = runs->Starts();
  ASSERT_EQ(starts.size(), 2u);
  // Comparing the formatted times makes a failure readable, at a resolution of whole seconds.
  EXPECT_EQ(ShowLocal(starts[0]), ShowLocal(Local(2024, 5, 6, 12, 3, 41)));
  EXPECT_EQ(ShowLocal(starts[1]), ShowLocal(Local(2024, 5, 6, 12, 3, 44)));
  EXPECT_EQ(logger_->skips.load(), 2);
  EXPECT_EQ(out_->Text(), "");  // skips leave no trace
  s->Stop();
}

TEST_F(SchedulerTest, LongRunOfOneJobDoesNotHoldUpAnother) {
  auto s = Make();
  auto slow = NewRuns(), fast = NewRuns();
  ASSERT_TRUE(s->AddFunc("0 0/5 * * * ?", [slow] { slow->Run(); }).has_value());
  ASSERT_TRUE(s->AddFunc("0/1 * * * * ?", [fast] { fast->Run(); }).has_value());
  slow->Open(false);
  s->Start();
  ASSERT_TRUE(clock_->WaitForSleeper());
  // Each second the fast job runs to its end, also while the slow run goes on.
  for (std::size_t i = 1; i <= 85; ++i) {  // up to 12:05:05
    ASSERT_NO_FATAL_FAILURE(Advance(1s));
    ASSERT_TRUE(fast->WaitStarts(i)) << i;
    // The slow run counts only once it has recorded its start: 0 up to 12:04:59, then 1 from the
    // 80th step on. Waiting until no more runs than that are active means the fast job has
    // finished, so its next firing is not skipped.
    auto slow_running = [&] { return static_cast<int>(slow->Starts().size()); };
    auto end = std::chrono::steady_clock::now() + 5s;
    while (s->ActiveRuns() > slow_running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(slow->WaitStarts(1));
  EXPECT_EQ(fast->Starts().size(), 85u);
  EXPECT_EQ(ShowLocal(slow->Starts()[0]), ShowLocal(Local(2024, 5, 6, 12, 5, 0)));
  // The run lasts longer than five minutes: the 12:10:00 mark is skipped.
  for (int i = 0; i < 60 * 6; ++i) ASSERT_NO_FATAL_FAILURE(Advance(1s));  // up to 12:11:05
  // The 360 steps lead from 12:05:05 to 12:11:05 with the gate still closed, so the slow job has
  // passed its 12:10:00 mark without a second start.
  EXPECT_EQ(slow->Starts().size(), 1u);
  slow->Open(true);
  ASSERT_TRUE(WaitIdle(*s));
  // Jumps to one second before the next five-minute mark. None lies between 12:11:05 and 12:14:59,
  // so the slow job stays idle until the following step.
  clock_->Set(Local(2024, 5, 6, 12, 14, 59));
  ASSERT_TRUE(clock_->WaitForSleeper());
  ASSERT_NO_FATAL_FAILURE(Advance(1s));
  ASSERT_TRUE(slow->WaitStarts(2));
  EXPECT_EQ(ShowLocal(slow->Starts()[1]), ShowLocal(Local(2024, 5, 6, 12, 15, 0)));
  s->Stop();
  ASSERT_TRUE(WaitIdle(*s));
}

TEST_F(SchedulerTest, StartedAt120340TheServiceJobsFireOnTheirMarks) {
  clock_->Set(Local(2024, 5, 6, 12, 3, 40));
  auto s = Make();
  s->Start();
  ASSERT_TRUE(clock_->WaitForSleeper());
  // Added while running, as the start-up sequence does.
  auto check = NewRuns(), stats = NewRuns();
  auto a = s->AddFunc("0 0/5 * * * ?", [check] { check->Run(); });
  auto b = s->AddFunc("0 0/10 * * * ?", [stats] { stats->Run(); });
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The scheduler was already asleep when the jobs were added, so the test makes sure it is asleep
  // again before moving the clock.
  ASSERT_TRUE(clock_->WaitForSleeper());
  for (const auto& e : s->Entries()) {
    ASSERT_TRUE(e.next.has_value());
    // From 12:03:40 the next multiple of five minutes is 12:05 and the next multiple of ten is
    // 12:10; the id tells which of the two entries this is.
    EXPECT_EQ(ShowLocal(*e.next), ShowLocal(Local(2024, 5, 6, 12, e.id == *a ? 5 : 10, 0)));
  }
  ASSERT_NO_FATAL_FAILURE(Advance(80s));  // 12:05:00
  ASSERT_TRUE(check->WaitStarts(1));
  ASSERT_NO_FATAL_FAILURE(Advance(5min));  // 12:10:00
  ASSERT_TRUE(check->WaitStarts(2));
  ASSERT_TRUE(stats->WaitStarts(1));
  EXPECT_EQ(ShowLocal(check->Starts()[0]), ShowLocal(Local(2024, 5, 6, 12, 5, 0)));
  EXPECT_EQ(ShowLocal(check->Starts()[1]), ShowLocal(Local(2024, 5, 6, 12, 10, 0)));
  EXPECT_EQ(ShowLocal(stats->Starts()[0]), ShowLocal(Local(2024, 5, 6, 12, 10, 0)));
  s->Stop();
  ASSERT_TRUE(WaitIdle(*s));
}

TEST_F(SchedulerTest, MissedFiringsCollapseIntoOneRun) {
  auto s = Make();
  auto runs = NewRuns();
  ASSERT_TRUE(s->AddFunc("0/1 * * * * ?", [runs] { runs->Run(); }).has_value());
  s->Start();
  ASSERT_TRUE(clock_->WaitForSleeper());
  // One jump passes the ten marks from 12:03:41 to 12:03:50. The job runs once, and its next time
  // is 12:03:51, counted from the new time rather than from the first missed mark.
  ASSERT_NO_FATAL_FAILURE(Advance(10s));
  ASSERT_TRUE(runs->WaitStarts(1));
  ASSERT_TRUE(WaitIdle(*s));
  EXPECT_EQ(runs->Starts().size(), 1u);
  auto entries = s->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(ShowLocal(*entries[0].next), ShowLocal(Local(2024, 5, 6, 12, 3, 51)));
  s->Stop();
}

TEST_F(SchedulerTest, RefusedExpressionsAddNothing) {
  auto s = Make();
  s->Start();
  // Five fields are too few and the seven below too many. A null function is refused even with a
  // valid expression, and none of the three leaves an entry behind.
  auto r = s->AddFunc("0 * * * *", [] {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("expected exactly 6 fields"), std::string::npos) << r.error().Text();
  EXPECT_FALSE(s->AddFunc("0 0/5 * * * ? *", [] {}).has_value());
  EXPECT_FALSE(s->AddFunc("0 0/5 * * * ?", nullptr).has_value());
  EXPECT_TRUE(s->Entries().empty());
  auto ok = s->AddFunc("0 0/5 * * * ?", [] {});
  ASSERT_TRUE(ok.has_value());
  auto ok2 = s->AddFunc("@every 1m", [] {});
  ASSERT_TRUE(ok2.has_value());
  EXPECT_NE(*ok, *ok2);
  EXPECT_EQ(s->Entries().size(), 2u);
}

TEST_F(SchedulerTest, StopStartsNothingNewAndDoesNotWaitForRuns) {
  auto s = Make();
  auto runs = NewRuns();
  ASSERT_TRUE(s->AddFunc("0/1 * * * * ?", [runs] { runs->Run(); }).has_value());
  runs->Open(false);
  s->Start();
  ASSERT_TRUE(clock_->WaitForSleeper());
  ASSERT_NO_FATAL_FAILURE(Advance(1s));
  ASSERT_TRUE(runs->WaitStarts(1));

  auto t0 = std::chrono::steady_clock::now();
  // The gate is still closed here and opens only further down, so a Stop that waited for the run
  // would never return.
  s->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(s->Running());
  EXPECT_EQ(s->ActiveRuns(), 1);  // still in progress, not awaited

  runs->Open(true);
  ASSERT_TRUE(WaitIdle(*s));
  // Moves the clock directly, since the fixture's Advance would also wait for a sleeping
  // scheduler, and this one has stopped.
  clock_->Advance(5s);
  // A start that must not happen cannot be waited for, so a wrong one gets a little real time to
  // show up.
  std::this_thread::sleep_for(50ms);
  s->Stop();  // a second stop is harmless
  EXPECT_EQ(runs->Starts().size(), 1u);
}

TEST_F(SchedulerTest, RemovedJobsNoLongerFire) {
  auto s = Make();
  auto kept = NewRuns(), removed = NewRuns();
  ASSERT_TRUE(s->AddFunc("0/1 * * * * ?", [kept] { kept->Run(); }).has_value());
  auto id = s->AddFunc("0/1 * * * * ?", [removed] { removed->Run(); });
  ASSERT_TRUE(id.has_value());
  s->Start();
  ASSERT_TRUE(clock_->WaitForSleeper());
  ASSERT_NO_FATAL_FAILURE(Advance(1s));
  ASSERT_TRUE(removed->WaitStarts(1));
  ASSERT_TRUE(WaitIdle(*s));
  s->Remove(*id);
  ASSERT_NO_FATAL_FAILURE(Advance(1s));
  // The kept job's second start proves that the mark was acted on, which gives the removed job's
  // unchanged count its meaning.
  ASSERT_TRUE(kept->WaitStarts(2));
  ASSERT_TRUE(WaitIdle(*s));
  EXPECT_EQ(removed->Starts().size(), 1u);
  s->Stop();
}

TEST_F(SchedulerTest, AThrowingJobIsReportedAndRunsAgain) {
  auto s = Make();
  // Captured by reference and destroyed before the scheduler, so the runs must be over when the
  // body ends.
  std::atomic<int> calls{0};
  ASSERT_TRUE(s->AddFunc("0/1 * * * * ?", [&] {
                 ++calls;
                 throw std::runtime_error("boom");
               }).has_value());
  s->Start();
  ASSERT_TRUE(clock_->WaitForSleeper());
  ASSERT_NO_FATAL_FAILURE(Advance(1s));
  ASSERT_TRUE(WaitIdle(*s));
  ASSERT_NO_FATAL_FAILURE(Advance(1s));
  ASSERT_TRUE(WaitIdle(*s));
  s->Stop();
  EXPECT_EQ(calls.load(), 2);
  // The first job added gets entry number 1. Two matches are expected, one for each failed run, so
  // the second failure is reported like the first.
  std::regex line(R"(cron: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d job failed, error=boom, entry=1\n)");
  std::string text = out_->Text();
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()), 2) << text;
}

// One short run on the real clock and the shared executor, through InitCron.
TEST(InitCron, EverySecondOnTheRealClock) {
  auto built = cron::InitCron();
  ASSERT_TRUE(built.has_value());
  auto [scheduler, cleanup] = std::move(*built);
  ASSERT_TRUE(scheduler->Running());
  std::mutex mu;
  std::vector<std::chrono::system_clock::time_point> starts;
  ASSERT_TRUE(scheduler
                  ->AddFunc("0/1 * * * * ?",
                            [&] {
                              std::lock_guard lk(mu);
                              starts.push_back(std::chrono::system_clock::now());
                            })
                  .has_value());
  // Depending on where in a second it begins, this span holds two or three whole seconds: from .5
  // the marks come after 0.5 and 1.5 s, from .8 after 0.2, 1.2 and 2.2 s.
  std::this_thread::sleep_for(2300ms);
  cleanup();
  EXPECT_FALSE(scheduler->Running());
  std::size_t at_stop = 0;
  {
    std::lock_guard lk(mu);
    at_stop = starts.size();
  }
  // Longer than a second, so at least one mark passes after the clean-up.
  std::this_thread::sleep_for(1200ms);
  std::lock_guard lk(mu);
  EXPECT_EQ(starts.size(), at_stop) << "a run started after the clean-up";
  ASSERT_GE(starts.size(), 2u);
  ASSERT_LE(starts.size(), 3u);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    auto sub = starts[i] - std::chrono::floor<std::chrono::seconds>(starts[i]);
    EXPECT_LT(sub, 300ms) << "run " << i << " did not start on a whole second";
    if (i > 0) {
      EXPECT_EQ(
          std::chrono::floor<std::chrono::seconds>(starts[i]) - std::chrono::floor<std::chrono::seconds>(starts[i - 1]),
          1s);
    }
  }
}

// A stop from the scheduler's own thread cannot join that thread; whoever
// comes next (the destructor, or a new start) does, so the thread never
// runs on in a scheduler that is gone or restarted.
TEST_F(SchedulerTest, AStopFromItsOwnThreadLeavesThatThreadToBeJoined) {
  struct Case {
    std::string name;
    bool start_again;  // else destroyed
  };
  for (const Case& c : {Case{"then destroyed", false}, Case{"then started again", true}}) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, because a clock stops its scheduler only once.
    auto clock = std::make_shared<SelfStoppingClock>(clock_);
    cron::Options o;
    o.clock = clock;
    o.executor = &pool_;
    o.logger = logger_;
    auto s = std::make_unique<cron::Scheduler>(o);
    auto runs = NewRuns();
    ASSERT_TRUE(s->AddFunc("0/1 * * * * ?", [runs] { runs->Run(); }).has_value());
    clock->target = s.get();
    s->Start();
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!clock->stopped.load() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(clock->stopped.load());
    EXPECT_FALSE(s->Running());

    if (c.start_again) {
      s->Start();
      // Stopped was seen well before the pause in the clock ended, so back can be true here only
      // if Start waited for the old thread.
      EXPECT_TRUE(clock->back.load()) << "the stopped thread still runs beside the new one";
      ASSERT_TRUE(clock_->WaitForSleeper());
      ASSERT_NO_FATAL_FAILURE(Advance(1s));
      ASSERT_TRUE(runs->WaitStarts(1));
      ASSERT_TRUE(WaitIdle(*s));
    }
    s.reset();
    // Decides the first case, where only the destructor can have waited for the thread; in the
    // second, back was already set during the new start.
    EXPECT_TRUE(clock->back.load()) << "the scheduler's thread outlived it";
  }
}

}  // namespace
