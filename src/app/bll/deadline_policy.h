// The deadline policy: when an asset of model YJID falls silent, and what
// follows from a read of its latest value. Bookkeeping alone: no server is
// touched and no clock read (every call is given the current second), so
// it is tested without servers; DeadlineWatch (deadline.h) does the reads
// and publications.
//
// Each asset has a deadline: the time of its latest "DCSTATUS" value plus
// the threshold (360 s), the first second at which the five-minute run
// would find the value stale. A message only moves an asset's latest time
// forward; an asset whose deadline passes is taken out (TakeDue), read
// again by the caller and settled by what was read (Settle):
//   - still stale: report it offline; it is marked, and its next message
//     says it is back (Seen returns true once);
//   - refreshed meanwhile: it has a new deadline;
//   - a message came while it was read, or nothing could be read: left.
// With several instances ([Cluster] Group) only the instance whose own
// message is the latest value reports a stale asset.
//
// Layout: the records are the slots of an open-addressing table (ids in
// their 12-byte compact form: the platform's ids of 24 hexadecimal digits
// packed, other ids of up to 12 bytes as they are, longer ones in an arena),
// 24 bytes an asset, and a timer wheel of one slot per second holds table
// positions. An asset sits in at most one slot of the wheel; the slot is
// corrected lazily when it comes due.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bll/latest.h"

namespace app::bll {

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
  explicit DeadlineTracker(std::int64_t threshold = kStaleAfterSeconds, bool group = false);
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
  // Whether an asset may be marked as reported offline, without the lock
  // (the intake asks for every message). True only likely: assets share
  // bits. False is certain for every report settled before the call began
  // on another thread and whose asset has not been seen since; a report
  // settled during the call may be missed, and Seen, which every message's
  // time reaches within a second, says it is back all the same. Cheap while
  // no asset is marked.
  bool AnyReported() const { return reported_.load(std::memory_order_acquire) != 0; }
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
  struct Impl;
  // Set at construction, then only read.
  const std::int64_t threshold_;
  const bool group_;
  // Chosen at random for each tracker, so that ids cannot be picked to
  // fall on one chain of the table.
  const std::uint64_t seed_;

  // Guards *impl_ (records, table, wheel, ids) and the marks' counts; every
  // member function but AnyReported and MaybeReported takes it.
  mutable std::mutex mu_;
  std::unique_ptr<Impl> impl_;

  // The assets marked as reported, for the intake's look without the lock:
  // a bit per slot of a hash of their ids, set while any marked asset has
  // it, and how many are marked. Written only under mu_ (the bit before the
  // count when marking, with release); read without it (the count, then
  // the bit, with acquire), so that a reader that sees a mark's count sees
  // its bit. The counts per bit (mark_counts_) are under mu_ alone.
  std::atomic<std::uint32_t> reported_{0};
  std::unique_ptr<std::atomic<std::uint64_t>[]> mark_bits_;
  std::unique_ptr<std::uint32_t[]> mark_counts_;
  std::size_t markOf(std::string_view project, std::string_view asset) const;
  void mark(std::string_view project, std::string_view asset, bool on);
};

}  // namespace app::bll
