/*
 * Keeps a hand-set time and a list of the threads waiting on it. A waiter registers itself and
 * sleeps on its own condition variable; setting or advancing the time notifies the registered
 * ones, and a test can block until a waiter is asleep again.
 */
#include "testing/manual_clock.h"

#include <algorithm>

namespace service::init::cron {

TimePoint ManualClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

void ManualClock::WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                            std::optional<TimePoint> deadline) {
  Waiter w{lk.mutex(), &cv, deadline};
  {
    std::lock_guard g(mu_);
    // A deadline already reached returns without sleeping.
    if (deadline && now_ >= *deadline) return;
    waiters_.push_back(&w);
  }
  changed_.notify_all();
  // WakeAll takes the caller's mutex before notifying, and we registered while
  // holding it, so a time change cannot slip in unnoticed before this wait.
  cv.wait(lk);
  {
    std::lock_guard g(mu_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
  }
  changed_.notify_all();
}

void ManualClock::WakeAll() {
  std::vector<Waiter> ws;
  {
    std::lock_guard g(mu_);
    // Copied so that mu_ is free before a waiter's mutex is taken: WaitUntil locks in the opposite
    // order, and holding both here could deadlock.
    for (auto* w : waiters_) ws.push_back(*w);
  }
  for (auto& w : ws) {
    std::lock_guard g(*w.mu);
    w.cv->notify_all();
  }
}

void ManualClock::Set(TimePoint t) {
  {
    std::lock_guard g(mu_);
    now_ = t;
  }
  WakeAll();
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard g(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }
  WakeAll();
}

bool ManualClock::WaitForSleeper(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, limit, [&] {
    // A waiter whose deadline has passed is about to wake, so it does not count as asleep.
    return std::any_of(waiters_.begin(), waiters_.end(),
                       [&](const Waiter* w) { return !w->deadline || *w->deadline > now_; });
  });
}

}  // namespace service::init::cron
