#include "service/executor/executor.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

namespace service::executor {

namespace {
// The pool whose worker the calling thread is, if any.
thread_local const Executor* current_pool = nullptr;
}  // namespace

void LimitMallocArenas(int arenas) {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, arenas);
}

Executor::Executor(std::size_t threads) : Executor(Options{.threads = threads}) {}

Executor::Executor(const Options& opts) {
  const std::size_t threads = std::max<std::size_t>(opts.threads, 1);
  std::size_t reserved = opts.reserved;
  if (reserved == static_cast<std::size_t>(-1)) reserved = threads >= 2 ? std::max<std::size_t>(1, threads / 4) : 0;
  // At least one worker must be able to run message tasks.
  reserved = std::min(reserved, threads - 1);
  message_workers_ = threads - reserved;
  message_queue_ = std::max<std::size_t>(opts.message_queue, 1);
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
}

Executor::~Executor() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  space_.notify_all();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
}

void Executor::Submit(Task task) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void Executor::SubmitMessage(Task task) {
  {
    std::unique_lock lk(mu_);
    if (!OnWorker()) space_.wait(lk, [&] { return stopping_ || messages_.size() < message_queue_; });
    if (stopping_) return;
    messages_.push_back(std::move(task));
    // Nobody can take it now: a worker finishing a message task looks again.
    if (messages_running_ >= message_workers_) return;
  }
  cv_.notify_one();
}

bool Executor::OnWorker() const { return current_pool == this; }

bool Executor::RunOne() {
  Task t;
  {
    std::lock_guard lk(mu_);
    if (jobs_.empty()) return false;
    t = std::move(jobs_.front());
    jobs_.pop_front();
  }
  t();
  return true;
}

std::size_t Executor::pending() const {
  std::lock_guard lk(mu_);
  return jobs_.size() + messages_.size();
}

std::size_t Executor::pending_messages() const {
  std::lock_guard lk(mu_);
  return messages_.size();
}

std::size_t Executor::running_messages() const {
  std::lock_guard lk(mu_);
  return messages_running_;
}

void Executor::Work() {
  current_pool = this;
  bool was_message = false;
  for (;;) {
    Task t;
    {
      std::unique_lock lk(mu_);
      if (was_message) --messages_running_;
      auto message_ready = [&] { return !messages_.empty() && messages_running_ < message_workers_; };
      cv_.wait(lk, [&] { return stopping_ || !jobs_.empty() || message_ready(); });
      if (!jobs_.empty()) {
        t = std::move(jobs_.front());
        jobs_.pop_front();
        was_message = false;
      } else if (message_ready()) {
        t = std::move(messages_.front());
        messages_.pop_front();
        ++messages_running_;
        was_message = true;
        space_.notify_one();
      } else {
        // Stopping, and drained as far as this worker may go: message tasks
        // still queued are taken by the workers running message tasks now.
        return;
      }
    }
    t();
  }
}

Executor& Shared() {
  // Never destroyed: tasks still running at process exit are not awaited.
  static Executor* ex = [] {
    Options o;
    o.threads = std::max<std::size_t>(8, 4 * std::max(1u, std::thread::hardware_concurrency()));
    auto env = [](const char* name, std::size_t& out) {
      if (const char* v = std::getenv(name)) {
        try {
          out = static_cast<std::size_t>(std::max(1, std::stoi(v)));
        } catch (...) {
        }
      }
    };
    env("STATUS_EXECUTOR_THREADS", o.threads);
    env("STATUS_EXECUTOR_QUEUE", o.message_queue);
    return new Executor(o);
  }();
  return *ex;
}

bool TaskGroup::State::RunNext(const std::shared_ptr<State>& st) {
  Task t;
  {
    std::lock_guard lk(st->mu);
    if (st->waiting.empty()) return false;
    t = std::move(st->waiting.front());
    st->waiting.pop_front();
  }
  t();
  {
    std::lock_guard lk(st->mu);
    --st->unfinished;
  }
  st->cv.notify_all();
  return true;
}

void TaskGroup::Go(Task fn) {
  {
    std::lock_guard lk(state_->mu);
    state_->waiting.push_back(std::move(fn));
    ++state_->unfinished;
  }
  // Whoever comes first runs it: a worker, or the waiter in Wait.
  ex_.Submit([st = state_] { (void)State::RunNext(st); });
}

void TaskGroup::Wait() {
  for (;;) {
    if (State::RunNext(state_)) continue;
    std::unique_lock lk(state_->mu);
    // Only tasks already running on workers remain (or new ones arrived).
    state_->cv.wait(lk, [&] { return state_->unfinished == 0 || !state_->waiting.empty(); });
    if (state_->unfinished == 0) return;
  }
}

}  // namespace service::executor
