// The engine's pending updates: what waits for the next flush tick, merged
// per asset as it arrives. Touches no server.
//
// Every asset the engine hears of gets a slot of its own (AssetSlot), kept
// across ticks: its ids, the highest sequence number taken for each of its
// fields, and what the flush last wrote for it. An update is merged into the
// asset's pending entry (one per asset and tick, in one list), so memory
// grows with the number of assets, not with the message rate. A field is
// replaced only by an update with a higher number (NextSeq, taken when the
// message arrived) than any taken for it before, so a message that waited
// for a look-up never overwrites a later message of the same asset, also
// when the later one has already been handed to a tick.
//
// A take swaps the pending list (and the deadlines' times) out under the
// lock: its cost does not grow with the number of assets. The slots stay
// where they are, so the entries a tick holds point at them; a slot no
// update has touched for an hour of takes is let go, a few at every take.
// At most `max_assets` slots are kept (the engine's memory setting: see
// MaxAssetsFor); updates for further assets are refused and counted, and
// the next Take reports them.
//
// Shared by the intake (the bus's receiving thread and the message lane's
// look-ups), the online check and the deadlines, which merge updates, and
// the flush, which takes them (docs/architecture.md, "Shared state").
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/entity/data_message.h"
#include "service/metrics/metrics.h"
#include "service/util/json/json.h"

namespace app::bll {

// The status texts in one byte. kNone: no status, or a text other than the
// three (kept as a field of its own, see PendingEntry).
enum class StatusCode : std::uint8_t { kNone = 0, kRunning, kStopped, kCommLost };
StatusCode CodeOf(std::string_view text);
std::string_view TextOf(StatusCode code);

// One asset the engine keeps. Project and ID point at the keys of the
// queue's maps and never change. The other members are each touched by one
// side only: the intake's under the queue's lock, the flush's by the flush
// alone (the Flusher runs one flush at a time), through the entries it took.
struct AssetSlot {
  const std::string* Project = nullptr;
  const std::string* ID = nullptr;

  // The intake's side (under the lock).
  std::uint64_t StatusSeq = 0;  // highest number taken for "status"
  // Highest numbers taken for other fields (rare: only the status is queued
  // by the engine itself).
  std::unique_ptr<std::map<std::string, std::uint64_t, std::less<>>> OtherSeqs;
  std::uint32_t PendingEpoch = 0;  // the take generation it was last pending in
  std::uint32_t PendingAt = 0;     // its entry's place in the pending list then
  std::uint32_t SeenEpoch = 0;     // likewise for the deadlines' times
  std::uint32_t SeenAt = 0;
  std::uint32_t Index = 0;  // its place in the list the takes sweep

  // The flush's side: the status last written successfully (kNone: never,
  // or not one of the texts) and when the asset is next written even if
  // unchanged (ms of the steady clock).
  StatusCode Written = StatusCode::kNone;
  // A write of the asset failed on its way: the command may still be
  // applied late, after a later write. The next write that lands is
  // followed by one more soon after.
  bool Uncertain = false;
  std::int64_t RefreshAt = 0;
};

// Fields other than a status of the three texts, by key.
using OtherFields = std::map<std::string, service::util::json::Value, std::less<>>;

// One asset's update waiting for a tick. A status of the three texts is
// kept as its code; any other field (or status value) in Other.
struct PendingEntry {
  AssetSlot* Slot = nullptr;
  StatusCode Status = StatusCode::kNone;
  std::unique_ptr<OtherFields> Other;

  // Only a status of the three texts, nothing else.
  bool StatusOnly() const { return Status != StatusCode::kNone && !Other; }
  // The fields as the update's Item: {key: value, ...}.
  service::util::json::Value Item() const;
};

// The latest time (ms since the epoch) of a data message that moves the
// asset's deadline, not yet handed to the deadlines.
struct PendingTime {
  const AssetSlot* Slot = nullptr;
  std::int64_t Millis = -1;
};

// What the engine's memory setting holds, as a number of assets: a slot,
// its pending entry and deadline time, the maps' share, and ids of the
// platform's 24 characters, rounded up.
inline constexpr std::size_t kBytesPerAsset = 320;
inline constexpr std::size_t MaxAssetsFor(std::size_t bytes) { return bytes / kBytesPerAsset; }
// The default memory setting (Engine.MemoryMiB).
inline constexpr std::size_t kDefaultEngineMemoryMiB = 512;

class PendingQueue {
 public:
  explicit PendingQueue(std::size_t max_assets = MaxAssetsFor(kDefaultEngineMemoryMiB << 20));
  ~PendingQueue();
  PendingQueue(const PendingQueue&) = delete;
  PendingQueue& operator=(const PendingQueue&) = delete;

  // A number from one counter, increasing with every call.
  std::uint64_t NextSeq();
  // Merges one update with a number of its own (NextSeq()): per key of
  // update.Item, the pending value is replaced only when the number is
  // higher than any taken for that key before.
  void Enqueue(entity::BatchUpdateCache update);
  // {"status": status}, merged as an update numbered `seq` (NextSeq() when
  // the message arrived) would be.
  // `seen` (ms, when not -1): the message also moves the asset's deadline;
  // kept (the latest one) until handed over (OnHandOver). An update the
  // bound refuses takes its `seen` with it.
  void EnqueueStatus(const std::string& project, const std::string& asset, std::string_view status, std::uint64_t seq,
                     std::int64_t seen = -1);

  // The deadlines' times are handed over in batches instead of one message
  // at a time: whatever takes updates out (Take) gives `hook` the
  // times it took, and HandOver the times pending now, after the updates'
  // lock is let go (the intake goes on) but before another hand-over or a
  // SeenOf, so that SeenOf finds a time still pending or already handed
  // over. The hook must not call back into the queue.
  using HandOverHook = std::function<void(std::span<const PendingTime>)>;
  void OnHandOver(HandOverHook hook);
  // Hands over the times pending now (when no tick takes them).
  void HandOver();
  // How many times the updates were taken out.
  std::uint64_t Takes() const { return takes_.load(std::memory_order_relaxed); }
  // The asset's pending deadline time, or -1.
  std::int64_t SeenOf(const std::string& project, const std::string& asset) const;

  // What a tick takes: every pending entry (their slots stay valid until the
  // next Take), and how many updates the bound refused since the last take.
  struct Batch {
    std::vector<PendingEntry> Entries;
    std::uint64_t Refused = 0;
    std::size_t Assets() const { return Entries.size(); }
  };
  // Swaps everything pending out for a tick. The assets leave the pending
  // gauge through `tick` when given.
  Batch Take(service::metrics::FlushTick* tick = nullptr);
  // Puts the entries of a failed write back (values pending meanwhile are
  // newer and win); returns how many assets stay pending.
  std::size_t PutBack(std::vector<PendingEntry> entries);
  // The number of pending assets (the last flush waits for none).
  std::size_t Count() const;
  std::size_t MaxAssets() const { return max_assets_; }

 private:
  friend class PendingPeer;  // tests and benchmarks (tests/app/bll/pending_peer.h)
  struct Project {
    std::unordered_map<std::string, AssetSlot> Assets;
  };
  AssetSlot* find(const std::string& project, const std::string& asset) const;
  // The asset's slot, made when new; nullptr (counted) when the bound is
  // reached.
  AssetSlot* slot(const std::string& project, const std::string& asset);
  // The asset's entry in the pending list, added when it has none.
  PendingEntry& entry(AssetSlot& s);
  void noteSeen(AssetSlot& s, std::int64_t seen);
  void enqueue(const entity::BatchUpdateCache& update, std::uint64_t seq);
  // Lets go of a few slots no update touched for a long while.
  void sweep();

  const std::size_t max_assets_;
  std::atomic<std::uint64_t> seq_{0};
  // Guards everything below up to hand_over_mu_, and the intake's side of
  // every slot; held to merge one update, to put a failed write back, or to
  // swap the lists out, never across a store or bus call.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Project> projects_;
  std::vector<AssetSlot*> all_;  // every slot, for the sweep
  std::size_t sweep_at_ = 0;
  std::vector<PendingEntry> pending_;
  std::vector<PendingTime> seen_;
  std::uint32_t epoch_ = 1, seen_epoch_ = 1;
  std::uint64_t refused_ = 0;
  // Guards hand_over_; held through a take and its hand-over (taken before
  // mu_), and by SeenOf, so that a time is always in one of the two places.
  mutable std::mutex hand_over_mu_;
  HandOverHook hand_over_;
  std::atomic<std::uint64_t> takes_{0};
};

}  // namespace app::bll
