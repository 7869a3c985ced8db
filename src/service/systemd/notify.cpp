/*
 * Sends state lines to systemd through sd_notify and ties the watchdog message to real progress.
 * Status and, by default, Watchdog send through Notify; WatchTicks first asks WatchdogInterval and
 * schedules a beat only when the watchdog is on.
 */
#include "service/systemd/notify.h"

#include <systemd/sd-daemon.h>

#include <memory>
#include <string>

#include "service/init/cron/cron.h"

namespace service::systemd {

bool Notify(std::string_view state) {
  // sd_notify needs a zero-terminated string, which a string_view does not promise.
  const std::string s(state);
  // Positive when sent, 0 without a manager, negative on failure.
  return sd_notify(0, s.c_str()) > 0;
}

bool Status(std::string_view text) {
  std::string s = "STATUS=";
  for (char c : text) s += (c == '\n' || c == '\r') ? ' ' : c;
  return Notify(s);
}

std::chrono::microseconds WatchdogInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds::zero();
  return std::chrono::microseconds(static_cast<int64_t>(usec));
}

Watchdog::Watchdog(Progress progress, Send send) : progress_(std::move(progress)), send_(std::move(send)) {}

bool Watchdog::Beat() {
  const int64_t now = progress_ ? progress_() : 0;
  if (now == 0 || now == last_) return false;
  if (!send_ || !send_("WATCHDOG=1")) return false;
  // Recorded only after a successful send, so a failed one is tried again at the next beat for the
  // same progress value.
  last_ = now;
  return true;
}

errors::Result<bool> WatchTicks(service::init::cron::Scheduler& scheduler, Watchdog::Progress progress) {
  if (WatchdogInterval() == std::chrono::microseconds::zero()) return false;
  // Beats of one job never overlap (skip-if-still-running), so the
  // watchdog's state needs no lock.
  auto dog = std::make_shared<Watchdog>(std::move(progress));
  STATUS_TRY(auto id, scheduler.AddFunc(kBeatSchedule, [dog] { dog->Beat(); }));
  (void)id;
  return true;
}

}  // namespace service::systemd
