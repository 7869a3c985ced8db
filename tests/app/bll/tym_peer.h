// The tests' and benchmarks' hold on the running-time job: one evaluation
// over a window they choose, and the clock and time limit of its runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "app/bll/tym.h"
#include "service/context/context.h"

namespace app::bll {

class TYMPeer {
 public:
  // One evaluation of `modelId` over [startTime, now) under `ctx`.
  static Status Evaluate(TYM& t, const service::context::Context& ctx, const std::string& modelId, SysTime now,
                         SysTime startTime) {
    return t.tym(ctx, modelId, now, startTime);
  }
  // The clock a run reads its now from; set before the run.
  static void SetClock(TYM& t, std::function<SysTime()> now) { t.now_ = std::move(now); }
  // How long a run may take; set before the run.
  static void SetRunLimit(TYM& t, std::chrono::steady_clock::duration limit) { t.run_for_ = limit; }
};

}  // namespace app::bll
