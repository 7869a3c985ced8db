// The engine's pending updates: what waits for the next flush tick, merged
// per project, asset and field as it arrives. Touches no server.
//
// An update is merged at once into the pending fields of its project and
// asset, so memory grows with the number of assets, not with the message
// rate. Each field keeps the sequence number of the update that set it
// (NextSeq, taken when the message arrived); a field is replaced only by an
// update with a higher number, so a message that waited for a look-up never
// overwrites a later message of the same asset, also when the later one has
// already been handed to a tick (the numbers handed to ticks are remembered
// for one to two minutes). At most `max_assets` assets wait; updates for
// further assets are refused and counted, and the next Take reports them.
//
// This is the only state the engine's tasks share. Its lock is held only to
// change it or to swap it out, never across a store or bus call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/entity/data_message.h"
#include "service/metrics/metrics.h"
#include "service/util/json/json.h"

namespace app::bll {

// One field of an asset waiting for the next tick, with the sequence number
// of the update that set it.
struct PendingField {
  service::util::json::Value Value;
  std::uint64_t Seq = 0;
};

// The fields of one asset waiting to be written and announced.
struct PendingAsset {
  std::map<std::string, PendingField, std::less<>> Fields;
  // The latest time (ms since the epoch) of a data message that moves the
  // asset's deadline and is not yet handed to the deadlines; -1: none. Not
  // a field: never written or announced, and not merged by MergeFields.
  std::int64_t Seen = -1;

  // The fields as the update's Item: {key: value, ...}.
  service::util::json::Value Item() const;
};

// Pending updates: project id -> (asset id -> fields).
using PendingUpdates = std::unordered_map<std::string, std::unordered_map<std::string, PendingAsset>>;

// Merges the fields of `from` into `into`: a field is taken when `into`
// lacks it or holds it with a lower sequence number.
void MergeFields(PendingAsset& into, PendingAsset from);

// Updates for more assets than this are refused while as many wait.
inline constexpr std::size_t kDefaultMaxPendingAssets = 100000;

class PendingQueue {
 public:
  explicit PendingQueue(std::size_t max_assets = kDefaultMaxPendingAssets) : max_assets_(max_assets) {}
  PendingQueue(const PendingQueue&) = delete;
  PendingQueue& operator=(const PendingQueue&) = delete;

  // A number from one counter, increasing with every call.
  std::uint64_t NextSeq();
  // Merges one update with a number of its own.
  void Enqueue(entity::BatchUpdateCache update);
  // Merges one update taken with `seq` (NextSeq() when the message arrived):
  // per key of update.Item, the pending value is replaced only when `seq` is
  // higher than that of the value pending or last handed to a tick.
  void Enqueue(entity::BatchUpdateCache update, std::uint64_t seq);
  // {"status": status}, merged as Enqueue(update, seq) would merge it. An
  // asset whose status is pending has its value replaced where it lies.
  // `seen` (ms, when not -1): the message also moves the asset's deadline;
  // kept with the asset (the latest one) until handed over (OnHandOver).
  // An update the bound refuses takes its `seen` with it.
  void EnqueueStatus(const std::string& project, const std::string& asset, std::string_view status, std::uint64_t seq,
                     std::int64_t seen = -1);

  // The deadlines' times are handed over in batches instead of one message
  // at a time: whatever takes updates out (Take, TakeAll) gives `hook` what
  // it took, and HandOver the times of what is pending, after the updates'
  // lock is let go (the intake goes on) but before another hand-over or a
  // SeenOf, so that SeenOf finds a time still pending or already handed
  // over. The hook handles the assets whose Seen is set and clears it; it
  // must not call back into the queue.
  using HandOverHook = std::function<void(PendingUpdates&)>;
  void OnHandOver(HandOverHook hook);
  // Hands over the times of what is pending now (when no tick takes them).
  void HandOver();
  // How many times the updates were taken out (Take and TakeAll).
  std::uint64_t Takes() const { return takes_.load(std::memory_order_relaxed); }
  // The asset's pending Seen, or -1.
  std::int64_t SeenOf(const std::string& project, const std::string& asset) const;

  // What a tick takes: every pending update, how many assets they are, and
  // how many updates the bound refused since the last take.
  struct Batch {
    PendingUpdates Updates;
    std::size_t Assets = 0;
    std::uint64_t Refused = 0;
  };
  // Swaps everything pending out for a tick and remembers the numbers
  // handed out. The assets leave the pending gauge through `tick` when
  // given.
  Batch Take(service::metrics::FlushTick* tick = nullptr);
  // Puts the assets of a failed write back (newer pending values win);
  // returns how many stay pending.
  std::size_t PutBack(const std::string& project, std::unordered_map<std::string, PendingAsset> assets);

  // Inspection (tests, benchmarks): a copy, the number of pending assets,
  // and everything taken out without a tick.
  PendingUpdates Copy() const;
  std::size_t Count() const;
  PendingUpdates TakeAll();
  std::size_t MaxAssets() const { return max_assets_; }

 private:
  PendingAsset* find(const std::string& project, const std::string& asset);
  std::uint64_t handedSeq(const std::string& key) const;
  void enqueue(entity::BatchUpdateCache update, std::uint64_t seq, std::int64_t seen);

  const std::size_t max_assets_;
  std::atomic<std::uint64_t> seq_{0};
  mutable std::shared_mutex mu_;
  PendingUpdates pending_;
  std::size_t assets_ = 0;
  std::uint64_t refused_ = 0;
  // Held through a take and its hand-over (before mu_), and by SeenOf.
  mutable std::mutex hand_over_mu_;
  HandOverHook hand_over_;
  std::atomic<std::uint64_t> takes_{0};
  // Numbers handed to ticks, by "project\0asset\0key": the newer and the
  // older generation; the older one is dropped every minute.
  std::unordered_map<std::string, std::uint64_t> handed_, handed_older_;
  std::chrono::steady_clock::time_point handed_rotated_ = std::chrono::steady_clock::now();
};

}  // namespace app::bll
