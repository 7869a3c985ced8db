// The clock the settings cache dates its entries by, replaceable so that tests and
// benchmarks can step over the 60 seconds without waiting. A header of the
// package's own: the service never replaces it.
#pragma once

#include "service/init/cache/setting/setting.h"

namespace service::init::cache::setting {

using NowFunc = Clock::time_point (*)();
// Installs `now`; nullptr restores the steady clock.
void SetClock(NowFunc now);

}  // namespace service::init::cache::setting
