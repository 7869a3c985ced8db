#include "app/bll/flusher.h"

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/entity/status.h"
#include "service/executor/executor.h"
#include "service/logger/logger.h"
#include "service/util/stringx/stringx.h"

namespace app::bll {

namespace context = service::context;
namespace json = service::util::json;
namespace logger = service::logger;
namespace stringx = service::util::stringx;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kTickTimeout = 60s;
// The last flush ends once nothing has been pending for this long.
constexpr auto kQuiet = 250ms;
// Pauses of the last flush between rounds: after a round that wrote, and
// after one whose write failed.
constexpr auto kRoundPause = 50ms;
constexpr auto kRetryPause = 500ms;
// After a write that failed on its way, the asset is written once more
// this long after its next write lands: a command the store still applies
// late (a store that was stalled, not gone) does not stay.
constexpr std::int64_t kRecheckMs = 3000;
// Projects a tick writes side by side: the store serves a few commands at
// once, and a plant's many projects each send one or two a tick.
constexpr std::size_t kProjectsAtOnce = 8;

}  // namespace

Flusher::Flusher(std::shared_ptr<PendingQueue> pending, std::shared_ptr<StatusSink> sink,
                 std::shared_ptr<Announcer> announcer, context::Context bus_ctx, std::chrono::milliseconds refresh)
    : pending_(std::move(pending)),
      sink_(std::move(sink)),
      announcer_(std::move(announcer)),
      bus_ctx_(std::move(bus_ctx)),
      refresh_ms_(std::max<std::int64_t>(0, refresh.count())) {}

void Flusher::Tick() {
  if (stopped_.load()) return;
  std::lock_guard fl(flush_mu_);
  if (stopped_.load()) return;
  service::metrics::FlushTick tick;
  auto [ctx, cancel] = bus_ctx_.WithTimeout(kTickTimeout).WithCancel();
  // A tick with a project that could not be written is a failed run.
  if (flushOnce(ctx, true, &tick).failed > 0) service::metrics::FailRun();
  cancel();
}

Flusher::Result Flusher::flushOnce(const context::Context& ctx, bool announce, service::metrics::FlushTick* tick) {
  PendingQueue::Batch batch = pending_->Take(tick);
  if (batch.Refused > 0) {
    service::metrics::CountRefused(batch.Refused);
    logger::Errorf("待写入的资产状态已达上限(%d个资产)，丢弃更新 %d 条", pending_->MaxAssets(), batch.Refused);
  }
  const std::size_t assets = batch.Assets();
  if (assets == 0) return {};
  inflight_.store(assets);
  failed_projects_.store(0);
  Write(ctx, std::move(batch.Entries), announce);
  Result r;
  r.assets = assets;
  r.failed = failed_projects_.exchange(0);
  inflight_.store(0);
  return r;
}

void Flusher::Write(const context::Context& ctx, std::vector<PendingEntry> entries, bool announce) {
  Announcer::Tick announcing(*announcer_, ctx);
  // Per project: the entries point at their slots, whose project name is
  // kept once.
  std::unordered_map<const std::string*, std::vector<PendingEntry>> by_project;
  for (auto& e : entries) by_project[e.Slot->Project].push_back(std::move(e));
  std::vector<PendingEntry>().swap(entries);
  // A few projects at a time, each task taking the next project when it is
  // done: a large project's write does not hold up the small ones behind
  // it. The group's wait runs its tasks itself, so a tick never starves the
  // pool it waits on.
  std::vector<decltype(by_project)::value_type*> projects;
  projects.reserve(by_project.size());
  for (auto& p : by_project) projects.push_back(&p);
  std::atomic<std::size_t> next{0};
  service::executor::TaskGroup group;
  for (std::size_t n = std::min(projects.size(), kProjectsAtOnce); n > 0; --n) {
    group.Go([&, actx = announcing.Context()] {
      for (std::size_t i; (i = next.fetch_add(1)) < projects.size();)
        flushProject(ctx, actx, *projects[i]->first, std::move(projects[i]->second), announce);
    });
  }
  group.Wait();
}

std::int64_t Flusher::nextRefresh(const AssetSlot& slot, std::int64_t now_ms) const {
  // Between half the period and the whole of it, by the asset's id: the
  // refreshes of assets written together spread over half a period, and
  // drift further apart with every round; none comes before half a period.
  const std::int64_t half = refresh_ms_ / 2;
  const std::int64_t span = std::max<std::int64_t>(1, refresh_ms_ - half);
  const auto spread = static_cast<std::int64_t>(std::hash<std::string>{}(*slot.ID) % static_cast<std::uint64_t>(span));
  return now_ms + half + spread + 1;
}

void Flusher::flushProject(const context::Context& ctx, const context::Context& announce_ctx,
                           const std::string& project, std::vector<PendingEntry> entries, bool announce) {
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  // The assets that get the same fields are written together: a status of
  // the three texts by its code, other fields by their JSON text, which is
  // also what the asset's announcement carries.
  constexpr std::size_t kCodes = 4;
  std::array<std::vector<PendingEntry*>, kCodes> by_status;
  std::map<std::string, std::vector<PendingEntry*>> by_fields;
  // Announcement bodies of other fields; the list points into it, so it
  // outlives the announcing task below.
  std::deque<std::string> bodies;
  std::vector<Announcer::Announcement> announcements;
  if (announce) announcements.reserve(entries.size());
  for (auto& e : entries) {
    const std::string& id = *e.Slot->ID;
    if (e.StatusOnly()) {
      if (announce) announcements.push_back({id, Announcer::StatusBody(e.Status)});
      // Unchanged and not yet due for its refresh: announced only.
      if (refresh_ms_ > 0 && e.Slot->Written == e.Status && now_ms < e.Slot->RefreshAt) continue;
      by_status[static_cast<std::size_t>(e.Status)].push_back(&e);
      continue;
    }
    auto body = json::Marshal(e.Item());
    // Fields that cannot be encoded are still written, in a group of their
    // own ('\0' begins no JSON text).
    by_fields[body ? *body : std::string(1, '\0') + id].push_back(&e);
    if (!announce) continue;
    if (!body) {
      logger::Errorf("序列化要发送的在线状态失败:%s", body.error());
      continue;
    }
    announcements.push_back({id, bodies.emplace_back(std::move(*body))});
  }
  std::vector<StatusGroup> groups;
  std::vector<PendingEntry*> written;  // what the groups write, in their order
  for (std::size_t c = 1; c < kCodes; ++c) {
    if (by_status[c].empty()) continue;
    StatusGroup g;
    g.Item = json::Value::object();
    g.Item[std::string(entity::kKeyStatus)] = std::string(TextOf(static_cast<StatusCode>(c)));
    g.IDs.reserve(by_status[c].size());
    for (PendingEntry* e : by_status[c]) g.IDs.push_back(*e->Slot->ID);
    written.insert(written.end(), by_status[c].begin(), by_status[c].end());
    groups.push_back(std::move(g));
  }
  for (auto& [key, list] : by_fields) {
    StatusGroup g;
    g.Item = list.front()->Item();
    for (PendingEntry* e : list) g.IDs.push_back(*e->Slot->ID);
    written.insert(written.end(), list.begin(), list.end());
    groups.push_back(std::move(g));
  }

  // The announcements go out beside the write instead of before it: the
  // project lasts as long as the longer of the two. The group's end of scope
  // waits for them (running them here if no worker took them).
  service::executor::TaskGroup announcing;
  if (!announcements.empty())
    announcing.Go([this, &announce_ctx, &project, list = std::move(announcements)] {
      announcer_->Announce(announce_ctx, project, list);
    });

  // What landed is remembered; nothing that did not land is.
  auto remember = [&](PendingEntry& e) {
    AssetSlot& s = *e.Slot;
    if (e.Other && e.Other->contains(entity::kKeyStatus)) {
      s.Written = StatusCode::kNone;  // a text other than the three
    } else if (e.Status != StatusCode::kNone) {
      s.Written = e.Status;
      if (refresh_ms_ > 0)
        s.RefreshAt = s.Uncertain ? now_ms + std::min(refresh_ms_, kRecheckMs) : nextRefresh(s, now_ms);
      s.Uncertain = false;
    }
  };

  const std::size_t count = entries.size();
  // Called with no group too: the sink still checks the project's name.
  auto done = sink_->Write(ctx, project, groups);
  if (done) {
    for (PendingEntry* e : written) remember(*e);
    inflight_.fetch_sub(std::min(inflight_.load(), count));
    logger::Debugf("批量更新的项目资产(%s)在线状态成功 更新条数 %d", project, count);
    return;
  }
  const WriteShortfall& s = done.error();
  std::unordered_set<std::string_view> unwritten(s.Unwritten.begin(), s.Unwritten.end());
  std::unordered_set<std::string_view> refused(s.Refused.begin(), s.Refused.end());
  std::vector<PendingEntry> keep;
  for (PendingEntry* e : written) {
    const std::string& id = *e->Slot->ID;
    if (unwritten.contains(id) || refused.contains(id)) {
      // A command that failed on its way may still have been applied: what
      // the document holds is not known, so the next status is written
      // whatever it is.
      e->Slot->Written = StatusCode::kNone;
      e->Slot->Uncertain = true;
      if (unwritten.contains(id)) keep.push_back(std::move(*e));
    } else if (!s.Unwritten.empty() || !s.Refused.empty()) {
      remember(*e);  // landed before or beside the failure
    } else {
      e->Slot->Written = StatusCode::kNone;  // nothing was written (the project cannot be)
    }
  }
  service::metrics::CountStoreError();
  failed_projects_.fetch_add(1);
  const std::size_t kept = keep.empty() ? 0 : pending_->PutBack(std::move(keep));
  inflight_.fetch_sub(std::min(inflight_.load(), count));
  if (s.Refused.empty()) {
    logger::Errorf("批量更新资产在线状态失败:%s 保留条数 %d", s.Err, kept);
    return;
  }
  std::string dropped;
  for (const auto& id : s.Refused) dropped += (dropped.empty() ? "" : ",") + stringx::Clip(id);
  logger::Errorf("批量更新资产在线状态失败:%s 保留条数 %d 放弃资产(%s)", s.Err, kept, dropped);
}

bool Flusher::Stop(std::chrono::milliseconds limit) {
  stopped_.store(true);
  return FinalFlush(limit, true);
}

void Flusher::drain(Clock::time_point deadline, bool announce) {
  std::unique_lock fl(flush_mu_, std::defer_lock);
  if (!fl.try_lock_until(deadline)) return;  // a tick held on past the limit
  auto ctx = bus_ctx_.WithDeadline(deadline);
  bool quiet = false;  // nothing pending and nothing flushed since quiet_since
  Clock::time_point quiet_since = Clock::now();
  while (Clock::now() < deadline) {
    Result r = flushOnce(ctx, announce);
    const bool idle = pending_->Count() == 0 && service::executor::Shared().pending() == 0;
    if (!idle) {
      quiet = false;
    } else if (!quiet || r.assets > 0) {
      quiet = true;
      quiet_since = Clock::now();
    } else if (Clock::now() - quiet_since >= kQuiet) {
      return;
    }
    std::this_thread::sleep_until(std::min(deadline, Clock::now() + (r.failed > 0 ? kRetryPause : kRoundPause)));
  }
}

Flusher::~Flusher() {
  std::lock_guard lk(late_mu_);
  for (auto& t : late_) t.join();
}

bool Flusher::FinalFlush(std::chrono::milliseconds limit, bool announce) {
  const auto deadline = Clock::now() + limit;
  std::promise<void> done;
  auto finished = done.get_future();
  // A thread of its own: the limit must hold even when a store call does not
  // return, and the shared pool may be busy with the last messages. The
  // thread ends before the Flusher does (here, or in the destructor).
  std::thread drainer([this, deadline, announce, done = std::move(done)]() mutable {
    drain(deadline, announce);
    done.set_value();
  });
  const bool in_time = finished.wait_until(deadline + 500ms) == std::future_status::ready;
  if (in_time) {
    drainer.join();
  } else {
    std::lock_guard lk(late_mu_);
    late_.push_back(std::move(drainer));
  }
  const std::size_t left = pending_->Count() + inflight_.load();
  if (in_time && left == 0) return true;
  logger::Errorf("退出前写入资产状态超过时限(%s)，未写入资产 %d 个", std::to_string(limit.count()) + "ms", left);
  return false;
}

}  // namespace app::bll
