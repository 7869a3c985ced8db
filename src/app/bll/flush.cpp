// The pending updates of the status engine and their flush: merging at
// enqueue, the one-second tick, and the last flush at a stop or a lost broker
// connection.
#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "app/bll/announce.h"
#include "app/bll/task.h"
#include "app/entity/status.h"
#include "service/executor/executor.h"
#include "service/init/mongodb/collection.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"

namespace app::bll {

namespace context = service::context;
namespace json = service::util::json;
namespace logger = service::logger;
namespace mongodb = service::init::mongodb;
namespace mq = service::init::mq;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kTickTimeout = 60s;
// The numbers handed to ticks are kept for one to two of these: longer than
// any message waits for its look-up (60-second limit).
constexpr auto kHandedGeneration = 60s;
// The last flush ends once nothing has been pending for this long.
constexpr auto kQuiet = 250ms;
// Pauses of the last flush between rounds: after a round that wrote, and
// after one whose write failed.
constexpr auto kRoundPause = 50ms;
constexpr auto kRetryPause = 500ms;
constexpr auto kUnsubscribeTimeout = 2s;
// Projects a tick writes side by side.
constexpr std::size_t kFlushProjectsAtOnce = 2;

std::string HandedKey(std::string_view project, std::string_view asset, std::string_view key) {
  std::string k;
  k.reserve(project.size() + asset.size() + key.size() + 2);
  k.append(project).push_back('\0');
  k.append(asset).push_back('\0');
  k.append(key);
  return k;
}

// Why a project id cannot name a database (MongoDB's rules), or "".
std::string DatabaseNameError(std::string_view name) {
  if (name.empty()) return "empty database name";
  if (name.size() >= 64) return "database name longer than 63 bytes: " + std::string(name);
  if (name.find_first_of(std::string_view("/\\. \"$\0", 7)) != std::string_view::npos)
    return "database name with a character from /\\. \"$ or NUL: " + std::string(name);
  return "";
}

// A status tick mostly sets texts the documents already hold: an asset that
// reports every second keeps its state for hours. For a single text field
// the grouped write names only the documents that differ
// ({"status": {"$ne": text}}), so the store looks them up without writing
// them; a document without the field differs too and gets it. Other fields
// are written as given.
std::optional<mongodb::Value> UnlessHeld(const json::Value& item) {
  if (item.size() != 1) return std::nullopt;
  const auto field = item.begin();
  if (!field.value().is_string() || field.key().empty() || field.key().front() == '$') return std::nullopt;
  return mongodb::Value(mongodb::OrderedDocument{
      {field.key(), mongodb::Value(mongodb::OrderedDocument{{"$ne", field.value().get<std::string>()}})}});
}

// Runs the last flush when the broker connection is lost; the transport ends
// the process right after.
class LostFlush : public mq::Callback {
 public:
  explicit LostFlush(std::weak_ptr<Task> task) : task_(std::move(task)) {}
  service::errors::Status Connect(mq::MQ&) override { return {}; }
  service::errors::Status Lost(mq::MQ&) override {
    // The bus is gone: write what is pending, announce nothing.
    if (auto t = task_.lock()) {
      t->BusLost();
      (void)t->FinalFlush(kFinalFlushLimit, false);
    }
    return {};
  }

 private:
  std::weak_ptr<Task> task_;
};

}  // namespace

json::Value PendingAsset::Item() const {
  json::Value item = json::Value::object();
  for (const auto& [k, f] : Fields) item[k] = f.Value;
  return item;
}

void MergeFields(PendingAsset& into, PendingAsset from) {
  for (auto& [k, f] : from.Fields) {
    auto it = into.Fields.find(k);
    if (it == into.Fields.end()) {
      into.Fields.emplace(k, std::move(f));
    } else if (f.Seq > it->second.Seq) {
      it->second = std::move(f);
    }
  }
}

std::uint64_t Task::NextSeq() { return seq_.fetch_add(1, std::memory_order_relaxed) + 1; }

void Task::Enqueue(entity::BatchUpdateCache update) {
  const std::uint64_t seq = NextSeq();
  Enqueue(std::move(update), seq);
}

std::uint64_t Task::handedSeq(const std::string& key) const {
  if (auto it = handed_.find(key); it != handed_.end()) return it->second;
  if (auto it = handed_older_.find(key); it != handed_older_.end()) return it->second;
  return 0;
}

void Task::Enqueue(entity::BatchUpdateCache update, std::uint64_t seq) {
  if (!update.Item.is_object() || update.Item.empty()) return;
  std::unique_lock lk(Lock);
  PendingAsset* asset = pendingAsset(update.ProjectID, update.NodeID);

  for (auto kv = update.Item.begin(); kv != update.Item.end(); ++kv) {
    if (asset) {
      if (auto f = asset->Fields.find(kv.key()); f != asset->Fields.end()) {
        // Pending values are always newer than what was handed to a tick.
        if (seq > f->second.Seq) f->second = PendingField{std::move(kv.value()), seq};
        continue;
      }
    }
    // Not pending: a later update of this key may already be on its way.
    if (seq <= handedSeq(HandedKey(update.ProjectID, update.NodeID, kv.key()))) continue;
    if (!asset) {
      if (pending_assets_ >= MaxPendingAssets) {
        ++refused_;
        return;
      }
      asset = &pending_[update.ProjectID][update.NodeID];
      ++pending_assets_;
      service::metrics::AddPending(1);
    }
    asset->Fields.emplace(kv.key(), PendingField{std::move(kv.value()), seq});
  }
}

void Task::EnqueueStatus(const std::string& projectID, const std::string& nodeID, std::string_view status,
                         std::uint64_t seq) {
  {
    std::unique_lock lk(Lock);
    if (PendingAsset* asset = pendingAsset(projectID, nodeID)) {
      if (auto f = asset->Fields.find(entity::kKeyStatus); f != asset->Fields.end()) {
        // The asset's status is pending: a pending value is always newer
        // than what was handed to a tick, so only the number decides.
        if (seq > f->second.Seq) {
          if (!f->second.Value.is_string()) {
            f->second.Value = std::string(status);
          } else if (auto& text = f->second.Value.get_ref<std::string&>(); text != status) {
            text.assign(status);  // mostly the same status comes again: then nothing is copied
          }
          f->second.Seq = seq;
        }
        return;
      }
    }
  }
  json::Value item = json::Value::object();
  item[std::string(entity::kKeyStatus)] = std::string(status);
  Enqueue(entity::BatchUpdateCache{projectID, nodeID, std::move(item)}, seq);
}

PendingAsset* Task::pendingAsset(const std::string& project, const std::string& asset) {
  auto p = pending_.find(project);
  if (p == pending_.end()) return nullptr;
  auto a = p->second.find(asset);
  return a == p->second.end() ? nullptr : &a->second;
}

PendingUpdates Task::Pending() {
  std::shared_lock lk(Lock);
  return pending_;
}

PendingUpdates Task::TakePending() {
  PendingUpdates out;
  std::unique_lock lk(Lock);
  out.swap(pending_);
  service::metrics::AddPending(-static_cast<std::int64_t>(std::exchange(pending_assets_, 0)));
  return out;
}

std::size_t Task::PendingCount() {
  std::shared_lock lk(Lock);
  return pending_assets_;
}

Task& Task::CheckFreshUpdateTask(std::string_view spec) {
  std::weak_ptr<Task> self = weak_from_this();
  // A registration error is not looked at: a malformed schedule only means
  // no flush, which the start-up sequence has no way to act on.
  (void)C->AddFunc(spec, Jobs.Local("flush", [self] {
    if (auto t = self.lock()) (void)t->CheckFreshUpdate();
  }));
  return *this;
}

Status Task::CheckFreshUpdate() {
  if (stopped_.load()) return {};
  std::lock_guard fl(flush_mu_);
  if (stopped_.load()) return {};
  service::metrics::FlushTick tick;
  auto [ctx, cancel] = BusCtx.WithTimeout(kTickTimeout).WithCancel();
  (void)flushOnce(ctx, true, &tick);
  cancel();
  return {};
}

Task::FlushResult Task::flushOnce(const context::Context& ctx, bool announce, service::metrics::FlushTick* tick) {
  PendingUpdates batch;
  std::size_t assets = 0;
  std::uint64_t refused = 0;
  std::unordered_map<std::string, std::uint64_t> expired;
  {
    std::unique_lock lk(Lock);
    refused = std::exchange(refused_, 0);
    if (pending_assets_ > 0) {
      batch.swap(pending_);
      assets = std::exchange(pending_assets_, 0);
      // The taken assets leave the pending gauge (a tick also times itself).
      if (tick)
        tick->Batch(assets);
      else
        service::metrics::AddPending(-static_cast<std::int64_t>(assets));
      // Remember what goes out, so that an update that arrives late with a
      // lower number does not overwrite it in a later tick.
      if (Clock::now() - handed_rotated_ >= kHandedGeneration) {
        expired = std::exchange(handed_older_, std::move(handed_));
        handed_.clear();
        handed_rotated_ = Clock::now();
      }
      for (const auto& [project, list] : batch)
        for (const auto& [id, asset] : list)
          for (const auto& [key, field] : asset.Fields) {
            auto& s = handed_[HandedKey(project, id, key)];
            if (field.Seq > s) s = field.Seq;
          }
      inflight_.store(assets);
    }
  }
  expired.clear();  // freed outside the lock
  if (refused > 0) logger::Errorf("待写入的资产状态已达上限(%d个资产)，丢弃更新 %d 条", MaxPendingAssets, refused);
  if (assets == 0) return {};

  FlushResult r;
  r.assets = assets;
  failed_projects_.store(0);
  (void)BatchUpdate(ctx, std::move(batch), announce);
  r.failed = failed_projects_.exchange(0);
  inflight_.store(0);
  return r;
}

std::size_t Task::putBack(const std::string& project, std::unordered_map<std::string, PendingAsset> assets) {
  std::size_t kept = 0;
  std::unique_lock lk(Lock);
  for (auto& [id, asset] : assets) {
    auto& list = pending_[project];
    auto it = list.find(id);
    if (it != list.end()) {
      MergeFields(it->second, std::move(asset));
      ++kept;
      continue;
    }
    if (pending_assets_ >= MaxPendingAssets) {
      ++refused_;
      continue;
    }
    list.emplace(id, std::move(asset));
    ++pending_assets_;
    service::metrics::AddPending(1);
    ++kept;
  }
  if (auto p = pending_.find(project); p != pending_.end() && p->second.empty()) pending_.erase(p);
  return kept;
}

Status Task::BatchUpdate(const context::Context& ctx, PendingUpdates updates, bool announce) {
  // Announcements stop when the bus is lost (BusLost cancels their context).
  auto [announce_ctx, announce_cancel] = ctx.WithCancel();
  struct CancelSlot {
    Task& t;
    CancelSlot(Task& task, std::function<void()> cancel) : t(task) {
      std::lock_guard lk(t.announce_mu_);
      t.announce_cancel_ = std::move(cancel);
      if (t.bus_lost_.load()) t.announce_cancel_();
    }
    ~CancelSlot() {
      std::lock_guard lk(t.announce_mu_);
      t.announce_cancel_ = nullptr;
    }
  } slot(*this, announce_cancel);

  // A few projects at a time, each task taking the next project when it is
  // done: a large project's write does not hold up the small ones behind
  // it. The group's wait runs its tasks itself, so a tick never starves the
  // pool it waits on.
  std::vector<std::pair<const std::string, std::unordered_map<std::string, PendingAsset>>*> projects;
  projects.reserve(updates.size());
  for (auto& p : updates) projects.push_back(&p);
  std::atomic<std::size_t> next{0};
  {
    service::executor::TaskGroup group;  // destroyed (waited for) before `slot`
    for (std::size_t n = std::min(projects.size(), kFlushProjectsAtOnce); n > 0; --n) {
      group.Go([&, actx = announce_ctx] {
        for (std::size_t i; (i = next.fetch_add(1)) < projects.size();)
          flushProject(ctx, actx, projects[i]->first, std::move(projects[i]->second), announce);
      });
    }
  }
  return {};
}

void Task::flushProject(const context::Context& ctx, const context::Context& announce_ctx, const std::string& project,
                        std::unordered_map<std::string, PendingAsset> assets, bool announce) {
  // The assets that get the same fields are written together: a status
  // tick holds at most one group per status text. Keyed by the fields'
  // JSON text, which is also what the asset's announcement carries.
  struct Group {
    json::Value item;
    std::vector<std::string> ids;
  };
  std::map<std::string, Group> groups;
  std::vector<std::pair<std::string, std::string>> announcements;  // asset, body
  if (announce) announcements.reserve(assets.size());
  for (auto& [id, asset] : assets) {
    json::Value item = asset.Item();
    auto body = json::Marshal(item);
    // Fields that cannot be encoded are still written, in a group of
    // their own ('\0' begins no JSON text).
    auto& g = groups[body ? *body : std::string(1, '\0') + id];
    if (g.ids.empty()) g.item = std::move(item);
    g.ids.push_back(id);
    if (!announce) continue;
    if (!body) {
      logger::Errorf("序列化要发送的在线状态失败:%s", body.error());
      continue;
    }
    announcements.emplace_back(id, std::move(*body));
  }
  // Every publication waits for the bus client to take it, so the
  // project's announcements go out beside its writes instead of before
  // them: the project lasts as long as the longer of the two. The group's
  // end of scope waits for them (running them here if no worker took them).
  service::executor::TaskGroup announcing;
  if (!announcements.empty()) {
    announcing.Go([this, actx = announce_ctx, &project, list = std::move(announcements)] {
      for (const auto& [id, body] : list) {
        if (actx.Err()) break;  // the bus is lost, or the tick is out of time
        if (auto sent = Mq->Publish(actx, entity::NodeTopic(project, id), body); !sent)
          statusPublishFailed.Errorf("发送资产在线状态失败:%s", sent.error());
      }
    });
  }

  const std::size_t count = assets.size();
  if (auto why = DatabaseNameError(project); !why.empty()) {
    // No store takes it, now or later: nothing to keep.
    inflight_.fetch_sub(std::min(inflight_.load(), count));
    logger::Errorf("批量更新资产在线状态失败:%s 保留条数 %d", why, 0);
    return;
  }
  auto col = TaskModel->DB->Database(project).Collection("node");
  const std::size_t most = std::max<std::size_t>(1, TaskModel->DB->MaxIDsPerUpdate());
  std::optional<service::errors::Error> failure;  // the project's first failure
  std::string dropped;                            // assets the store refused
  bool away = false;                              // the store is unreachable or the tick out of time: the rest is kept
  for (auto& [key, g] : groups) {
    if (away) break;
    const mongodb::Value update(mongodb::OrderedDocument{{"$set", mongodb::FromJSON(g.item)}});
    const std::optional<mongodb::Value> unless = UnlessHeld(g.item);
    const std::span<const std::string> ids(g.ids);
    std::size_t at = 0;
    while (at < ids.size() && !away) {
      auto res = mongodb::UpdateManyByIDs(ctx, col, ids.subspan(at), update, unless ? &*unless : nullptr);
      // What the completed commands wrote is done, also when a later one
      // fails: a tick cut short by its time limit keeps only the rest.
      for (std::size_t i = at; i < at + res.Written; ++i) assets.erase(ids[i]);
      at += res.Written;
      if (res.Ok()) break;
      if (!failure) failure = *res.Err;
      if (!res.Failed) {
        // A transport or time-limit failure leaves unknown what the failed
        // command applied; $set is idempotent, so its ids are kept and
        // written again.
        away = true;
        break;
      }
      // The store refused the command on its merits, perhaps for one of
      // its documents: its ids are written one by one, the refused ones
      // are dropped and named (they would be refused on every tick), the
      // others land now and the group's later ids go on grouped.
      const std::size_t end = std::min(ids.size(), at + most);
      for (; at < end; ++at) {
        mongodb::UpdateOneModel op;
        op.Filter = mongodb::Value(mongodb::OrderedDocument{{"_id", mongodb::Value(ids[at])}});
        op.Update = update;
        op.Upsert = false;
        auto one = mongodb::BulkWrite(ctx, col, {op});
        if (!one.Ok() && !one.Failed) {
          away = true;  // the store is away: keep the rest
          break;
        }
        if (!one.Ok()) dropped += (dropped.empty() ? "" : ",") + ids[at];
        assets.erase(ids[at]);
      }
    }
  }
  if (!failure) {
    inflight_.fetch_sub(std::min(inflight_.load(), count));
    logger::Debugf("批量更新的项目资产(%s)在线状态成功 更新条数 %d", project, count);
    return;
  }
  service::metrics::CountStoreError();
  failed_projects_.fetch_add(1);
  const std::size_t kept = putBack(project, std::move(assets));
  inflight_.fetch_sub(std::min(inflight_.load(), count));
  if (dropped.empty())
    logger::Errorf("批量更新资产在线状态失败:%s 保留条数 %d", *failure, kept);
  else
    logger::Errorf("批量更新资产在线状态失败:%s 保留条数 %d 放弃资产(%s)", *failure, kept, dropped);
}

bool Task::Stop(std::chrono::milliseconds limit) {
  stopped_.store(true);
  // Messages the broker sent before its answer are already handed to the
  // intake; those still being handled land in the last flush.
  if (Mq) (void)Mq->UnSubscription(BusCtx.WithTimeout(kUnsubscribeTimeout), entity::DataSubscription());
  return FinalFlush(limit, true);
}

void Task::BusLost() {
  bus_lost_.store(true);
  std::lock_guard lk(announce_mu_);
  if (announce_cancel_) announce_cancel_();
}

void Task::FlushOnBusLost() {
  if (Mq) Mq->Callback(std::make_shared<LostFlush>(weak_from_this()));
}

void Task::drain(Clock::time_point deadline, bool announce) {
  std::unique_lock fl(flush_mu_, std::defer_lock);
  if (!fl.try_lock_until(deadline)) return;  // a tick held on past the limit
  auto ctx = BusCtx.WithDeadline(deadline);
  bool quiet = false;  // nothing pending and nothing flushed since quiet_since
  Clock::time_point quiet_since = Clock::now();
  while (Clock::now() < deadline) {
    FlushResult r = flushOnce(ctx, announce);
    const bool idle = PendingCount() == 0 && service::executor::Shared().pending() == 0;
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

bool Task::FinalFlush(std::chrono::milliseconds limit, bool announce) {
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
  const std::size_t left = PendingCount() + inflight_.load();
  if (in_time && left == 0) return true;
  logger::Errorf("退出前写入资产状态超过时限(%s)，未写入资产 %d 个", std::to_string(limit.count()) + "ms", left);
  return false;
}

}  // namespace app::bll
