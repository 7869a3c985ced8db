#include "app/bll/flusher.h"

#include <algorithm>
#include <future>
#include <map>
#include <thread>
#include <utility>
#include <vector>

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
// Projects a tick writes side by side.
constexpr std::size_t kProjectsAtOnce = 2;

}  // namespace

Flusher::Flusher(std::shared_ptr<PendingQueue> pending, std::shared_ptr<StatusSink> sink,
                 std::shared_ptr<Announcer> announcer, context::Context bus_ctx)
    : pending_(std::move(pending)),
      sink_(std::move(sink)),
      announcer_(std::move(announcer)),
      bus_ctx_(std::move(bus_ctx)) {}

service::errors::Status Flusher::Tick() {
  if (stopped_.load()) return {};
  std::lock_guard fl(flush_mu_);
  if (stopped_.load()) return {};
  service::metrics::FlushTick tick;
  auto [ctx, cancel] = bus_ctx_.WithTimeout(kTickTimeout).WithCancel();
  // A tick with a project that could not be written is a failed run.
  if (flushOnce(ctx, true, &tick).failed > 0) service::metrics::FailRun();
  cancel();
  return {};
}

Flusher::Result Flusher::flushOnce(const context::Context& ctx, bool announce, service::metrics::FlushTick* tick) {
  PendingQueue::Batch batch = pending_->Take(tick);
  if (batch.Refused > 0) {
    service::metrics::CountRefused(batch.Refused);
    logger::Errorf("待写入的资产状态已达上限(%d个资产)，丢弃更新 %d 条", pending_->MaxAssets(), batch.Refused);
  }
  if (batch.Assets == 0) return {};
  inflight_.store(batch.Assets);
  failed_projects_.store(0);
  (void)Write(ctx, std::move(batch.Updates), announce);
  Result r;
  r.assets = batch.Assets;
  r.failed = failed_projects_.exchange(0);
  inflight_.store(0);
  return r;
}

service::errors::Status Flusher::Write(const context::Context& ctx, PendingUpdates updates, bool announce) {
  Announcer::Tick announcing(*announcer_, ctx);
  // A few projects at a time, each task taking the next project when it is
  // done: a large project's write does not hold up the small ones behind
  // it. The group's wait runs its tasks itself, so a tick never starves the
  // pool it waits on.
  std::vector<PendingUpdates::value_type*> projects;
  projects.reserve(updates.size());
  for (auto& p : updates) projects.push_back(&p);
  std::atomic<std::size_t> next{0};
  service::executor::TaskGroup group;
  for (std::size_t n = std::min(projects.size(), kProjectsAtOnce); n > 0; --n) {
    group.Go([&, actx = announcing.Context()] {
      for (std::size_t i; (i = next.fetch_add(1)) < projects.size();)
        flushProject(ctx, actx, projects[i]->first, std::move(projects[i]->second), announce);
    });
  }
  group.Wait();
  return {};
}

void Flusher::flushProject(const context::Context& ctx, const context::Context& announce_ctx,
                           const std::string& project, std::unordered_map<std::string, PendingAsset> assets,
                           bool announce) {
  // The assets that get the same fields are written together. Keyed by the
  // fields' JSON text, which is also what the asset's announcement carries.
  std::map<std::string, StatusGroup> by_fields;
  std::vector<std::pair<std::string, std::string>> announcements;  // asset, body
  if (announce) announcements.reserve(assets.size());
  for (auto& [id, asset] : assets) {
    json::Value item = asset.Item();
    auto body = json::Marshal(item);
    // Fields that cannot be encoded are still written, in a group of their
    // own ('\0' begins no JSON text).
    auto& g = by_fields[body ? *body : std::string(1, '\0') + id];
    if (g.IDs.empty()) g.Item = std::move(item);
    g.IDs.push_back(id);
    if (!announce) continue;
    if (!body) {
      logger::Errorf("序列化要发送的在线状态失败:%s", body.error());
      continue;
    }
    announcements.emplace_back(id, std::move(*body));
  }
  std::vector<StatusGroup> groups;
  groups.reserve(by_fields.size());
  for (auto& [key, g] : by_fields) groups.push_back(std::move(g));

  // The announcements go out beside the write instead of before it: the
  // project lasts as long as the longer of the two. The group's end of scope
  // waits for them (running them here if no worker took them).
  service::executor::TaskGroup announcing;
  if (!announcements.empty())
    announcing.Go([this, &announce_ctx, &project, list = std::move(announcements)] {
      announcer_->Announce(announce_ctx, project, list);
    });

  const std::size_t count = assets.size();
  auto written = sink_->Write(ctx, project, groups);
  if (written) {
    inflight_.fetch_sub(std::min(inflight_.load(), count));
    logger::Debugf("批量更新的项目资产(%s)在线状态成功 更新条数 %d", project, count);
    return;
  }
  const WriteShortfall& s = written.error();
  std::unordered_map<std::string, PendingAsset> keep;
  for (const auto& id : s.Unwritten)
    if (auto it = assets.find(id); it != assets.end()) keep.emplace(id, std::move(it->second));
  service::metrics::CountStoreError();
  failed_projects_.fetch_add(1);
  const std::size_t kept = keep.empty() ? 0 : pending_->PutBack(project, std::move(keep));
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

bool Flusher::FinalFlush(std::chrono::milliseconds limit, bool announce) {
  const auto deadline = Clock::now() + limit;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // A thread of its own: the limit must hold even when a store call does not
  // return, and the shared pool may be busy with the last messages.
  std::thread([self = shared_from_this(), deadline, announce, done] {
    self->drain(deadline, announce);
    done->set_value();
  }).detach();
  const bool in_time = finished.wait_until(deadline + 500ms) == std::future_status::ready;
  const std::size_t left = pending_->Count() + inflight_.load();
  if (in_time && left == 0) return true;
  logger::Errorf("退出前写入资产状态超过时限(%s)，未写入资产 %d 个", std::to_string(limit.count()) + "ms", left);
  return false;
}

}  // namespace app::bll
