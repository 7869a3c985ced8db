/*
 * Decides, under a per-object lock, whether a line is written or just counted, with time read from
 * one replaceable process-wide clock.
 */
#include "service/logger/limited.h"

#include <atomic>
#include <utility>

namespace service::logger {

namespace {
std::atomic<Limited::NowFunc> g_now{nullptr};

Limited::Clock::time_point Now() {
  Limited::NowFunc f = g_now.load(std::memory_order_acquire);
  return f != nullptr ? f() : Limited::Clock::now();
}
}  // namespace

std::optional<std::uint64_t> Limited::Take() {
  const auto now = Now();
  std::lock_guard lk(mu_);
  // With a 60 s period, calls at 0, 10 and 60 s give 0, nullopt and 1.
  if (last_ && now - *last_ < period_) {
    ++left_out_;
    return std::nullopt;
  }
  last_ = now;
  return std::exchange(left_out_, 0);
}

std::uint64_t Limited::Suppressed() const {
  std::lock_guard lk(mu_);
  return left_out_;
}

void Limited::SetClock(NowFunc now) { g_now.store(now, std::memory_order_release); }

}  // namespace service::logger
