#include "service/init/cron/clock.h"

#include <algorithm>

namespace service::init::cron {

TimePoint SystemClock::Now() { return std::chrono::system_clock::now(); }

void SystemClock::WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                            std::optional<TimePoint> deadline) {
  // Wait on the steady clock in slices of at most a minute, so a change of the
  // wall clock is noticed within that time.
  constexpr auto kSlice = std::chrono::minutes(1);
  auto wait = std::chrono::steady_clock::duration(kSlice);
  if (deadline) {
    auto left = *deadline - std::chrono::system_clock::now();
    if (left <= left.zero()) return;
    wait = std::min<std::chrono::steady_clock::duration>(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(left), kSlice);
  }
  cv.wait_for(lk, wait);
}

std::shared_ptr<Clock> DefaultClock() {
  static auto c = std::make_shared<SystemClock>();
  return c;
}

}  // namespace service::init::cron
