// Time as the scheduler sees it.
//
// The scheduler reads the time and waits for its next firing through a Clock,
// so tests can drive firings deterministically with a ManualClock instead of
// sleeping. SystemClock is the machine's wall clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace service::init::cron {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Blocks on `cv` (with `lk` held on entry and exit) until Now() reaches
  // `deadline` (none: no time limit) or `cv` is notified. May return early;
  // callers re-check their condition and the time.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                         std::optional<TimePoint> deadline) = 0;
};

// The machine's wall clock (std::chrono::system_clock).
class SystemClock : public Clock {
 public:
  TimePoint Now() override;
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                 std::optional<TimePoint> deadline) override;
};

std::shared_ptr<Clock> DefaultClock();

// A clock that moves only when told to. Waiters blocked in WaitUntil are woken
// whenever the time is set or advanced; WaitForSleeper lets a test wait until
// the scheduler has acted on the new time and gone back to waiting.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}

  TimePoint Now() override;
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                 std::optional<TimePoint> deadline) override;

  void Set(TimePoint t);
  void Advance(std::chrono::nanoseconds d);
  // Waits (real time, at most `limit`) until some thread is blocked in
  // WaitUntil with a deadline after the current time, or without a deadline.
  // True when that happened.
  bool WaitForSleeper(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
    std::optional<TimePoint> deadline;
  };
  void WakeAll();

  std::mutex mu_;
  std::condition_variable changed_;  // signalled when waiters_ changes
  TimePoint now_;
  std::vector<Waiter*> waiters_;
};

}  // namespace service::init::cron
