// The job scheduler: runs functions on six-field schedules (see schedule.h).
//
//   STATUS_TRY(auto built, service::init::cron::InitCron());
//   auto [scheduler, cleanup] = std::move(built);
//   STATUS_TRY(auto id, scheduler->AddFunc("0 0/5 * * * ?", [&] { CheckOnline(); }));
//   ...
//   cleanup();  // stops: nothing new starts, running jobs are not awaited
//
// Contract:
//   - One thread of the scheduler's own only decides what is due; every due
//     run is started as a task on the executor's job lane (the shared pool
//     by default), so a long run of one job never delays another, and a
//     backlog of bus messages (the message lane) never delays a run: job
//     tasks are taken first and have workers that message tasks may not use.
//   - Skip-if-still-running: each job has a single run token. When a job is due
//     and its previous run still holds the token, that firing is skipped
//     (reported at info level to the scheduler's logger, which by default
//     writes errors only, so a skip leaves no trace).
//   - Jobs may be added and removed while the scheduler runs.
//   - Stop() returns at once: no new run starts afterwards, runs in progress
//     go on and are not awaited.
//   - A job that throws is reported as an error to the scheduler's logger;
//     its token is given back and the next firing runs as usual.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "service/errors/error.h"
#include "service/executor/executor.h"
#include "service/init/cron/clock.h"
#include "service/init/cron/schedule.h"
#include "service/logger/logger.h"

namespace service::init::cron {

using EntryID = int;
using Job = std::function<void()>;

// The scheduler's own logger: key/value pairs follow the message.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Info(std::string_view msg, const std::vector<std::pair<std::string, std::string>>& kv) = 0;
  virtual void Error(std::string_view err, std::string_view msg,
                     const std::vector<std::pair<std::string, std::string>>& kv) = 0;
};

// Writes lines "cron: 2006/01/02 15:04:05 <msg>, error=<err>, key=value" (local
// time) to `out`; info lines only when `log_info` is set.
class PrintfLogger : public Logger {
 public:
  PrintfLogger(std::shared_ptr<service::logger::Writer> out, bool log_info)
      : out_(std::move(out)), log_info_(log_info) {}
  void Info(std::string_view msg, const std::vector<std::pair<std::string, std::string>>& kv) override;
  void Error(std::string_view err, std::string_view msg,
             const std::vector<std::pair<std::string, std::string>>& kv) override;

 private:
  void Line(std::string_view msg, const std::vector<std::pair<std::string, std::string>>& kv);
  std::shared_ptr<service::logger::Writer> out_;
  bool log_info_;
};

// The default: errors only, to standard output.
std::shared_ptr<Logger> DefaultLogger();

struct Options {
  std::shared_ptr<Clock> clock;            // default: SystemClock
  executor::Executor* executor = nullptr;  // default: executor::Shared()
  std::shared_ptr<Logger> logger;          // default: DefaultLogger()
  bool skip_if_still_running = true;
};

// What the scheduler knows about one job.
struct EntryInfo {
  EntryID id = 0;
  std::optional<TimePoint> next;  // none: never fires again (or not started)
  std::optional<TimePoint> prev;  // the last firing (run or skipped)
};

class Scheduler {
 public:
  explicit Scheduler(Options opts = {});
  // Stops the scheduler and joins its thread; runs in progress go on. Not
  // to be run on the scheduler's own thread (from its clock), which cannot
  // join itself.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Parses `spec` and adds the job; the error tells why the expression was
  // refused (nothing is added then).
  errors::Result<EntryID> AddFunc(std::string_view spec, Job fn);
  EntryID AddSchedule(std::shared_ptr<Schedule> schedule, Job fn);
  void Remove(EntryID id);
  std::vector<EntryInfo> Entries() const;

  // Starts the scheduler thread (no effect when already running).
  void Start();
  // Starts nothing new from now on and returns without waiting for runs;
  // the scheduler's thread has ended when it returns, unless Stop runs on
  // that thread itself (from its clock): that thread is then joined by the
  // next Start or Stop from another thread, or by the destructor.
  void Stop();
  bool Running() const;
  // Runs started and not yet finished (for diagnostics and tests).
  int ActiveRuns() const;

 private:
  struct JobState;
  struct Entry {
    EntryID id;
    std::shared_ptr<Schedule> schedule;
    std::shared_ptr<JobState> job;
    std::optional<TimePoint> next;
    std::optional<TimePoint> prev;
  };
  void Loop(uint64_t gen);
  void Fire(Entry& e);
  // The stopped threads of ended_ other than the calling one; under mu_.
  std::vector<std::thread> TakeEnded();

  Options opts_;
  mutable std::mutex mu_;  // guards entries_, next_id_, running_, generation_, thread_, ended_ (with cv_)
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  EntryID next_id_ = 1;
  bool running_ = false;
  uint64_t generation_ = 0;  // changes at every Start and Stop
  std::thread thread_;
  std::vector<std::thread> ended_;  // stopped loop threads not yet joined
  std::shared_ptr<std::atomic<int>> active_ = std::make_shared<std::atomic<int>>(0);
};

// Creates the scheduler with the six-field parser and skip-if-still-running,
// starts it, and returns it with the clean-up that stops it. Never fails.
errors::Constructed<std::shared_ptr<Scheduler>> InitCron();

}  // namespace service::init::cron
