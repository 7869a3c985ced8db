// Messages to the service manager that started the process: systemd's
// notification protocol, sent with libsystemd's sd_notify.
//
//   systemd::Ready();        // "READY=1": started, the subscription is up
//   systemd::Stopping();     // "STOPPING=1": the last flush begins
//   systemd::Status("...");  // one line shown by `systemctl status`
//
// When no manager asked for messages (NOTIFY_SOCKET unset, as when the
// service runs from a shell) every call does nothing and returns false.
//
// The watchdog: with WatchdogSec= in the unit the manager expects
// "WATCHDOG=1" at least that often and restarts the service otherwise.
// WatchTicks registers a beat on the scheduler that sends it only while the
// watched work makes progress (a flush tick ended since the last beat), so a
// service whose ticks stopped, or whose scheduler or job workers are stuck,
// is restarted. The longest legitimate silence is one flush tick at its
// time limit; the unit's WatchdogSec lies well above it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "service/errors/error.h"

namespace service::init::cron {
class Scheduler;
}

namespace service::systemd {

// Sends `state` (assignments such as "READY=1", one per line) to the
// manager. True when it was sent; false without a manager or when the send
// failed (nothing more can be done about it then).
bool Notify(std::string_view state);

inline bool Ready() { return Notify("READY=1"); }
inline bool Stopping() { return Notify("STOPPING=1"); }
// A one-line status text (line breaks are replaced by spaces).
bool Status(std::string_view text);

// The interval the manager's watchdog allows this process (WATCHDOG_USEC,
// for this process when WATCHDOG_PID is set), or zero when it runs none.
std::chrono::microseconds WatchdogInterval();

// Sends "WATCHDOG=1" only while `progress` changes. `progress` returns a
// value that changes every time the watched work completes a round, 0 while
// it never has.
class Watchdog {
 public:
  using Progress = std::function<int64_t()>;
  using Send = std::function<bool(std::string_view)>;
  explicit Watchdog(Progress progress, Send send = Notify);
  // One beat: sends "WATCHDOG=1" when progress moved since the last beat
  // that sent. True when it sent.
  bool Beat();

 private:
  Progress progress_;
  Send send_;
  int64_t last_ = 0;
};

// How often the beat runs: often enough that a round ending is passed on
// within a second.
inline constexpr std::string_view kBeatSchedule = "0/1 * * * * ?";

// When the manager runs a watchdog for this process, registers a beat of a
// Watchdog on `progress` on `scheduler` (kBeatSchedule) and returns true;
// otherwise registers nothing and returns false. The error is the
// scheduler's when it refused the job.
errors::Result<bool> WatchTicks(service::init::cron::Scheduler& scheduler, Watchdog::Progress progress);

}  // namespace service::systemd
