#include "app/bll/deadline_policy.h"

#include <algorithm>
#include <limits>
#include <span>
#include <unordered_map>
#include <utility>

#include "service/util/container/arena.h"
#include "service/util/container/compact_key.h"
#include "service/util/container/hash.h"
#include "service/util/container/open_table.h"
#include "service/util/container/timer_wheel.h"

namespace app::bll {

namespace container = service::util::container;
using container::CompactKey;

namespace {

// A due asset whose latest value could not be read is read again after this.
constexpr std::int64_t kRetrySeconds = 10;

// Seconds ahead the wheel reaches; a later deadline waits in the farthest
// slot and is put back when that comes due.
constexpr std::size_t kWheelSlots = 1024;

// Longer asset ids are not tracked (ids are a few dozen bytes).
constexpr std::size_t kMaxIdLength = 1024;
// Assets tracked at most, and projects.
constexpr std::size_t kMaxRecords = (std::size_t{1} << 24) - 2;
constexpr std::size_t kMaxProjects = std::numeric_limits<std::uint16_t>::max();
// Marks of the reported assets, by a hash of their ids: one bit each, so
// that the whole set stays in the nearest cache for the intake's look; a bit
// is set while any reported asset has the hash. The reported assets are few
// beside the bits, so a message of another asset seldom meets a set bit.
constexpr std::size_t kMarks = std::size_t{1} << 16;

// Latest-value times are kept as whole seconds in 32 bits.
constexpr std::int64_t kMaxSecond =
    std::int64_t{std::numeric_limits<std::uint32_t>::max()} - 2 * std::int64_t{kWheelSlots} - 4000;

enum Flag : std::uint8_t {
  kInWheel = 1,   // sits in a slot of the wheel
  kReading = 2,   // taken out as due and not yet settled
  kReported = 4,  // reported offline at its deadline; its next message says it is back
  kOwn = 8,       // the latest time known came from a message this instance handled
};

// Milliseconds split into whole seconds (clamped to what a record holds)
// and the rest.
struct Moment {
  std::uint32_t second;
  std::uint16_t millis;
};
Moment MomentOf(std::int64_t ms) {
  if (ms <= 0) return {0, 0};
  if (ms / 1000 >= kMaxSecond) return {static_cast<std::uint32_t>(kMaxSecond), 0};
  return {static_cast<std::uint32_t>(ms / 1000), static_cast<std::uint16_t>(ms % 1000)};
}

// An asset looked for: its id's compact key and the hash of project and id,
// made before the lock is taken.
struct Probe {
  container::KeyProbe id;
  std::uint64_t hash;
};
[[gnu::always_inline]] inline Probe ProbeOf(std::uint64_t seed, std::string_view project, std::string_view asset) {
  Probe p;
  p.id = container::ProbeOf(seed, asset);
  p.hash = container::Combine(container::HashBytes(seed, project), p.id.hash);
  return p;
}

// One asset: its id, its latest time, its project and flags, 24 bytes.
struct Record {
  CompactKey key;  // form kNone: an empty slot
  std::uint8_t flags;
  std::uint16_t project;  // number in the project list
  std::uint32_t second;   // the latest value's time, whole seconds
  std::uint16_t millis;   // the rest of the latest value's time
  std::uint8_t unused[2];

  std::int64_t Millis() const { return std::int64_t{second} * 1000 + millis; }
};
static_assert(sizeof(Record) == 24);

struct RecordSlots {
  static bool IsEmpty(const Record& r) { return r.key.form == CompactKey::kNone; }
  static bool IsFree(const Record& r) { return r.key.form == CompactKey::kFree; }
  static void MakeFree(Record& r) { r.key.form = CompactKey::kFree; }
};

}  // namespace

struct DeadlineTracker::Impl {
  using Table = container::OpenTable<Record, RecordSlots>;
  static constexpr std::uint32_t kNone = Table::kNone;

  const std::uint64_t seed;  // the tracker's, for the hashes of a growth
  Table table{1024};
  container::ByteArena long_ids;
  std::vector<std::string> projects;
  std::vector<std::uint64_t> project_hashes;
  std::unordered_map<std::string, std::uint16_t> project_numbers;
  container::TimerWheel<kWheelSlots> wheel;
  explicit Impl(std::uint64_t seed) : seed(seed) {}

  container::OpenTable<Record, RecordSlots>::Spot Locate(const Probe& p, std::string_view project,
                                                         std::string_view asset) const {
    return table.Locate(p.hash, [&](const Record& r) {
      return container::SameKey(r.key, p.id, asset, long_ids) && container::SameBytes(projects[r.project], project);
    });
  }
  std::uint32_t Find(const Probe& p, std::string_view project, std::string_view asset) const {
    const auto spot = Locate(p, project, asset);
    return spot.found ? spot.pos : kNone;
  }
  // The position of (project, asset), added when missing, and whether it
  // was there before; kNone when it cannot be kept.
  std::pair<std::uint32_t, bool> FindOrAdd(const Probe& p, std::string_view project, std::string_view asset) {
    const auto spot = Locate(p, project, asset);
    if (spot.found) return {spot.pos, true};
    return {Add(spot, p, project, asset), false};
  }

  // A new record for (project, asset) at `spot`; its position (after a
  // growth, a new one), or kNone when it cannot be kept.
  std::uint32_t Add(Table::Spot spot, const Probe& p, std::string_view project, std::string_view asset) {
    if (table.Size() >= kMaxRecords || asset.size() > kMaxIdLength) return kNone;
    std::uint16_t number;
    if (auto it = project_numbers.find(std::string(project)); it != project_numbers.end()) {
      number = it->second;
    } else {
      if (projects.size() >= kMaxProjects) return kNone;
      number = static_cast<std::uint16_t>(projects.size());
      projects.emplace_back(project);
      project_hashes.push_back(container::HashBytes(seed, project));
      project_numbers.emplace(std::string(project), number);
    }
    Record r{};
    r.key = p.id.key;
    r.project = number;
    if (!container::StoreLong(r.key, asset, long_ids)) return kNone;
    // The wheel's positions follow their records through a growth.
    return table.Insert(
        spot, r, p.hash,
        [this](const Record& old) {
          return container::Combine(project_hashes[old.project], container::HashOf(seed, old.key, long_ids));
        },
        [this](std::span<const std::uint32_t> moved) { wheel.Renumber(moved); });
  }

  // Puts the record in the slot of `second` (at the earliest the next
  // second handed out, at the latest the farthest slot).
  void Arm(std::uint32_t pos, std::int64_t second, std::int64_t now) {
    wheel.Arm(pos, second, now);
    table[pos].flags |= kInWheel;
  }
};

DeadlineTracker::DeadlineTracker(std::int64_t threshold, bool group)
    : threshold_(std::max<std::int64_t>(threshold, 0)),
      group_(group),
      seed_(container::RandomSeed()),
      impl_(std::make_unique<Impl>(seed_)),
      mark_bits_(std::make_unique<std::atomic<std::uint64_t>[]>(kMarks / 64)),
      mark_counts_(std::make_unique<std::uint32_t[]>(kMarks)) {}

DeadlineTracker::~DeadlineTracker() = default;

void DeadlineTracker::Start(std::int64_t now) {
  std::lock_guard lk(mu_);
  impl_->wheel.Start(now);
}

bool DeadlineTracker::Seen(std::string_view project, std::string_view asset, std::int64_t millis, std::int64_t now) {
  const Probe p = ProbeOf(seed_, project, asset);
  const Moment m = MomentOf(millis);
  std::lock_guard lk(mu_);
  Impl& d = *impl_;
  const auto [i, had] = d.FindOrAdd(p, project, asset);
  if (i == Impl::kNone) return false;
  Record& r = d.table[i];
  const std::int64_t ms = std::int64_t{m.second} * 1000 + m.millis;
  if (!had || ms >= r.Millis()) {
    r.second = m.second;
    r.millis = m.millis;
    r.flags |= kOwn;
  }
  const bool back = (r.flags & kReported) != 0;
  if (back) {
    r.flags &= ~kReported;
    mark(project, asset, false);
  }
  if (!(r.flags & kInWheel)) d.Arm(i, FirstStaleSecond(r.second, threshold_), now);
  return back;
}

std::size_t DeadlineTracker::markOf(std::string_view project, std::string_view asset) const {
  return container::Combine(container::HashBytes(container::Reseed(seed_, 2), project),
                            container::HashBytes(container::Reseed(seed_, 3), asset)) &
         (kMarks - 1);
}

bool DeadlineTracker::MaybeReported(std::string_view project, std::string_view asset) const {
  if (!AnyReported()) return false;
  const std::size_t m = markOf(project, asset);
  return (mark_bits_[m / 64].load(std::memory_order_acquire) >> (m % 64)) & 1;
}

void DeadlineTracker::mark(std::string_view project, std::string_view asset, bool on) {
  // Under mu_: the only writer, so a load and a store make each change.
  const std::size_t m = markOf(project, asset);
  std::uint32_t& count = mark_counts_[m];
  auto& bits = mark_bits_[m / 64];
  const std::uint64_t bit = std::uint64_t{1} << (m % 64);
  if (on && count++ == 0) bits.store(bits.load(std::memory_order_relaxed) | bit, std::memory_order_release);
  if (!on && --count == 0) bits.store(bits.load(std::memory_order_relaxed) & ~bit, std::memory_order_release);
  reported_.store(reported_.load(std::memory_order_relaxed) + (on ? 1 : -1), std::memory_order_release);
}

void DeadlineTracker::Observed(std::string_view project, std::string_view asset, std::int64_t millis,
                               std::int64_t now) {
  // A stale value is the five-minute run's to report.
  if (millis < 0 || StaleAt(millis / 1000, now, threshold_)) return;
  const Probe p = ProbeOf(seed_, project, asset);
  const Moment m = MomentOf(millis);
  std::lock_guard lk(mu_);
  Impl& d = *impl_;
  const auto [i, had] = d.FindOrAdd(p, project, asset);
  if (i == Impl::kNone) return;
  Record& r = d.table[i];
  const std::int64_t ms = std::int64_t{m.second} * 1000 + m.millis;
  if (!had || ms > r.Millis()) {
    r.second = m.second;
    r.millis = m.millis;
    r.flags &= ~kOwn;
  }
  // The run has just published the online data message.
  if (r.flags & kReported) {
    r.flags &= ~kReported;
    mark(project, asset, false);
  }
  if (!(r.flags & (kInWheel | kReading))) d.Arm(i, FirstStaleSecond(r.second, threshold_), now);
}

std::vector<DeadlineTracker::Due> DeadlineTracker::TakeDue(std::int64_t now) {
  std::vector<Due> out;
  std::lock_guard lk(mu_);
  Impl& d = *impl_;
  d.wheel.Advance(now, [&](std::uint32_t i, std::int64_t) {
    Record& r = d.table[i];
    r.flags &= ~kInWheel;
    const std::int64_t deadline = FirstStaleSecond(r.second, threshold_);
    if (deadline > now) {
      d.Arm(i, deadline, now);
      return;
    }
    r.flags |= kReading;
    out.push_back(Due{d.projects[r.project], container::TextOf(r.key, d.long_ids)});
  });
  return out;
}

DeadlineTracker::Verdict DeadlineTracker::Settle(const Due& due, const Read& read, std::int64_t now) {
  const Probe p = ProbeOf(seed_, due.Project, due.Asset);
  std::lock_guard lk(mu_);
  Impl& d = *impl_;
  const std::uint32_t i = d.Find(p, due.Project, due.Asset);
  if (i == Impl::kNone) return Verdict::kLeave;
  Record& r = d.table[i];
  r.flags &= ~kReading;
  const bool newer = read.kind == Read::Kind::kValue && read.Millis > r.Millis();
  if (newer) {
    const Moment m = MomentOf(read.Millis);
    r.second = m.second;
    r.millis = m.millis;
    r.flags &= ~kOwn;
  }
  // A message came in while the value was read: it has set the deadline.
  if (r.flags & kInWheel) return Verdict::kLeave;
  switch (read.kind) {
    case Read::Kind::kFailed: d.Arm(i, now + kRetrySeconds, now); return Verdict::kLeave;
    case Read::Kind::kMissing: return Verdict::kLeave;
    case Read::Kind::kValue: break;
  }
  // Stale exactly when the five-minute run would find it stale now.
  if (!StaleAt(read.Millis / 1000, now, threshold_)) {
    d.Arm(i, FirstStaleSecond(r.second, threshold_), now);
    return Verdict::kRearm;
  }
  // Several instances: the one whose own message is the latest value acts.
  if (group_ && !((r.flags & kOwn) && read.Millis <= r.Millis())) return Verdict::kLeave;
  if (!(r.flags & kReported)) {
    r.flags |= kReported;
    mark(due.Project, due.Asset, true);
  }
  return Verdict::kReport;
}

std::size_t DeadlineTracker::Size() const {
  std::lock_guard lk(mu_);
  return impl_->table.Size();
}

std::size_t DeadlineTracker::MemoryBytes() const {
  std::lock_guard lk(mu_);
  const Impl& d = *impl_;
  std::size_t bytes = d.table.MemoryBytes() + d.long_ids.MemoryBytes() + d.wheel.MemoryBytes() +
                      d.project_hashes.capacity() * sizeof(std::uint64_t);
  for (const auto& p : d.projects) bytes += 2 * (sizeof(std::string) + p.capacity()) + 32;
  return bytes + kMarks / 8 + kMarks * sizeof(std::uint32_t);
}

std::optional<std::int64_t> DeadlineTracker::DeadlineOf(std::string_view project, std::string_view asset) const {
  std::lock_guard lk(mu_);
  const Impl& d = *impl_;
  const std::uint32_t i = d.Find(ProbeOf(seed_, project, asset), project, asset);
  if (i == Impl::kNone || !(d.table[i].flags & kInWheel)) return std::nullopt;
  return FirstStaleSecond(d.table[i].second, threshold_);
}

}  // namespace app::bll
