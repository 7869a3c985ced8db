// Deadlines of the assets of model YJID: silent assets found when their
// latest "DCSTATUS" value turns stale, not at the next five-minute run.
//
// Each asset of the model has a deadline: the time of its latest "DCSTATUS"
// value plus the threshold (360 s). The deadline is learned from the data
// messages the intake handles (the message's "time" when set, else the time
// of receipt) and from the fresh values the five-minute run reads from the
// latest-values hash. Once a second the assets whose deadline has passed are
// read again from "<project>/data" (one pipeline per project), which stays
// the source of truth:
//   - still stale: the offline data message is published and "通讯中断"
//     queued, as the five-minute run does for a stale value, and the asset
//     is marked: its next data message publishes the online data message at
//     once;
//   - refreshed meanwhile (another writer, or an instance of the group): the
//     deadline moves to the value read.
// With several instances ([Cluster] Group) every instance keeps the
// deadlines of the messages it handled, and only the instance whose own
// message is the latest value acts on a stale asset; the others let go of
// it.
//
// The intake does not touch the deadlines for each message: a message's
// time rides with the asset's pending update (PendingTime) and is
// handed over in one batch when the tick takes the updates, or by the
// one-second run when no tick took them since its last run. A deadline is
// 360 s out, so learning of a message up to a second later changes nothing;
// the one-second run also looks at the pending time of every asset it finds
// stale, so a message not yet handed over still counts. Only a message of an
// asset that may have been reported (a bit per hash of the reported ids,
// read without a lock) goes to the deadlines at once, so that its return is
// said at once.
//
// DeadlineTracker is the bookkeeping alone (no server is touched): a timer
// wheel of one slot per second whose slots hold table positions, with the
// records themselves the slots of an open-addressing table. An asset sits in
// at most one slot of the wheel; a message only moves its latest time
// forward, and the slot is corrected lazily when it comes due. So a time
// handed over costs one hash and one table slot, and an asset a record of
// 24 bytes (the platform's ids of 24 hexadecimal digits packed into 12 of
// them, other ids of up to 12 bytes as they are, longer ones in blocks of
// their own), at most 8/7 to 16/7 of that in table room, and a wheel entry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/bll/pending.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/client.h"

namespace app::bll {

// A latest value turns stale this many seconds after its time.
inline constexpr std::int64_t kDeadlineThresholdSeconds = 360;

class DeadlineTracker {
 public:
  // An asset whose deadline has passed, taken out to be read again.
  struct Due {
    std::string Project;
    std::string Asset;
  };
  // What reading a due asset's latest value gave.
  struct Read {
    enum class Kind {
      kValue,    // a value with a time: Millis
      kMissing,  // no entry, or one without a numeric time: nothing to act on
      kFailed,   // Redis could not be asked: tried again later
    };
    Kind kind = Kind::kFailed;
    std::int64_t Millis = 0;
  };
  enum class Verdict {
    kReport,  // stale: report it offline (it is marked)
    kRearm,   // fresh: it has a new deadline
    kLeave,   // nothing to do here (newer data, another instance, nothing read)
  };

  // `threshold`: seconds after which a latest value is stale. `group`: one
  // instance of several (see above).
  explicit DeadlineTracker(std::int64_t threshold = kDeadlineThresholdSeconds, bool group = false);
  ~DeadlineTracker();
  DeadlineTracker(const DeadlineTracker&) = delete;
  DeadlineTracker& operator=(const DeadlineTracker&) = delete;

  // Starts the wheel at the Unix second `now`; otherwise the first call
  // that arms an asset or takes out the due ones starts it at its `now`.
  void Start(std::int64_t now);
  // A data message of the asset whose latest value is at `millis` (ms since
  // the epoch) was handled; `now` is the current Unix second.
  // True when the asset had been reported offline at its deadline: the mark
  // is cleared and the caller publishes the online data message.
  bool Seen(std::string_view project, std::string_view asset, std::int64_t millis, std::int64_t now);
  // Whether an asset may be marked as reported offline (its next message
  // says it is back), without the lock: false is certain, true only likely.
  // Cheap while no asset is marked.
  bool AnyReported() const { return reported_.load(std::memory_order_relaxed) != 0; }
  bool MaybeReported(std::string_view project, std::string_view asset) const;
  // The five-minute run read a latest value at `millis`. A fresh one arms
  // or moves the deadline; a stale one is left to that run.
  void Observed(std::string_view project, std::string_view asset, std::int64_t millis, std::int64_t now);
  // Takes out the assets whose deadline is at or before `now` (every second
  // not yet handled up to `now`). Each must be settled once.
  std::vector<Due> TakeDue(std::int64_t now);
  // What to do with a due asset after reading it, `now` being the current
  // second; the asset's record is updated accordingly.
  Verdict Settle(const Due& due, const Read& read, std::int64_t now);

  // Assets tracked.
  std::size_t Size() const;
  // Bytes the tracker holds on the heap (records, ids, table, wheel).
  std::size_t MemoryBytes() const;
  // The second at which the asset is due, if it is armed (tests).
  std::optional<std::int64_t> DeadlineOf(std::string_view project, std::string_view asset) const;

  std::int64_t Threshold() const { return threshold_; }

 private:
  struct Record;
  struct Impl;
  std::int64_t threshold_;
  bool group_;
  // Chosen at random for each tracker, so that ids cannot be picked to
  // fall on one chain of the table.
  const std::uint64_t seed_;
  // The assets marked as reported: how many, a bit per slot of a hash of
  // their ids set while any has it, and how many have it (changed under the
  // lock; the count and the bits are read without it).
  std::atomic<std::uint32_t> reported_{0};
  std::unique_ptr<std::atomic<std::uint64_t>[]> mark_bits_;
  std::unique_ptr<std::uint32_t[]> mark_counts_;
  std::size_t markOf(std::string_view project, std::string_view asset) const;
  void mark(std::string_view project, std::string_view asset, bool on);
  mutable std::mutex mu_;
  std::unique_ptr<Impl> impl_;
};

// The deadlines at work: the one-second job's reads of the latest values and
// what follows from them, over the engine's Redis client, bus and pending
// updates.
class DeadlineWatch {
 public:
  struct Options {
    std::int64_t Threshold = kDeadlineThresholdSeconds;
    bool Group = false;
    std::function<std::chrono::system_clock::time_point()> Now = [] { return std::chrono::system_clock::now(); };
  };
  // The clients a watch works with; none is owned by it.
  struct Deps {
    std::shared_ptr<service::init::redisdb::Client> Redis;  // the latest-values hashes
    std::shared_ptr<service::init::mq::MQ> Mq;
    service::context::Context BusCtx;  // the parent of every bus call
    std::shared_ptr<PendingQueue> Pending;
    std::string YJID;  // the model of the data messages published
  };
  DeadlineWatch(Options opts, Deps deps);

  DeadlineTracker& Tracker() { return tracker_; }
  // The current Unix second and millisecond of the watch's clock.
  std::int64_t NowSecond() const;
  std::int64_t NowMillis() const;

  // The time a data message moves the deadline to: its "time", or now when
  // it has none.
  std::int64_t MessageMillis(std::int64_t time) const { return time != 0 ? time : NowMillis(); }
  // The intake's check of a data message of an asset of the model: whether
  // the asset may have been reported offline, so that Seen must look at it
  // now. Without the lock; false while no asset is reported.
  bool MaybeReported(std::string_view project, std::string_view asset) const {
    return tracker_.MaybeReported(project, asset);
  }
  // A data message with a numeric "DCSTATUS" of an asset of the model, with
  // its "time" (0 when not set), seen at once. Publishes the online data
  // message, as a task of its own, when the asset was reported offline.
  // The intake calls it only when MaybeReported; the times of the other
  // messages come with the pending updates (Absorb).
  void Seen(const std::string& project, const std::string& asset, std::int64_t time);
  // The pending updates' hand-over (PendingQueue::OnHandOver): the times
  // taken out move their assets' deadlines.
  void Absorb(std::span<const PendingTime> times);
  // The five-minute run's hook: a latest value it read.
  void Observed(const std::string& project, const std::string& asset, double millis);
  // One run of the one-second job: reads the due assets, one pipeline per
  // project, and acts on what it reads. Returns the number reported offline.
  std::size_t Run();

 private:
  // Publishes the online data message of an asset back after a report.
  void publishBack(const std::string& project, const std::string& asset);

  Options opts_;
  const Deps deps_;
  DeadlineTracker tracker_;
  // Takes of the pending updates when Run last looked: unchanged means no
  // tick hands the times over, and Run does.
  std::atomic<std::uint64_t> takes_seen_{0};
};

// The online and offline data messages of the online check, as published
// on data/<project>/<asset>.
std::string OnlineDataMessage(const std::string& yjid, const std::string& asset, bool offline);

}  // namespace app::bll
