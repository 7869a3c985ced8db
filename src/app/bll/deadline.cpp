#include "app/bll/deadline.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "app/bll/announce.h"
#include "app/entity/data_message.h"
#include "app/entity/status.h"
#include "service/executor/executor.h"
#include "service/logger/limited.h"
#include "service/logger/logger.h"
#include "service/util/formatx/formatx.h"
#include "service/util/json/json.h"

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

// Records per chunk, and bytes per block of asset ids.
constexpr std::uint32_t kChunkBits = 12;
constexpr std::uint32_t kChunkSize = 1u << kChunkBits;
constexpr std::uint32_t kBlockBits = 16;
constexpr std::uint32_t kBlockSize = 1u << kBlockBits;
// Longer asset ids are not tracked (ids are a few dozen bytes).
constexpr std::size_t kMaxIdLength = 1024;
// Table slots: the top 8 bits hold a tag of the hash, the rest the record
// number + 1 (0 is an empty slot).
constexpr std::uint32_t kIndexMask = 0x00FFFFFF;
constexpr std::uint32_t kMaxRecords = kIndexMask - 1;
constexpr std::size_t kMaxProjects = std::numeric_limits<std::uint16_t>::max();

// Latest-value times are kept as whole seconds in 32 bits.
constexpr std::int64_t kMaxSecond = std::numeric_limits<std::uint32_t>::max() - 2 * kWheelSlots - 4000;

enum Flag : std::uint8_t {
  kInWheel = 1,   // sits in a slot of the wheel
  kReading = 2,   // taken out as due and not yet settled
  kReported = 4,  // reported offline at its deadline; its next message says it is back
  kOwn = 8,       // the latest time known came from a message this instance handled
};

std::uint64_t Load(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, n);
  return v;
}

std::uint64_t Mix(std::uint64_t h, std::uint64_t v) {
  h ^= v;
  h *= 0x9E3779B97F4A7C15ULL;
  return h ^ (h >> 29);
}

std::uint64_t HashBytes(std::uint64_t h, std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) h = Mix(h, Load(p, 8));
  if (n) h = Mix(h, Load(p, n) ^ (std::uint64_t{n} << 56));
  return h;
}

std::uint64_t HashKey(std::string_view project, std::string_view asset) {
  std::uint64_t h = 0x243F6A8885A308D3ULL ^ (std::uint64_t{project.size()} << 32) ^ asset.size();
  h = HashBytes(h, project);
  h = HashBytes(Mix(h, 0xFF), asset);
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ULL;
  return h ^ (h >> 32);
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
  if (std::isfinite(millis) && millis >= -9223372036854775808.0 && millis < 9223372036854775808.0)
    return static_cast<std::int64_t>(millis);
  return std::numeric_limits<std::int64_t>::min();
}

service::logger::Limited readFailed{kPublishFailureLogEvery};

}  // namespace

// ---------------------------------------------------------------- tracker

// Ids of up to kInlineId bytes (the platform's are 24 hexadecimal digits)
// lie in the record itself, so that finding an asset reads one table slot
// and one record; longer ones lie in the id blocks.
constexpr std::size_t kInlineId = 24;

struct DeadlineTracker::Record {
  char id[kInlineId];    // the asset id, or where it lies in the id blocks
  std::uint32_t second;  // the latest value's time, whole seconds
  std::uint16_t id_len;
  std::uint16_t project;  // number in the project list
  std::uint16_t millis;   // the rest of the latest value's time
  std::uint8_t flags;
  std::uint8_t unused;

  std::int64_t Millis() const { return std::int64_t{second} * 1000 + millis; }
};
struct DeadlineTracker::Impl {
  static_assert(sizeof(Record) == 36);

  std::vector<std::unique_ptr<Record[]>> chunks;
  std::uint32_t records = 0;
  std::vector<std::unique_ptr<char[]>> blocks;
  std::uint32_t block_used = kBlockSize;
  std::vector<std::uint32_t> table = std::vector<std::uint32_t>(1024, 0);
  std::vector<std::string> projects;
  std::unordered_map<std::string, std::uint16_t> project_numbers;
  std::array<std::vector<std::uint32_t>, kWheelSlots> wheel;
  std::int64_t cursor = -1;  // the next second not yet handed out; -1 before the first use

  Record& At(std::uint32_t i) { return chunks[i >> kChunkBits][i & (kChunkSize - 1)]; }
  const Record& At(std::uint32_t i) const { return chunks[i >> kChunkBits][i & (kChunkSize - 1)]; }

  std::string_view IdOf(const Record& r) const {
    if (r.id_len <= kInlineId) return {r.id, r.id_len};
    std::uint32_t off;
    std::memcpy(&off, r.id, sizeof off);
    return {blocks[off >> kBlockBits].get() + (off & (kBlockSize - 1)), r.id_len};
  }

  bool Matches(const Record& r, std::string_view project, std::string_view asset) const {
    return r.id_len == asset.size() && std::memcmp(IdOf(r).data(), asset.data(), asset.size()) == 0 &&
           projects[r.project] == project;
  }

  // The record of (project, asset), or kIndexMask when there is none.
  std::uint32_t Find(std::string_view project, std::string_view asset, std::uint64_t h) const {
    const std::size_t mask = table.size() - 1;
    const std::uint32_t tag = static_cast<std::uint32_t>(h >> 56) << 24;
    for (std::size_t pos = h & mask;; pos = (pos + 1) & mask) {
      const std::uint32_t slot = table[pos];
      if (slot == 0) return kIndexMask;
      if ((slot & ~kIndexMask) == tag) {
        const std::uint32_t i = (slot & kIndexMask) - 1;
        if (Matches(At(i), project, asset)) return i;
      }
    }
  }

  void Place(std::uint32_t index, std::uint64_t h) {
    const std::size_t mask = table.size() - 1;
    std::size_t pos = h & mask;
    while (table[pos] != 0) pos = (pos + 1) & mask;
    table[pos] = (static_cast<std::uint32_t>(h >> 56) << 24) | (index + 1);
  }

  void Grow() {
    std::vector<std::uint32_t> old(table.size() * 2, 0);
    table.swap(old);
    for (std::uint32_t i = 0; i < records; ++i) {
      const Record& r = At(i);
      Place(i, HashKey(projects[r.project], IdOf(r)));
    }
  }

  // A new record for (project, asset); kIndexMask when it cannot be kept.
  std::uint32_t Add(std::string_view project, std::string_view asset, std::uint64_t h) {
    if (records >= kMaxRecords || asset.size() > kMaxIdLength) return kIndexMask;
    std::uint16_t number;
    if (auto it = project_numbers.find(std::string(project)); it != project_numbers.end()) {
      number = it->second;
    } else {
      if (projects.size() >= kMaxProjects) return kIndexMask;
      number = static_cast<std::uint16_t>(projects.size());
      projects.emplace_back(project);
      project_numbers.emplace(std::string(project), number);
    }
    if ((records & (kChunkSize - 1)) == 0) chunks.push_back(std::make_unique<Record[]>(kChunkSize));
    const std::uint32_t i = records++;
    Record& r = At(i);
    r = Record{};
    r.id_len = static_cast<std::uint16_t>(asset.size());
    r.project = number;
    if (asset.size() <= kInlineId) {
      std::memcpy(r.id, asset.data(), asset.size());
    } else {
      if (block_used + asset.size() > kBlockSize) {
        blocks.push_back(std::make_unique<char[]>(kBlockSize));
        block_used = 0;
      }
      const std::uint32_t off = static_cast<std::uint32_t>(((blocks.size() - 1) << kBlockBits) | block_used);
      std::memcpy(blocks.back().get() + block_used, asset.data(), asset.size());
      block_used += static_cast<std::uint32_t>(asset.size());
      std::memcpy(r.id, &off, sizeof off);
    }
    // At most three quarters of the table in use.
    if (std::size_t{records} * 4 > table.size() * 3)
      Grow();
    else
      Place(i, h);
    return i;
  }

  // Puts the record in the slot of `second` (at the earliest the next
  // second handed out, at the latest the farthest slot).
  void Arm(std::uint32_t i, std::int64_t second, std::int64_t now) {
    if (cursor < 0) cursor = now;
    second = std::clamp(second, cursor, cursor + kWheelSlots - 1);
    wheel[static_cast<std::size_t>(second) & (kWheelSlots - 1)].push_back(i);
    At(i).flags |= kInWheel;
  }
};

DeadlineTracker::DeadlineTracker(std::int64_t threshold, bool group)
    : threshold_(std::max<std::int64_t>(threshold, 0)), group_(group), impl_(std::make_unique<Impl>()) {}

DeadlineTracker::~DeadlineTracker() = default;

void DeadlineTracker::Start(std::int64_t now) {
  std::lock_guard lk(mu_);
  if (impl_->cursor < 0) impl_->cursor = now;
}

bool DeadlineTracker::Seen(std::string_view project, std::string_view asset, std::int64_t millis, std::int64_t now) {
  const std::uint64_t h = HashKey(project, asset);
  const Moment m = MomentOf(millis);
  std::lock_guard lk(mu_);
  Impl& d = *impl_;
  std::uint32_t i = d.Find(project, asset, h);
  bool added = false;
  if (i == kIndexMask) {
    i = d.Add(project, asset, h);
    if (i == kIndexMask) return false;
    added = true;
  }
  Record& r = d.At(i);
  const std::int64_t ms = std::int64_t{m.second} * 1000 + m.millis;
  if (added || ms >= r.Millis()) {
    r.second = m.second;
    r.millis = m.millis;
    r.flags |= kOwn;
  }
  const bool back = (r.flags & kReported) != 0;
  r.flags &= ~kReported;
  if (!(r.flags & kInWheel)) d.Arm(i, std::int64_t{r.second} + threshold_ + 1, now);
  return back;
}

void DeadlineTracker::Observed(std::string_view project, std::string_view asset, std::int64_t millis,
                               std::int64_t now) {
  // A stale value is the five-minute run's to report.
  if (millis < 0 || millis / 1000 + threshold_ < now) return;
  const std::uint64_t h = HashKey(project, asset);
  const Moment m = MomentOf(millis);
  std::lock_guard lk(mu_);
  Impl& d = *impl_;
  std::uint32_t i = d.Find(project, asset, h);
  bool added = false;
  if (i == kIndexMask) {
    i = d.Add(project, asset, h);
    if (i == kIndexMask) return;
    added = true;
  }
  Record& r = d.At(i);
  const std::int64_t ms = std::int64_t{m.second} * 1000 + m.millis;
  if (added || ms > r.Millis()) {
    r.second = m.second;
    r.millis = m.millis;
    r.flags &= ~kOwn;
  }
  // The run has just published the online data message.
  r.flags &= ~kReported;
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
      Record& r = d.At(i);
      r.flags &= ~kInWheel;
      const std::int64_t deadline = std::int64_t{r.second} + threshold_ + 1;
      if (deadline > now) {
        d.Arm(i, deadline, now);
        continue;
      }
      r.flags |= kReading;
      out.push_back(Due{d.projects[r.project], std::string(d.IdOf(r))});
    }
    items.clear();
    // The slot keeps its room for the next round.
    if (slot.empty()) slot.swap(items);
  }
  return out;
}

DeadlineTracker::Verdict DeadlineTracker::Settle(const Due& due, const Read& read, std::int64_t now) {
  const std::uint64_t h = HashKey(due.Project, due.Asset);
  std::lock_guard lk(mu_);
  Impl& d = *impl_;
  const std::uint32_t i = d.Find(due.Project, due.Asset, h);
  if (i == kIndexMask) return Verdict::kLeave;
  Record& r = d.At(i);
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
  r.flags |= kReported;
  return Verdict::kReport;
}

std::size_t DeadlineTracker::Size() const {
  std::lock_guard lk(mu_);
  return impl_->records;
}

std::size_t DeadlineTracker::MemoryBytes() const {
  std::lock_guard lk(mu_);
  const Impl& d = *impl_;
  std::size_t bytes = d.chunks.capacity() * sizeof(void*) + d.chunks.size() * kChunkSize * sizeof(Record) +
                      d.blocks.capacity() * sizeof(void*) + d.blocks.size() * kBlockSize +
                      d.table.capacity() * sizeof(std::uint32_t);
  for (const auto& slot : d.wheel) bytes += slot.capacity() * sizeof(std::uint32_t);
  for (const auto& p : d.projects) bytes += 2 * (sizeof(std::string) + p.capacity()) + 32;
  return bytes;
}

std::optional<std::int64_t> DeadlineTracker::DeadlineOf(std::string_view project, std::string_view asset) const {
  std::lock_guard lk(mu_);
  const Impl& d = *impl_;
  const std::uint32_t i = d.Find(project, asset, HashKey(project, asset));
  if (i == kIndexMask || !(d.At(i).flags & kInWheel)) return std::nullopt;
  return std::int64_t{d.At(i).second} + threshold_ + 1;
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
  const std::int64_t millis = time != 0 ? time : NowMillis();
  if (!tracker_.Seen(project, asset, millis, millis / 1000)) return;
  // Back after an offline report: said at once, off the receiving thread.
  executor::Shared().Submit([bus = deps_.Mq, ctx = deps_.BusCtx, yjid = deps_.YJID, project, asset] {
    if (auto sent = bus->Publish(ctx.WithTimeout(kPublishTimeout), entity::DataTopic(project, asset),
                                 OnlineDataMessage(yjid, asset, false));
        !sent)
      onlinePublishFailed.Errorf("发送资产在线数据失败:%s", sent.error());
  });
}

void DeadlineWatch::Observed(const std::string& project, const std::string& asset, double millis) {
  tracker_.Observed(project, asset, MillisOf(millis), NowSecond());
}

std::size_t DeadlineWatch::Run() {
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
      struct Cancel {
        std::function<void()>& f;
        ~Cancel() { f(); }
      } on_exit{cancel};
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
        if (tracker_.Settle(d, read, NowSecond()) != DeadlineTracker::Verdict::kReport) continue;
        // What the five-minute run does for a stale value.
        logger::Debugf("资产(%s)最新数据已超时，判定通讯中断", d.Asset);
        if (auto sent = deps_.Mq->Publish(ctx, entity::DataTopic(project, d.Asset),
                                          OnlineDataMessage(deps_.YJID, d.Asset, true));
            !sent)
          offlinePublishFailed.Errorf("发送资产离线数据失败:%s", sent.error());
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
