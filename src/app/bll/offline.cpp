// The five-minute online check of the status engine.
#include "app/bll/offline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/bll/announce.h"
#include "app/bll/latest.h"
#include "app/entity/project.h"
#include "app/entity/status.h"
#include "service/errors/response.h"
#include "service/executor/executor.h"
#include "service/init/cache/node/node.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/util/scope/scope.h"

namespace app::bll {

namespace context = service::context;
namespace errors = service::errors;
namespace executor = service::executor;
namespace json = service::util::json;
namespace logger = service::logger;
namespace mongodb = service::init::mongodb;
using service::errors::Status;

namespace {

constexpr auto kProjectListTimeout = std::chrono::seconds(30);
constexpr auto kProjectCheckTimeout = std::chrono::seconds(60);

// An asset timed out longer ago than this is stopped.
constexpr std::int64_t kStoppedAfterSeconds = 10800;
// The asset documents of a project are examined in batches of this many as
// they arrive from the store; the latest values of one batch travel to
// Redis in one pipelined exchange. A project's check holds at most two
// batches: one examined, the next being read.
constexpr std::size_t kCheckBatch = 2000;
// Projects examined at once by one run: each holds a pool thread while it
// waits on the store, Redis and the bus.
constexpr std::size_t kProjectsAtOnce = 2;

// The stage that reads the two keys the check needs ("_id" comes along).
const mongodb::Array& StatusProjection() {
  static const mongodb::Array pipeline{mongodb::Value(mongodb::OrderedDocument{
      {"$project", mongodb::Value(mongodb::OrderedDocument{{"model", int32_t{1}}, {"timeoutTime", int32_t{1}}})}})};
  return pipeline;
}

// The latest-value time (milliseconds) as whole seconds.
std::int64_t LatestSeconds(double millis) { return MillisOf(millis) / 1000; }

}  // namespace

// One project's check in one run: the check time, the project's context and
// the rules applied to each batch of its asset documents.
class ProjectCheck {
 public:
  ProjectCheck(OnlineCheck& task, const context::Context& ctx, const std::string& project, std::int64_t now)
      : task_(task), ctx_(ctx), project_(project), now_(now), key_(LatestValuesKey(project)) {}

  // Examines one batch of documents in their order: the status changes the
  // timeouts decide, then the latest values of the batch's assets of the
  // configured model.
  void Examine(const std::vector<model::NodeMongo>& batch) {
    task_.steps_.Assets.fetch_add(static_cast<std::int64_t>(batch.size()), std::memory_order_relaxed);
    std::vector<std::string> uidList = byTimeout(batch);
    std::vector<std::vector<std::string>> cmdList;
    auto replies = lookUp(uidList, cmdList);
    judge(uidList, cmdList, replies);
  }

 private:
  using Replies = service::errors::Result<std::vector<service::errors::Result<service::init::redisdb::Reply>>>;

  // Queues "停止" for the assets timed out long ago and "运行" for the
  // recently timed-out ones that the asset cache holds as stopped; returns
  // the other assets of model YJID, to be tested against their latest value.
  std::vector<std::string> byTimeout(const std::vector<model::NodeMongo>& batch) {
    std::vector<std::string> uidList;
    for (const auto& node : batch) {
      if (const auto* timeout = node.TimeoutTime.Get<mongodb::DateTime>()) {
        if (timeout->Millis / 1000 + kStoppedAfterSeconds < now_) {
          queue(node.ID, entity::kStatusStopped);
          continue;
        }
        auto cached = cachedStatus(node.ID);
        if (!cached) continue;
        if (*cached == entity::kStatusStopped) {
          queue(node.ID, entity::kStatusRunning);
          continue;
        }
      }
      if (!node.ID.empty() && node.Model == task_.deps_.YJID) uidList.push_back(node.ID);
    }
    return uidList;
  }

  // The asset's cached "status" (empty when it has none), or nullopt when
  // the asset cache cannot read it (logged).
  std::optional<std::string> cachedStatus(const std::string& id) {
    auto asset = service::init::cache::node::Get(ctx_, *task_.deps_.TaskModel->RedisDB, *task_.deps_.TaskModel->DB,
                                                 project_, id);
    if (!asset) {
      // One unreadable entry must not stop the check of the others: this
      // asset waits for the next run.
      logger::Errorf("资产缓存Map从Redis获取失败:%s", asset.error());
      return std::nullopt;
    }
    return std::string((*asset)->Status());
  }

  // One pipelined exchange with every look-up of `uidList`, in order; the
  // look-ups' words go to `cmdList`.
  Replies lookUp(const std::vector<std::string>& uidList, std::vector<std::vector<std::string>>& cmdList) {
    if (uidList.empty()) return Replies{};
    auto pipe = task_.deps_.TaskModel->RedisDB->Pipeline();
    cmdList.reserve(uidList.size());
    for (const auto& id : uidList) {
      std::string field = LatestValueField(id);
      pipe->HGet(key_, field);
      cmdList.push_back({"hget", key_, std::move(field)});
    }
    task_.steps_.Lookups.fetch_add(static_cast<std::int64_t>(cmdList.size()), std::memory_order_relaxed);
    // Each look-up carries its own outcome; a failure of the whole exchange
    // fails every one of them.
    return pipe->Exec(ctx_);
  }

  // Judges each asset of `uidList` by its reply: offline (published, then
  // queued "通讯中断") or online (published), or a logged failure.
  void judge(const std::vector<std::string>& uidList, const std::vector<std::vector<std::string>>& cmdList,
             const Replies& replies) {
    for (std::size_t n = 0; n < uidList.size() && n < cmdList.size(); ++n) {
      const std::string& id = uidList[n];
      const auto seconds = latestSeconds(id, cmdList[n], replies, n);
      if (!seconds) continue;
      if (StaleAt(*seconds, now_)) {
        publish(id, true);
        queue(id, entity::kStatusCommLost);
      } else {
        publish(id, false);
      }
    }
  }

  // The time of look-up `index` in whole seconds, or nullopt (logged) when
  // it failed, does not decode or holds no numeric "time".
  std::optional<std::int64_t> latestSeconds(const std::string& id, const std::vector<std::string>& words,
                                            const Replies& replies, std::size_t index) {
    std::optional<std::string> text;
    if (replies && index < replies->size() && (*replies)[index]) {
      if (auto t = (*replies)[index]->Text()) text = std::move(*t);
    }
    if (!text) {
      logger::Errorf("Redis批量查询中查询条件为%+v的查询结果出现错误", words);
      return std::nullopt;
    }
    auto time = LatestValueTime(*text);
    if (!time) {
      logger::Errorf("Redis批量查询中查询条件为%+v的查询结果解序列化失败:%s", words, time.error());
      return std::nullopt;
    }
    if (!*time) {
      logger::Warnf("Redis批量查询中查询条件为%s的查询结果没有时间字段或数值类型不为float64", words);
      return std::nullopt;
    }
    // The value read gives the asset its deadline (when deadlines are kept).
    if (auto& deadlines = task_.deps_.Deadlines) deadlines->Observed(project_, id, **time);
    return LatestSeconds(**time);
  }

  // The online or offline data message of asset `id`; a failed one is
  // logged (at most once a minute per kind).
  void publish(const std::string& id, bool offline) {
    const std::string body = OnlineDataMessage(task_.deps_.YJID, id, offline);
    if (body.empty()) return;
    auto sent = task_.deps_.Mq->Publish(ctx_, entity::DataTopic(project_, id), body);
    if (sent) {
      task_.steps_.Published.fetch_add(1, std::memory_order_relaxed);
    } else if (offline) {
      service::metrics::CountPublishFailure(service::metrics::Publish::kOffline);
      offlinePublishFailed.Errorf("发送资产离线数据失败:%s", sent.error());
    } else {
      service::metrics::CountPublishFailure(service::metrics::Publish::kOnline);
      onlinePublishFailed.Errorf("发送资产在线数据失败:%s", sent.error());
    }
  }

  // Appends {"status": status} for asset `id` to the pending updates.
  void queue(const std::string& id, std::string_view status) {
    task_.deps_.Pending->EnqueueStatus(project_, id, status, task_.deps_.Pending->NextSeq());
    task_.steps_.Queued.fetch_add(1, std::memory_order_relaxed);
  }

  OnlineCheck& task_;
  const context::Context& ctx_;
  const std::string& project_;
  const std::int64_t now_;
  const std::string key_;  // the project's latest-values hash
};

namespace {

// Examines a project's batches in their order on a task of its own, so that
// the next batch is read from the store meanwhile: one batch is examined
// while the next one is being read, never more.
class BatchHandOver {
 public:
  explicit BatchHandOver(ProjectCheck& check) : check_(check) {}
  ~BatchHandOver() { Finish(); }
  BatchHandOver(const BatchHandOver&) = delete;
  BatchHandOver& operator=(const BatchHandOver&) = delete;

  // Waits for the batch handed over before, then hands `batch` over.
  void Hand(std::vector<model::NodeMongo> batch) {
    Finish();
    examining_.emplace();
    examining_->Go([this, b = std::move(batch)] { check_.Examine(b); });
  }
  // Waits until the batch handed over last is examined.
  void Finish() {
    if (!examining_) return;
    examining_->Wait();  // runs it here when no worker has started it yet
    examining_.reset();
  }

 private:
  ProjectCheck& check_;
  std::optional<executor::TaskGroup> examining_;
};

}  // namespace

void OnlineCheckSteps::Reset() {
  for (auto* v : {&Assets, &Lookups, &Published, &Queued}) v->store(0, std::memory_order_relaxed);
}

Status OnlineCheck::Run() {
  service::api::Headers headers;
  auto ctx = context::Context::Background().WithTimeout(kProjectListTimeout);
  auto got = deps_.APIClient->FindProjectQuery(ctx, headers, kProjectListTimeout, json::Value::object());

  std::vector<entity::Project> projects;
  std::optional<service::errors::Error> err;
  if (got) {
    // An answer that is no project list fails like one that is no JSON at
    // all: as the exchange that failed upstream.
    if (auto decoded = json::Decode<std::vector<entity::Project>>(*got)) {
      projects = std::move(*decoded);
    } else {
      err = UpstreamFailure(decoded.error());
    }
  } else {
    err = got.error();
  }
  if (err) {
    if (errors::IsUpstreamFailed(*err)) {
      logger::Infof("查询项目状态 [%d] 错误: %s, 进入默认项目", service::api::StatusCodeOf(*err), *err);
      projects.push_back(entity::ProjectWithID(entity::kDefaultProjectID));
    } else if (errors::IsNotFound(*err)) {
      projects = {entity::ProjectWithID(entity::kDefaultProjectID)};
    } else {
      return errors::Fail(*err);
    }
  }
  if (projects.empty()) projects.push_back(entity::ProjectWithID(entity::kDefaultProjectID));

  steps_.Reset();
  checkProjects(projects);
  return {};
}

void OnlineCheck::checkProjects(const std::vector<entity::Project>& projects) {
  // A few checks at a time, each taking the next project when it is done:
  // the run holds only their batches, and leaves the rest of the pool to
  // other jobs and the messages. The group's wait runs its tasks itself, so
  // a run never starves the pool it waits on.
  std::atomic<std::size_t> next{0};
  executor::TaskGroup group;
  for (std::size_t n = std::min(projects.size(), kProjectsAtOnce); n > 0; --n) {
    group.Go([this, &projects, &next] {
      for (std::size_t i; (i = next.fetch_add(1)) < projects.size();) CheckProject(projects[i].ID);
    });
  }
  group.Wait();
}

void OnlineCheck::CheckProject(const std::string& projectName) {
  auto [ctx, cancel] = deps_.BusCtx.WithTimeout(kProjectCheckTimeout).WithCancel();
  service::util::scope::Exit on_exit(cancel);

  const std::int64_t now = std::chrono::floor<std::chrono::seconds>(deps_.Now().time_since_epoch()).count();

  // The documents are examined batch by batch as they arrive. A read that
  // fails ends the project's check silently: the batches already examined
  // keep their outcome, the rest waits for the next run.
  ProjectCheck check(*this, ctx, projectName, now);
  BatchHandOver handOver(check);
  (void)deps_.TaskModel->EachPipelineNode(ctx, projectName, StatusProjection(), kCheckBatch,
                                          [&](std::vector<model::NodeMongo>& batch) -> Status {
                                            handOver.Hand(std::move(batch));
                                            return {};
                                          });
  handOver.Finish();
}

}  // namespace app::bll
