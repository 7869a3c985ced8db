// The tests' hold on the rate-limited lines: the clock every Limited reads,
// so that a test steps over a period without waiting it out.
#pragma once

#include "service/logger/limited.h"

namespace service::logger {

class LimitedPeer {
 public:
  // `now` for every Limited of the process; nullptr restores the steady
  // clock.
  static void SetClock(Limited::NowFunc now) { Limited::SetClock(now); }
};

}  // namespace service::logger
