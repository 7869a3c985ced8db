// The flush: once a second the pending updates are swapped out, each asset's
// fields announced on node/<project>/<asset>, and each project's updates
// written through the status sink, grouped by their fields (a status tick
// has at most one group per status text). A few projects are written side by
// side. What a failed or unsent write holds goes back to the pending updates
// (newer values that arrived meanwhile win), so a tick cut short by its time
// limit keeps only what it did not write; assets the store refused on their
// merits are dropped and named.
//
// Only what changed is written: the flush remembers per asset the status it
// last wrote successfully (in the asset's slot, see pending.h), and writes an
// asset whose pending status differs from it, that was never written (after
// a start every asset is written once), or whose refresh is due. Each asset
// is refreshed once per refresh period at a moment of its own (spread over
// the period by its id), so a document another writer changed is set right
// within the period. Updates of other fields are always written. Every
// asset taken is announced, written or not.
//
// The last flush (a stop, a lost bus) repeats ticks until nothing has been
// pending for a short while or its limit has passed. Flushes run one at a
// time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/bll/announcer.h"
#include "app/bll/pending.h"
#include "app/bll/sink.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/metrics/metrics.h"
#include "service/util/syncx/timed_mutex.h"

namespace app::bll {

// The last flush at a stop or a lost broker connection ends after this.
inline constexpr std::chrono::seconds kFinalFlushLimit{10};
// An unchanged status is written again after at most this long (the
// default of Engine.RefreshSeconds).
inline constexpr std::chrono::seconds kDefaultRefresh{300};

class Flusher {
 public:
  // `bus_ctx`: the parent of every tick's context (it carries the exchange
  // and queue names when the bus is AMQP).
  // `refresh`: how long an unchanged status goes unwritten at most; zero
  // writes every asset taken.
  Flusher(std::shared_ptr<PendingQueue> pending, std::shared_ptr<StatusSink> sink, std::shared_ptr<Announcer> announcer,
          service::context::Context bus_ctx, std::chrono::milliseconds refresh = kDefaultRefresh);
  // Waits for a last flush still running (one whose store call outlasted
  // its limit).
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // One tick under a 60-second limit. Does nothing once Stop() has run.
  void Tick();
  // Stops the ticks and runs the last flush, bounded by `limit`. False, with
  // a line logged, when updates were left unwritten.
  bool Stop(std::chrono::milliseconds limit = kFinalFlushLimit);
  // Flushes until nothing is pending and no new update has come for a short
  // while, or until `limit` has passed (then logs what is left and returns
  // false). Waits for a running tick first; runs on a thread of its own, so
  // the limit holds even when a store call does not return: a thread still
  // running at the limit is kept and joined when the Flusher ends.
  bool FinalFlush(std::chrono::milliseconds limit, bool announce);

 private:
  friend class TaskPeer;  // tests (tests/app/bll/task_peer.h)
  struct Result {
    std::size_t assets = 0;  // assets swapped out and flushed
    std::size_t failed = 0;  // projects whose write failed
  };
  // Announces (when `announce`) and writes the given updates; what is not
  // written goes back to the pending updates. Every failure is logged where
  // it happens.
  void Write(const service::context::Context& ctx, std::vector<PendingEntry> entries, bool announce);
  // Swaps the pending updates out and flushes them; flush_mu_ held.
  Result flushOnce(const service::context::Context& ctx, bool announce, service::metrics::FlushTick* tick = nullptr);
  // One project's announcements and write, and its log line.
  void flushProject(const service::context::Context& ctx, const service::context::Context& announce_ctx,
                    const std::string& project, std::vector<PendingEntry> entries, bool announce);
  // When an asset written now is next refreshed: its own moment within the
  // next refresh period.
  std::int64_t nextRefresh(const AssetSlot& slot, std::int64_t now_ms) const;
  void drain(std::chrono::steady_clock::time_point deadline, bool announce);

  const std::shared_ptr<PendingQueue> pending_;
  const std::shared_ptr<StatusSink> sink_;
  const std::shared_ptr<Announcer> announcer_;
  const service::context::Context bus_ctx_;
  const std::int64_t refresh_ms_;

  service::util::syncx::TimedMutex flush_mu_;  // one flush at a time; the entries' AssetSlot flush side
  std::atomic<bool> stopped_{false};
  std::atomic<std::size_t> inflight_{0};         // assets of the running flush not yet written or put back
  std::atomic<std::size_t> failed_projects_{0};  // projects whose write failed in the running flush
  std::mutex late_mu_;                           // guards late_
  std::vector<std::thread> late_;                // last flushes that outlived their wait, joined by ~Flusher
};

}  // namespace app::bll
