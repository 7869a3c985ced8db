// Time as the scheduler sees it.
//
// The scheduler reads the time and waits for its next firing through a Clock,
// so tests can drive firings deterministically with a clock of their own
// (tests/testing/manual_clock.h) instead of sleeping. SystemClock is the
// machine's wall clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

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

}  // namespace service::init::cron
