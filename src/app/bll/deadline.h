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
// DeadlineTracker is the bookkeeping alone (no server is touched): a timer
// wheel of one slot per second whose slots hold table positions, with the
// records themselves the slots of an open-addressing table. An asset sits in
// at most one slot of the wheel; a message only moves its latest time
// forward, and the slot is corrected lazily when it comes due. So a message
// costs one hash and one table slot, and an asset a record of 24 bytes (the
// platform's ids of 24 hexadecimal digits packed into 12 of them, other ids
// of up to 12 bytes as they are, longer ones in blocks of their own), at most
// 8/7 to 16/7 of that in table room, and a wheel entry.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  // The intake handled a data message of the asset whose latest value is
  // at `millis` (ms since the epoch); `now` is the current Unix second.
  // True when the asset had been reported offline at its deadline: the mark
  // is cleared and the caller publishes the online data message.
  bool Seen(std::string_view project, std::string_view asset, std::int64_t millis, std::int64_t now);
  // Starts reading the asset's table slot from memory, so that a Seen of
  // the same asset a little later finds it in the cache. Only a hint: no
  // lock, nothing changes.
  void Prefetch(std::string_view project, std::string_view asset) const;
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

  // The intake's hook: a data message with a numeric "DCSTATUS" of an asset
  // of the model, with its "time" (0 when not set). Publishes the online
  // data message, as a task of its own, when the asset was reported offline.
  void Seen(const std::string& project, const std::string& asset, std::int64_t time);
  // The intake's hint as a message arrives, before it is read: the asset's
  // record is fetched from memory while the message is decoded.
  void Prefetch(std::string_view project, std::string_view asset) const { tracker_.Prefetch(project, asset); }
  // The five-minute run's hook: a latest value it read.
  void Observed(const std::string& project, const std::string& asset, double millis);
  // One run of the one-second job: reads the due assets, one pipeline per
  // project, and acts on what it reads. Returns the number reported offline.
  std::size_t Run();

 private:
  Options opts_;
  const Deps deps_;
  DeadlineTracker tracker_;
};

// The online and offline data messages of the online check, as published
// on data/<project>/<asset>.
std::string OnlineDataMessage(const std::string& yjid, const std::string& asset, bool offline);

}  // namespace app::bll
