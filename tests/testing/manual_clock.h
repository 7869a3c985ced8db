// The tests' clock of the scheduler: it moves only when told to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "service/init/cron/clock.h"

namespace service::init::cron {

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
