// Deadlines of the assets of model YJID at work: silent assets found when
// their latest "DCSTATUS" value turns stale, not at the next five-minute run.
// The policy (when an asset is due, what a read of it means) is
// DeadlineTracker (deadline_policy.h); DeadlineWatch does the I/O.
//
// The deadline is learned from the data messages the intake handles (the
// message's "time" when set, else the time of receipt) and from the fresh
// values the five-minute run reads from the latest-values hash. Once a
// second the assets whose deadline has passed are read again from
// "<project>/data" (one pipeline per project), which stays the source of
// truth:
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
// asset that may have been reported (MaybeReported, read without a lock)
// goes to the deadlines at once, so that its return is said at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/bll/deadline_policy.h"
#include "app/bll/latest.h"
#include "app/bll/pending.h"
#include "service/context/context.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/client.h"

namespace app::bll {

// The one-second job's reads of the latest values and what follows from
// them, over the engine's Redis client, bus and pending updates.
class DeadlineWatch {
 public:
  struct Options {
    std::int64_t Threshold = kStaleAfterSeconds;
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
  friend class TaskPeer;  // tests: the tracker behind the watch
  // Publishes the online data message of an asset back after a report.
  void publishBack(const std::string& project, const std::string& asset);

  Options opts_;
  const Deps deps_;
  DeadlineTracker tracker_;
  // Takes of the pending updates when Run last looked: unchanged means no
  // tick hands the times over, and Run does.
  std::atomic<std::uint64_t> takes_seen_{0};
};

}  // namespace app::bll
