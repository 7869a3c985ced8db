#include "service/executor/executor.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace service::executor {

Executor::Executor(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
}

Executor::~Executor() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
}

void Executor::Submit(Task task) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

bool Executor::RunOne() {
  Task t;
  {
    std::lock_guard lk(mu_);
    if (queue_.empty()) return false;
    t = std::move(queue_.front());
    queue_.pop_front();
  }
  t();
  return true;
}

std::size_t Executor::pending() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

void Executor::Work() {
  for (;;) {
    Task t;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      t = std::move(queue_.front());
      queue_.pop_front();
    }
    t();
  }
}

Executor& Shared() {
  // Never destroyed: tasks still running at process exit are not awaited.
  static Executor* ex = [] {
    std::size_t n = std::max<std::size_t>(8, 4 * std::max(1u, std::thread::hardware_concurrency()));
    if (const char* env = std::getenv("STATUS_EXECUTOR_THREADS")) {
      try {
        n = std::max(1, std::stoi(env));
      } catch (...) {
      }
    }
    return new Executor(n);
  }();
  return *ex;
}

void TaskGroup::Go(Task fn) {
  {
    std::lock_guard lk(state_->mu);
    ++state_->running;
  }
  ex_.Submit([st = state_, fn = std::move(fn)]() mutable {
    fn();
    {
      std::lock_guard lk(st->mu);
      --st->running;
    }
    st->cv.notify_all();
  });
}

void TaskGroup::Wait() {
  for (;;) {
    {
      std::lock_guard lk(state_->mu);
      if (state_->running == 0) return;
    }
    // Help: run queued work (possibly our own sub-tasks) instead of idling.
    if (ex_.RunOne()) continue;
    std::unique_lock lk(state_->mu);
    state_->cv.wait_for(lk, std::chrono::milliseconds(5), [&] { return state_->running == 0; });
  }
}

}  // namespace service::executor
