// The clock the asset cache dates its entries by, replaceable so that tests and
// benchmarks can step over the 60 seconds without waiting. A header of the
// package's own: the service never replaces it.
#pragma once

#include "service/init/cache/node/node.h"

namespace service::init::cache::node {

using NowFunc = Clock::time_point (*)();
// Installs `now`; nullptr restores the steady clock.
void SetClock(NowFunc now);

}  // namespace service::init::cache::node
