#include "app/bll/deadline.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <random>
#include <utility>

#include "app/bll/announce.h"
#include "app/entity/data_message.h"
#include "app/entity/status.h"
#include "service/executor/executor.h"
#include "service/logger/limited.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/util/formatx/formatx.h"
#include "service/util/json/json.h"
#include "service/util/numberx/numberx.h"
#include "service/util/scope/scope.h"

namespace app::bll {

namespace context = service::context;
namespace executor = service::executor;
namespace json = service::util::json;
namespace logger = service::logger;

namespace {

// A due asset whose latest value could not be read is read again after this.
constexpr std::int64_t kRetrySeconds = 10;
// The reads and publications of one project in one run.
constexpr auto kProjectReadTimeout = std::chrono::seconds(10);
// The online data message published when a reported asset sends again.
constexpr auto kPublishTimeout = std::chrono::seconds(60);

// Seconds ahead the wheel reaches; a later deadline waits in the farthest
// slot and is put back when that comes due.
constexpr std::int64_t kWheelSlots = 1024;

// Bytes per block of long asset ids.
constexpr std::uint32_t kBlockBits = 16;
constexpr std::uint32_t kBlockSize = 1u << kBlockBits;
// Longer asset ids are not tracked (ids are a few dozen bytes).
constexpr std::size_t kMaxIdLength = 1024;
// Assets tracked at most, and projects.
constexpr std::uint32_t kMaxRecords = (1u << 24) - 2;
constexpr std::size_t kMaxProjects = std::numeric_limits<std::uint16_t>::max();
// No table position.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// Marks of the reported assets, by a hash of their ids: one bit each, so
// that the whole set stays in the nearest cache for the intake's look; a bit
// is set while any reported asset has the hash. The reported assets are few
// beside the bits, so a message of another asset seldom meets a set bit.
constexpr std::size_t kMarks = std::size_t{1} << 16;

// Latest-value times are kept as whole seconds in 32 bits.
constexpr std::int64_t kMaxSecond = std::numeric_limits<std::uint32_t>::max() - 2 * kWheelSlots - 4000;

enum Flag : std::uint8_t {
  kInWheel = 1,   // sits in a slot of the wheel
  kReading = 2,   // taken out as due and not yet settled
  kReported = 4,  // reported offline at its deadline; its next message says it is back
  kOwn = 8,       // the latest time known came from a message this instance handled
};

// How a record holds its asset id (0: an empty table slot).
enum Form : std::uint8_t {
  kPacked = 0x80,  // 24 lower-case hexadecimal digits, two to a byte
  kShort = 0x40,   // at most 12 bytes as they are; the low bits are the length
  kLong = 0x20,    // in the id blocks: where, its length and a fingerprint
};
constexpr std::size_t kKeyBytes = 12;
constexpr std::size_t kHexId = 2 * kKeyBytes;

std::uint64_t Load(const void* p, std::size_t n) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, n);
  return v;
}

std::uint64_t Load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
std::uint64_t Load4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The hashes are built from products of 64 by 64 bits folded to 64: a
// product spreads every input bit over the result, and products of
// separate words do not wait for each other, so an id of a few dozen bytes
// costs a handful of multiplications that run side by side.
__extension__ using Wide = unsigned __int128;
inline std::uint64_t Fold(std::uint64_t a, std::uint64_t b) {
  const Wide p = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}
constexpr std::uint64_t kSalt[] = {0xA0761D6478BD642FULL, 0xE7037ED1A0B428DBULL, 0x8EBC6AF09C88C6E3ULL,
                                   0x589965CC75374CC3ULL, 0x1D8E4E27C47D124FULL, 0x9E3779B97F4A7C15ULL,
                                   0xD6E8FEB86659FD93ULL, 0xCA5A826395121157ULL};

// Any string of bytes (project ids, and asset ids that are kept whole).
// Up to 32 bytes are read as four words, the last ones overlapping the
// first when the string is shorter; the length goes in as well, so two
// strings give the same words only when they are the same.
std::uint64_t HashBytes(std::uint64_t seed, std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t h = seed ^ Fold(n ^ kSalt[0], kSalt[1]);
  for (; n > 32; p += 32, n -= 32)
    h = Fold(Load8(p) ^ kSalt[2] ^ h, Load8(p + 8) ^ kSalt[3]) ^ Fold(Load8(p + 16) ^ kSalt[4], Load8(p + 24) ^ h);
  std::uint64_t w[4] = {0, 0, 0, 0};
  if (n > 16) {
    w[0] = Load8(p), w[1] = Load8(p + 8), w[2] = Load8(p + n - 16), w[3] = Load8(p + n - 8);
  } else if (n >= 8) {
    w[0] = Load8(p), w[1] = Load8(p + n - 8);
  } else if (n >= 4) {
    w[0] = Load4(p), w[1] = Load4(p + n - 4);
  } else if (n > 0) {
    const auto b = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
    w[0] = b(0) << 16 | b(n >> 1) << 8 | b(n - 1);
  }
  return Fold(w[0] ^ kSalt[2] ^ h, w[1] ^ kSalt[3]) ^ Fold(w[2] ^ kSalt[4], w[3] ^ kSalt[5] ^ h);
}

// The 12 bytes of a packed or short id and its form.
std::uint64_t HashKeyBytes(std::uint64_t seed, const std::uint8_t* key, std::uint8_t form) {
  const char* k = reinterpret_cast<const char*>(key);
  return Fold(Load8(k) ^ kSalt[6] ^ seed, (Load4(k + 8) | std::uint64_t{form} << 32) ^ kSalt[7]);
}

// The position of an asset: its project's hash with its id's.
std::uint64_t Finish(std::uint64_t project_hash, std::uint64_t key_hash) {
  return Fold(project_hash ^ kSalt[0], key_hash ^ kSalt[5]);
}

// Equal ids, compared in words where the library would make a call.
inline bool SameText(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8) return n == 0 || std::memcmp(a.data(), b.data(), n) == 0;
  for (std::size_t i = 0; i + 8 < n; i += 8)
    if (Load8(a.data() + i) != Load8(b.data() + i)) return false;
  return Load8(a.data() + n - 8) == Load8(b.data() + n - 8);
}

// Eight characters that are all 0-9 or a-f, as four bytes (the first
// character in the high half of the first byte); false otherwise. Eight
// bytes at a time: each byte's range is tested in its own high bit, which
// no sum below carries out of as long as every byte is below 0x80.
static_assert(std::endian::native == std::endian::little);
[[gnu::always_inline]] inline bool PackHex8(const char* p, std::uint8_t* out) {
  constexpr std::uint64_t k01 = 0x0101010101010101ULL;
  constexpr std::uint64_t k80 = 0x8080808080808080ULL;
  const std::uint64_t x = Load(p, 8);
  if (x & k80) return false;
  const auto at_least = [x](std::uint64_t lo) { return (x + k01 * (0x80 - lo)) & k80; };
  const auto at_most = [x](std::uint64_t hi) { return ~(x + k01 * (0x7F - hi)) & k80; };
  const std::uint64_t digit = at_least('0') & at_most('9');
  const std::uint64_t lower = at_least('a') & at_most('f');
  if ((digit | lower) != k80) return false;
  std::uint64_t n = (x & 0x0F0F0F0F0F0F0F0FULL) + (lower >> 7) * 9;
  n = ((n << 4) | (n >> 8)) & 0x00FF00FF00FF00FFULL;
  n = (n | (n >> 8)) & 0x0000FFFF0000FFFFULL;
  n = (n | (n >> 16)) & 0xFFFFFFFFULL;
  const auto packed = static_cast<std::uint32_t>(n);
  std::memcpy(out, &packed, sizeof packed);
  return true;
}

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

// A latest value's time as the five-minute run reads it: truncated toward
// zero; not finite or out of range counts as the oldest time.
std::int64_t MillisOf(double millis) {
  return service::util::numberx::TruncateToInt64(millis).value_or(std::numeric_limits<std::int64_t>::min());
}

// An asset looked for: its key as a record holds it and its hash, made
// before the lock is taken.
struct Probe {
  std::uint8_t id[kKeyBytes] = {};
  std::uint8_t form = 0;
  std::uint64_t hash = 0;
};
[[gnu::always_inline]] inline Probe ProbeOf(std::uint64_t seed, std::string_view project, std::string_view asset) {
  Probe p;
  std::uint64_t key_hash;
  if (asset.size() == kHexId && PackHex8(asset.data(), p.id) && PackHex8(asset.data() + 8, p.id + 4) &&
      PackHex8(asset.data() + 16, p.id + 8)) {
    p.form = kPacked;
    key_hash = HashKeyBytes(seed, p.id, p.form);
  } else if (asset.size() <= kKeyBytes) {
    std::memset(p.id, 0, sizeof p.id);
    if (!asset.empty()) std::memcpy(p.id, asset.data(), asset.size());
    p.form = static_cast<std::uint8_t>(kShort | asset.size());
    key_hash = HashKeyBytes(seed, p.id, p.form);
  } else {
    std::memset(p.id, 0, sizeof p.id);
    p.form = kLong;
    key_hash = HashBytes(seed ^ kSalt[7], asset);
  }
  p.hash = Finish(HashBytes(seed, project), key_hash);
  if (p.form == kLong) {
    // Bytes 4-5 the length, 6-11 a fingerprint of the hash; 0-3 (where the
    // id lies) are the record's own.
    const auto len = static_cast<std::uint16_t>(std::min(asset.size(), std::size_t{0xFFFF}));
    const std::uint64_t print = p.hash >> 16;
    std::memcpy(p.id + 4, &len, 2);
    std::memcpy(p.id + 6, &print, 6);
  }
  return p;
}

std::uint64_t RandomSeed() {
  std::random_device rd;
  return (std::uint64_t{rd()} << 32) ^ rd();
}

service::logger::Limited readFailed{kPublishFailureLogEvery};

}  // namespace

// ---------------------------------------------------------------- tracker

// The records are the slots of an open-addressing table, so that finding an
// asset reads one slot: its id (packed when it is the platform's 24
// hexadecimal digits), its latest time, project and flags, 24 bytes. The
// wheel holds table positions, which a growth of the table renumbers.
struct DeadlineTracker::Record {
  std::uint8_t key[kKeyBytes];  // the asset id in its form
  std::uint32_t second;         // the latest value's time, whole seconds
  std::uint16_t millis;         // the rest of the latest value's time
  std::uint16_t project;        // number in the project list
  std::uint8_t flags;
  std::uint8_t form;  // 0: an empty slot
  std::uint8_t unused[2];

  std::int64_t Millis() const { return std::int64_t{second} * 1000 + millis; }
};

struct DeadlineTracker::Impl {
  static_assert(sizeof(Record) == 24);

  const std::uint64_t seed;  // the tracker's, for the hashes of a growth
  std::vector<Record> table = std::vector<Record>(1024, Record{});
  std::uint32_t records = 0;
  std::vector<std::unique_ptr<char[]>> blocks;
  std::uint32_t block_used = kBlockSize;
  std::vector<std::string> projects;
  std::vector<std::uint64_t> project_hashes;
  std::unordered_map<std::string, std::uint16_t> project_numbers;
  std::array<std::vector<std::uint32_t>, kWheelSlots> wheel;
  std::int64_t cursor = -1;  // the next second not yet handed out; -1 before the first use
  explicit Impl(std::uint64_t seed) : seed(seed) {}

  const char* LongIdAt(const Record& r) const {
    std::uint32_t off;
    std::memcpy(&off, r.key, sizeof off);
    return blocks[off >> kBlockBits].get() + (off & (kBlockSize - 1));
  }
  static std::size_t LongLength(const Record& r) {
    std::uint16_t len;
    std::memcpy(&len, r.key + 4, sizeof len);
    return len;
  }

  std::string IdOf(const Record& r) const {
    static constexpr char kHex[] = "0123456789abcdef";
    if (r.form == kPacked) {
      std::string s(kHexId, '0');
      for (std::size_t k = 0; k < kKeyBytes; ++k) {
        s[2 * k] = kHex[r.key[k] >> 4];
        s[2 * k + 1] = kHex[r.key[k] & 0x0F];
      }
      return s;
    }
    if (r.form & kShort) return std::string(reinterpret_cast<const char*>(r.key), r.form & (kShort - 1));
    return std::string(LongIdAt(r), LongLength(r));
  }

  std::uint64_t HashOf(const Record& r) const {
    const std::uint64_t key_hash =
        r.form == kLong ? HashBytes(seed ^ kSalt[7], {LongIdAt(r), LongLength(r)}) : HashKeyBytes(seed, r.key, r.form);
    return Finish(project_hashes[r.project], key_hash);
  }

  bool Matches(const Record& r, const Probe& p, std::string_view project, std::string_view asset) const {
    if (r.form != p.form) return false;
    if (p.form != kLong) {
      if (Load(r.key, 8) != Load(p.id, 8) || Load(r.key + 8, 4) != Load(p.id + 8, 4)) return false;
    } else if (Load(r.key + 4, 8) != Load(p.id + 4, 8) || std::memcmp(LongIdAt(r), asset.data(), asset.size()) != 0) {
      return false;
    }
    return SameText(projects[r.project], project);
  }

  // The position of (project, asset), or of the empty slot where it would
  // go; `found` says which.
  std::uint32_t Find(const Probe& p, std::string_view project, std::string_view asset, bool& found) const {
    const std::size_t mask = table.size() - 1;
    for (std::size_t pos = p.hash & mask;; pos = (pos + 1) & mask) {
      const Record& r = table[pos];
      if (r.form == 0 || Matches(r, p, project, asset)) {
        found = r.form != 0;
        return static_cast<std::uint32_t>(pos);
      }
    }
  }
  std::uint32_t Find(const Probe& p, std::string_view project, std::string_view asset) const {
    bool found;
    const std::uint32_t pos = Find(p, project, asset, found);
    return found ? pos : kNone;
  }

  // Doubles the table; the wheel's positions follow their records.
  void Grow() {
    std::vector<Record> old(table.size() * 2, Record{});
    table.swap(old);
    const std::size_t mask = table.size() - 1;
    std::vector<std::uint32_t> moved(old.size(), kNone);
    for (std::size_t i = 0; i < old.size(); ++i) {
      if (old[i].form == 0) continue;
      std::size_t pos = HashOf(old[i]) & mask;
      while (table[pos].form != 0) pos = (pos + 1) & mask;
      table[pos] = old[i];
      moved[i] = static_cast<std::uint32_t>(pos);
    }
    for (auto& slot : wheel)
      for (auto& pos : slot) pos = moved[pos];
  }

  // A new record for (project, asset) at the empty slot `pos`; its
  // position (after a growth, a new one), or kNone when it cannot be kept.
  std::uint32_t Add(std::uint32_t pos, const Probe& p, std::string_view project, std::string_view asset) {
    if (records >= kMaxRecords || asset.size() > kMaxIdLength) return kNone;
    std::uint16_t number;
    if (auto it = project_numbers.find(std::string(project)); it != project_numbers.end()) {
      number = it->second;
    } else {
      if (projects.size() >= kMaxProjects) return kNone;
      number = static_cast<std::uint16_t>(projects.size());
      projects.emplace_back(project);
      project_hashes.push_back(HashBytes(seed, project));
      project_numbers.emplace(std::string(project), number);
    }
    Record r{};
    std::memcpy(r.key, p.id, sizeof r.key);
    r.form = p.form;
    r.project = number;
    if (p.form == kLong) {
      if (block_used + asset.size() > kBlockSize) {
        blocks.push_back(std::make_unique<char[]>(kBlockSize));
        block_used = 0;
      }
      const std::uint32_t off = static_cast<std::uint32_t>(((blocks.size() - 1) << kBlockBits) | block_used);
      std::memcpy(blocks.back().get() + block_used, asset.data(), asset.size());
      block_used += static_cast<std::uint32_t>(asset.size());
      std::memcpy(r.key, &off, sizeof off);
    }
    ++records;
    // At most seven eighths of the table in use: 100,000 assets fit in
    // 2^17 slots.
    if (std::size_t{records} * 8 > table.size() * 7) {
      Grow();
      bool found;
      pos = Find(p, project, asset, found);
    }
    table[pos] = r;
    return pos;
  }

  // Puts the record in the slot of `second` (at the earliest the next
  // second handed out, at the latest the farthest slot).
  void Arm(std::uint32_t pos, std::int64_t second, std::int64_t now) {
    if (cursor < 0) cursor = now;
    second = std::clamp(second, cursor, cursor + kWheelSlots - 1);
    wheel[static_cast<std::size_t>(second) & (kWheelSlots - 1)].push_back(pos);
    table[pos].flags |= kInWheel;
  }
};

DeadlineTracker::DeadlineTracker(std::int64_t threshold, bool group)
    : threshold_(std::max<std::int64_t>(threshold, 0)),
      group_(group),
      seed_(RandomSeed()),
      mark_bits_(std::make_unique<std::atomic<std::uint64_t>[]>(kMarks / 64)),
      mark_counts_(std::make_unique<std::uint32_t[]>(kMarks)),
      impl_(std::make_unique<Impl>(seed_)) {}

DeadlineTracker::~DeadlineTracker() = default;

void DeadlineTracker::Start(std::int64_t now) {
  std::lock_guard lk(mu_);
  if (impl_->cursor < 0) impl_->cursor = now;
}

bool DeadlineTracker::Seen(std::string_view project, std::string_view asset, std::int64_t millis, std::int64_t now) {
  const Probe p = ProbeOf(seed_, project, asset);
  const Moment m = MomentOf(millis);
  std::lock_guard lk(mu_);
  Impl& d = *impl_;
  bool found;
  std::uint32_t i = d.Find(p, project, asset, found);
  if (!found) {
    i = d.Add(i, p, project, asset);
    if (i == kNone) return false;
  }
  Record& r = d.table[i];
  const std::int64_t ms = std::int64_t{m.second} * 1000 + m.millis;
  if (!found || ms >= r.Millis()) {
    r.second = m.second;
    r.millis = m.millis;
    r.flags |= kOwn;
  }
  const bool back = (r.flags & kReported) != 0;
  if (back) {
    r.flags &= ~kReported;
    mark(project, asset, false);
  }
  if (!(r.flags & kInWheel)) d.Arm(i, std::int64_t{r.second} + threshold_ + 1, now);
  return back;
}

std::size_t DeadlineTracker::markOf(std::string_view project, std::string_view asset) const {
  return Fold(HashBytes(seed_ ^ kSalt[3], project) ^ kSalt[1], HashBytes(seed_ ^ kSalt[4], asset) ^ kSalt[2]) &
         (kMarks - 1);
}

bool DeadlineTracker::MaybeReported(std::string_view project, std::string_view asset) const {
  if (!AnyReported()) return false;
  const std::size_t m = markOf(project, asset);
  return (mark_bits_[m / 64].load(std::memory_order_relaxed) >> (m % 64)) & 1;
}

void DeadlineTracker::mark(std::string_view project, std::string_view asset, bool on) {
  const std::size_t m = markOf(project, asset);
  std::uint32_t& count = mark_counts_[m];
  auto& bits = mark_bits_[m / 64];
  const std::uint64_t bit = std::uint64_t{1} << (m % 64);
  if (on && count++ == 0) bits.store(bits.load(std::memory_order_relaxed) | bit, std::memory_order_relaxed);
  if (!on && --count == 0) bits.store(bits.load(std::memory_order_relaxed) & ~bit, std::memory_order_relaxed);
  reported_.store(reported_.load(std::memory_order_relaxed) + (on ? 1 : -1), std::memory_order_relaxed);
}

void DeadlineTracker::Observed(std::string_view project, std::string_view asset, std::int64_t millis,
                               std::int64_t now) {
  // A stale value is the five-minute run's to report.
  if (millis < 0 || millis / 1000 + threshold_ < now) return;
  const Probe p = ProbeOf(seed_, project, asset);
  const Moment m = MomentOf(millis);
  std::lock_guard lk(mu_);
  Impl& d = *impl_;
  bool found;
  std::uint32_t i = d.Find(p, project, asset, found);
  if (!found) {
    i = d.Add(i, p, project, asset);
    if (i == kNone) return;
  }
  Record& r = d.table[i];
  const std::int64_t ms = std::int64_t{m.second} * 1000 + m.millis;
  if (!found || ms > r.Millis()) {
    r.second = m.second;
    r.millis = m.millis;
    r.flags &= ~kOwn;
  }
  // The run has just published the online data message.
  if (r.flags & kReported) {
    r.flags &= ~kReported;
    mark(project, asset, false);
  }
  if (!(r.flags & (kInWheel | kReading))) d.Arm(i, std::int64_t{r.second} + threshold_ + 1, now);
}

std::vector<DeadlineTracker::Due> DeadlineTracker::TakeDue(std::int64_t now) {
  std::vector<Due> out;
  std::lock_guard lk(mu_);
  Impl& d = *impl_;
  if (d.cursor < 0) d.cursor = now;
  // After a long pause every slot is visited once.
  if (now - d.cursor >= kWheelSlots) d.cursor = now - kWheelSlots + 1;
  std::vector<std::uint32_t> items;
  for (std::int64_t second = d.cursor; second <= now; ++second) {
    // What is put back lands in a later second.
    d.cursor = second + 1;
    auto& slot = d.wheel[static_cast<std::size_t>(second) & (kWheelSlots - 1)];
    if (slot.empty()) continue;
    items.swap(slot);
    for (std::uint32_t i : items) {
      Record& r = d.table[i];
      r.flags &= ~kInWheel;
      const std::int64_t deadline = std::int64_t{r.second} + threshold_ + 1;
      if (deadline > now) {
        d.Arm(i, deadline, now);
        continue;
      }
      r.flags |= kReading;
      out.push_back(Due{d.projects[r.project], d.IdOf(r)});
    }
    items.clear();
    // The slot keeps its room for the next round.
    if (slot.empty()) slot.swap(items);
  }
  return out;
}

DeadlineTracker::Verdict DeadlineTracker::Settle(const Due& due, const Read& read, std::int64_t now) {
  const Probe p = ProbeOf(seed_, due.Project, due.Asset);
  std::lock_guard lk(mu_);
  Impl& d = *impl_;
  const std::uint32_t i = d.Find(p, due.Project, due.Asset);
  if (i == kNone) return Verdict::kLeave;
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
  if (read.Millis / 1000 + threshold_ >= now) {
    d.Arm(i, std::int64_t{r.second} + threshold_ + 1, now);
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
  return impl_->records;
}

std::size_t DeadlineTracker::MemoryBytes() const {
  std::lock_guard lk(mu_);
  const Impl& d = *impl_;
  std::size_t bytes = d.table.capacity() * sizeof(Record) + d.blocks.capacity() * sizeof(void*) +
                      d.blocks.size() * kBlockSize + d.project_hashes.capacity() * sizeof(std::uint64_t);
  for (const auto& slot : d.wheel) bytes += slot.capacity() * sizeof(std::uint32_t);
  for (const auto& p : d.projects) bytes += 2 * (sizeof(std::string) + p.capacity()) + 32;
  return bytes + kMarks / 8 + kMarks * sizeof(std::uint32_t);
}

std::optional<std::int64_t> DeadlineTracker::DeadlineOf(std::string_view project, std::string_view asset) const {
  std::lock_guard lk(mu_);
  const Impl& d = *impl_;
  const std::uint32_t i = d.Find(ProbeOf(seed_, project, asset), project, asset);
  if (i == kNone || !(d.table[i].flags & kInWheel)) return std::nullopt;
  return std::int64_t{d.table[i].second} + threshold_ + 1;
}

// ---------------------------------------------------------------- watch

std::string OnlineDataMessage(const std::string& yjid, const std::string& asset, bool offline) {
  entity::DataMessage msg;
  msg.ModelID = yjid;
  msg.NodeID = asset;
  msg.Uid = asset;
  msg.Fields = json::Value{{std::string(entity::kKeyOfflineFlag), offline ? 1 : 0},
                           {std::string(entity::kKeyQTStatus), offline ? 2 : 1}};
  auto body = json::Marshal(msg);
  return body ? *body : std::string();
}

DeadlineWatch::DeadlineWatch(Options opts, Deps deps)
    : opts_(std::move(opts)), deps_(std::move(deps)), tracker_(opts_.Threshold, opts_.Group) {
  if (!opts_.Now) opts_.Now = [] { return std::chrono::system_clock::now(); };
  tracker_.Start(NowSecond());
}

std::int64_t DeadlineWatch::NowSecond() const {
  return std::chrono::floor<std::chrono::seconds>(opts_.Now().time_since_epoch()).count();
}

std::int64_t DeadlineWatch::NowMillis() const {
  return std::chrono::floor<std::chrono::milliseconds>(opts_.Now().time_since_epoch()).count();
}

void DeadlineWatch::Seen(const std::string& project, const std::string& asset, std::int64_t time) {
  // The clock is read only for a message without a time: the wheel has
  // started (Start), so `now` only matters before that.
  const std::int64_t millis = MessageMillis(time);
  if (tracker_.Seen(project, asset, millis, millis / 1000)) publishBack(project, asset);
}

void DeadlineWatch::Absorb(std::span<const PendingTime> times) {
  for (const PendingTime& t : times) {
    if (t.Millis < 0) continue;
    const std::string& project = *t.Slot->Project;
    const std::string& asset = *t.Slot->ID;
    // Reported between the intake's check and now: back all the same.
    if (tracker_.Seen(project, asset, t.Millis, t.Millis / 1000)) publishBack(project, asset);
  }
}

void DeadlineWatch::publishBack(const std::string& project, const std::string& asset) {
  // Back after an offline report: said at once, off the caller's thread.
  executor::Shared().Submit([bus = deps_.Mq, ctx = deps_.BusCtx, yjid = deps_.YJID, project, asset] {
    if (auto sent = bus->Publish(ctx.WithTimeout(kPublishTimeout), entity::DataTopic(project, asset),
                                 OnlineDataMessage(yjid, asset, false));
        !sent) {
      service::metrics::CountPublishFailure(service::metrics::Publish::kOnline);
      onlinePublishFailed.Errorf("发送资产在线数据失败:%s", sent.error());
    }
  });
}

void DeadlineWatch::Observed(const std::string& project, const std::string& asset, double millis) {
  tracker_.Observed(project, asset, MillisOf(millis), NowSecond());
}

std::size_t DeadlineWatch::Run() {
  // The ticks hand the messages' times over as they take the updates; with
  // no tick since the last run (none scheduled, or one that takes long),
  // the run takes them from what is pending.
  if (deps_.Pending) {
    const std::uint64_t takes = deps_.Pending->Takes();
    if (takes_seen_.exchange(takes, std::memory_order_relaxed) == takes) deps_.Pending->HandOver();
  }
  std::vector<DeadlineTracker::Due> due = tracker_.TakeDue(NowSecond());
  if (due.empty()) return 0;
  std::unordered_map<std::string, std::vector<DeadlineTracker::Due>> by_project;
  for (auto& d : due) by_project[d.Project].push_back(std::move(d));

  std::atomic<std::size_t> reported{0};
  executor::TaskGroup group;
  for (auto& entry : by_project) {
    group.Go([this, &reported, &entry] {
      const std::string& project = entry.first;
      const std::vector<DeadlineTracker::Due>& list = entry.second;
      auto [ctx, cancel] = deps_.BusCtx.WithTimeout(kProjectReadTimeout).WithCancel();
      service::util::scope::Exit on_exit(cancel);
      // All reads of the project's due assets in one exchange.
      const std::string key = service::util::formatx::Sprintf("%s/data", project);
      auto pipe = deps_.Redis->Pipeline();
      for (const auto& d : list) pipe->HGet(key, d.Asset + "|" + std::string(entity::kKeyDCStatus));
      auto replies = pipe->Exec(ctx);
      if (!replies) readFailed.Errorf("到期资产最新数据查询失败:%s", replies.error());

      for (std::size_t n = 0; n < list.size(); ++n) {
        const auto& d = list[n];
        DeadlineTracker::Read read;
        if (replies && n < replies->size()) {
          const auto& reply = (*replies)[n];
          auto text = reply ? reply->Text() : service::errors::Result<std::string>(std::unexpected(reply.error()));
          if (!text) {
            const bool missing = text.error().Is(service::errors::Code::kNil);
            read.kind = missing ? DeadlineTracker::Read::Kind::kMissing : DeadlineTracker::Read::Kind::kFailed;
            if (!missing) readFailed.Errorf("到期资产最新数据查询失败:%s", text.error());
          } else {
            read.kind = DeadlineTracker::Read::Kind::kMissing;
            auto parsed = json::Parse(*text);
            if (parsed && parsed->is_object()) {
              auto it = parsed->find(entity::kKeyTime);
              if (it != parsed->end() && it->is_number()) {
                read.kind = DeadlineTracker::Read::Kind::kValue;
                read.Millis = MillisOf(it->get<double>());
              }
            }
          }
        }
        // A message that came while the value was read, or since the last
        // hand-over, is still pending: the asset is not silent.
        if (read.kind == DeadlineTracker::Read::Kind::kValue && deps_.Pending)
          read.Millis = std::max(read.Millis, deps_.Pending->SeenOf(project, d.Asset));
        if (tracker_.Settle(d, read, NowSecond()) != DeadlineTracker::Verdict::kReport) continue;
        // What the five-minute run does for a stale value.
        logger::Debugf("资产(%s)最新数据已超时，判定通讯中断", d.Asset);
        if (auto sent = deps_.Mq->Publish(ctx, entity::DataTopic(project, d.Asset),
                                          OnlineDataMessage(deps_.YJID, d.Asset, true));
            !sent) {
          service::metrics::CountPublishFailure(service::metrics::Publish::kOffline);
          offlinePublishFailed.Errorf("发送资产离线数据失败:%s", sent.error());
        }
        json::Value item = json::Value::object();
        item[std::string(entity::kKeyStatus)] = std::string(entity::kStatusCommLost);
        deps_.Pending->Enqueue(entity::BatchUpdateCache{project, d.Asset, std::move(item)});
        reported.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  group.Wait();
  return reported.load();
}

}  // namespace app::bll
