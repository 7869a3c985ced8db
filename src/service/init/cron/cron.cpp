/*
 * Runs jobs on their schedules: one loop thread works out which entries are due and hands their
 * runs to the executor. Public calls and the loop share the entry list under mu_, and adding or
 * removing a job notifies cv_ so that the loop works out its deadline anew. A loop ends once
 * generation_ differs from the number it was started with. Stopped threads are joined only after
 * mu_ is released, because an ending loop needs that lock to leave its wait.
 */
#include "service/init/cron/cron.h"

#include <algorithm>
#include <ctime>
#include <exception>

namespace service::init::cron {

// ---- logger ---------------------------------------------------------------

void PrintfLogger::Line(std::string_view msg, const std::vector<std::pair<std::string, std::string>>& kv) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form fills a local tm, so runs logging at the same time share no buffer.
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = "cron: ";
  line += stamp;
  line += msg;
  for (const auto& [k, v] : kv) {
    line += ", ";
    line += k;
    line += '=';
    line += v;
  }
  line += '\n';
  out_->Write(line);
}

void PrintfLogger::Info(std::string_view msg, const std::vector<std::pair<std::string, std::string>>& kv) {
  if (log_info_) Line(msg, kv);
}

void PrintfLogger::Error(std::string_view err, std::string_view msg,
                         const std::vector<std::pair<std::string, std::string>>& kv) {
  std::vector<std::pair<std::string, std::string>> all;
  all.reserve(kv.size() + 1);
  // The error goes first: Error("boom", "job failed", {{"entry", "3"}}) ends in "job failed,
  // error=boom, entry=3".
  all.emplace_back("error", std::string(err));
  all.insert(all.end(), kv.begin(), kv.end());
  Line(msg, all);
}

std::shared_ptr<Logger> DefaultLogger() {
  static auto l = std::make_shared<PrintfLogger>(service::logger::StdoutWriter(), false);
  return l;
}

// ---- scheduler ------------------------------------------------------------

struct Scheduler::JobState {
  // Shared by the entry and its runs, so removing a job during a run leaves the function alive.
  explicit JobState(Job f) : fn(std::move(f)) {}
  Job fn;
  std::atomic<bool> busy{false};  // the run token of skip-if-still-running
};

namespace {

// Gives the run token and the active count back when the run is over, also
// when the task is dropped without running.
class RunGuard {
 public:
  RunGuard(std::shared_ptr<std::atomic<bool>> token, std::shared_ptr<std::atomic<int>> active)
      : token_(std::move(token)), active_(std::move(active)) {}
  // Moving empties both pointers, so a moved-from guard gives nothing back and the token is
  // released once.
  RunGuard(RunGuard&&) = default;
  RunGuard& operator=(RunGuard&&) = delete;
  ~RunGuard() {
    if (token_) token_->store(false);
    if (active_) active_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<bool>> token_;
  std::shared_ptr<std::atomic<int>> active_;
};

}  // namespace

Scheduler::Scheduler(Options opts) : opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = DefaultClock();
  if (!opts_.executor) opts_.executor = &executor::Shared();
  if (!opts_.logger) opts_.logger = DefaultLogger();
}

Scheduler::~Scheduler() { Stop(); }

errors::Result<EntryID> Scheduler::AddFunc(std::string_view spec, Job fn) {
  if (!fn) return errors::Fail("cron: a job needs a function");
  STATUS_TRY(auto schedule, Parse(spec));
  return AddSchedule(std::move(schedule), std::move(fn));
}

EntryID Scheduler::AddSchedule(std::shared_ptr<Schedule> schedule, Job fn) {
  std::lock_guard lk(mu_);
  Entry e{next_id_++, std::move(schedule), std::make_shared<JobState>(std::move(fn)), std::nullopt, std::nullopt};
  if (running_) e.next = e.schedule->Next(opts_.clock->Now());
  entries_.push_back(std::move(e));
  // The loop may be asleep until a later time: with its deadline at 12:05, a new job due at 12:01
  // needs this wake-up.
  cv_.notify_all();
  return entries_.back().id;
}

void Scheduler::Remove(EntryID id) {
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
  cv_.notify_all();
}

std::vector<EntryInfo> Scheduler::Entries() const {
  std::lock_guard lk(mu_);
  std::vector<EntryInfo> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back({e.id, e.next, e.prev});
  return out;
}

void Scheduler::Start() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lk(mu_);
    ended = TakeEnded();
    if (!running_) {
      running_ = true;
      // A first Start gives 1, Stop 2 and the next Start 3, so a loop still holding 1 ends even
      // though running_ is true again.
      const uint64_t gen = ++generation_;
      TimePoint now = opts_.clock->Now();
      // Counted from the present, so firings that fell due while stopped are not made up.
      for (auto& e : entries_) e.next = e.schedule->Next(now);
      thread_ = std::thread([this, gen] { Loop(gen); });
    }
  }
  for (auto& t : ended) t.join();
}

void Scheduler::Stop() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lk(mu_);
    if (running_) {
      running_ = false;
      ++generation_;  // the loop of the old generation ends at its next look
      // Leaves thread_ empty for the next Start: assigning to a std::thread that is still joinable
      // terminates the process.
      ended_.push_back(std::move(thread_));
      cv_.notify_all();
    }
    ended = TakeEnded();
  }
  for (auto& t : ended) t.join();
}

std::vector<std::thread> Scheduler::TakeEnded() {
  // A thread cannot join itself: a loop thread that stopped its own
  // scheduler (from its clock) stays in ended_ for a later call.
  std::vector<std::thread> out;
  const auto self = std::this_thread::get_id();
  for (auto& t : ended_)
    if (t.get_id() != self) out.push_back(std::move(t));
  std::erase_if(ended_, [](const std::thread& t) { return !t.joinable(); });
  return out;
}

bool Scheduler::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

int Scheduler::ActiveRuns() const { return active_->load(); }

void Scheduler::Loop(uint64_t gen) {
  std::unique_lock lk(mu_);
  while (generation_ == gen) {
    const TimePoint now = opts_.clock->Now();
    std::optional<TimePoint> earliest;
    for (auto& e : entries_) {
      // A job due every full minute with next 12:00:00, first seen at 12:03:30, fires once; prev
      // becomes 12:00:00 and next 12:04:00.
      if (e.next && *e.next <= now) {
        Fire(e);
        e.prev = e.next;
        // Firings missed while the thread was held up collapse into this one.
        e.next = e.schedule->Next(now);
      }
      if (e.next && (!earliest || *e.next < *earliest)) earliest = e.next;
    }
    if (generation_ != gen) break;
    // The wait releases mu_, which lets Add, Remove and Stop in. Returning early does no harm,
    // since the loop reads the time and the entries again.
    opts_.clock->WaitUntil(lk, cv_, earliest);
  }
}

void Scheduler::Fire(Entry& e) {
  std::shared_ptr<std::atomic<bool>> token;
  if (opts_.skip_if_still_running) {
    // Points at busy but owns the whole JobState, so the flag outlives a removed entry.
    token = std::shared_ptr<std::atomic<bool>>(e.job, &e.job->busy);
    bool expected = false;
    if (!token->compare_exchange_strong(expected, true)) {
      opts_.logger->Info("skip", {{"entry", std::to_string(e.id)}});
      return;
    }
  }
  // Counted before the hand-over, so a run that ends at once cannot take the count below zero.
  active_->fetch_add(1);
  // Captures shared pointers and no this, as a run may outlive the scheduler. The guard belongs to
  // the task, so the token is held from here, through any time in the queue, until the task is
  // destroyed.
  opts_.executor->Submit(
      [job = e.job, logger = opts_.logger, id = e.id, guard = RunGuard(std::move(token), active_)]() mutable {
        try {
          job->fn();
        } catch (const std::exception& ex) {
          logger->Error(ex.what(), "job failed", {{"entry", std::to_string(id)}});
        } catch (...) {
          logger->Error("unknown exception", "job failed", {{"entry", std::to_string(id)}});
        }
      });
}

errors::Constructed<std::shared_ptr<Scheduler>> InitCron() {
  auto s = std::make_shared<Scheduler>();
  s->Start();
  // Holds a reference, so the scheduler lives at least as long as its clean-up.
  errors::CleanupFunc cleanup = [s] { s->Stop(); };
  return std::make_pair(s, std::move(cleanup));
}

}  // namespace service::init::cron
