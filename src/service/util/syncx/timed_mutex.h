// A mutex whose lock can wait with a time limit, built from a plain mutex and
// a condition variable.
//
// std::timed_mutex waits through pthread_mutex_clocklock, which the thread
// sanitizer of our toolchain does not see: it then takes every section the
// mutex guards for unguarded and reports races that are none. This one waits
// on a condition variable, which every tool sees. It meets the standard's
// TimedLockable requirements, so std::unique_lock and std::lock_guard take it
// as they take std::timed_mutex:
//
//   syncx::TimedMutex mu;
//   std::unique_lock lk(mu, std::defer_lock);
//   if (!lk.try_lock_until(deadline)) return TimedOut();
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace service::util::syncx {

class TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void lock() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard lk(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_until(lk, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& limit) {
    return try_lock_until(std::chrono::steady_clock::now() + limit);
  }
  void unlock() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;  // guards held_
  std::condition_variable cv_;
  bool held_ = false;
};

}  // namespace service::util::syncx
