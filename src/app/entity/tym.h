// One row of a running-time series answer: a ten-minute bucket's start and
// its value.
#pragma once

#include "service/util/timex/time.h"

namespace app::entity {

struct TYM {
  service::util::timex::Time Time;  // bucket start
  double Val = 0;                   // the bucket's value
};

}  // namespace app::entity
