// The five-minute online check of the status engine.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/bll/announce.h"
#include "app/bll/task.h"
#include "app/entity/project.h"
#include "app/entity/status.h"
#include "service/errors/response.h"
#include "service/executor/executor.h"
#include "service/init/cache/node/node.h"
#include "service/logger/logger.h"
#include "service/util/formatx/formatx.h"

namespace app::bll {

namespace context = service::context;
namespace errors = service::errors;
namespace executor = service::executor;
namespace json = service::util::json;
namespace logger = service::logger;
namespace mongodb = service::init::mongodb;

namespace {

constexpr auto kProjectListTimeout = std::chrono::seconds(30);
constexpr auto kProjectCheckTimeout = std::chrono::seconds(60);

// An asset timed out longer ago than this is stopped.
constexpr std::int64_t kStoppedAfterSeconds = 10800;
// A latest value older than this means the asset has lost communication.
constexpr std::int64_t kOfflineAfterSeconds = 360;

// The measurement keys looked up in the latest-values hash for each asset.
const std::vector<std::string_view> kLatestKeys = {entity::kKeyDCStatus};

json::Value StatusItem(std::string_view status) {
  json::Value item = json::Value::object();
  item[std::string(entity::kKeyStatus)] = std::string(status);
  return item;
}

// The latest-value time (milliseconds) as whole seconds. The milliseconds
// are truncated toward zero to 64 bits first; a value that is not finite or
// does not fit counts as the oldest possible time.
std::int64_t LatestSeconds(double millis) {
  std::int64_t ms = std::numeric_limits<std::int64_t>::min();
  if (std::isfinite(millis) && millis >= -9223372036854775808.0 && millis < 9223372036854775808.0)
    ms = static_cast<std::int64_t>(millis);
  return ms / 1000;
}

}  // namespace

Task& Task::CheckOfflineTask(std::string_view spec) {
  std::weak_ptr<Task> self = weak_from_this();
  // As with the flush, a registration error is not looked at.
  (void)C->AddFunc(spec, Jobs.Once("online_check", spec, [self] {
    auto t = self.lock();
    if (!t) return;
    if (auto st = t->checkOfflineTask(); !st) logger::Errorf("定时判断资产在线状态失败:%s", st.error());
  }));
  return *this;
}

Status Task::checkOfflineTask() {
  service::api::Headers headers;
  json::Value result = json::Value::array();
  auto ctx = context::Context::Background().WithTimeout(kProjectListTimeout);
  auto got = APIClient->FindProjectQuery(ctx, headers, kProjectListTimeout, json::Value::object(), result);

  std::vector<entity::Project> projects;
  if (!got.Err) {
    // An answer that is no project list fails like one that is no JSON at
    // all: as the exchange, with status 500.
    if (auto st = json::DecodeInto(result, projects, json::Place{}); !st) {
      got.StatusCode = 500;
      got.Err = st.error();
      projects.clear();
    }
  }
  if (got.Err) {
    if (got.StatusCode == 500) {
      logger::Infof("查询项目状态 [%d] 错误: %s, 进入默认项目", got.StatusCode, *got.Err);
      projects.push_back(entity::ProjectWithID(entity::kDefaultProjectID));
    } else if (got.Err->Text() == errors::ErrNotFound.Text()) {
      projects = {entity::ProjectWithID(entity::kDefaultProjectID)};
    } else {
      return errors::Fail(*got.Err);
    }
  }
  if (projects.empty()) projects.push_back(entity::ProjectWithID(entity::kDefaultProjectID));

  // The group's wait runs queued tasks itself, so a run never starves the
  // pool it waits on.
  executor::TaskGroup group;
  for (const auto& p : projects) group.Go([this, id = p.ID] { checkProjectOffline(id); });
  group.Wait();
  return {};
}

void Task::checkProjectOffline(const std::string& projectName) {
  auto [ctx, cancel] = BusCtx.WithTimeout(kProjectCheckTimeout).WithCancel();
  struct Cancel {
    std::function<void()>& f;
    ~Cancel() { f(); }
  } on_exit{cancel};

  const std::int64_t now = std::chrono::floor<std::chrono::seconds>(Now().time_since_epoch()).count();

  // Only the two keys the check reads ("_id" comes along).
  const mongodb::Array pipeline{mongodb::Value(mongodb::OrderedDocument{
      {"$project", mongodb::Value(mongodb::OrderedDocument{{"model", int32_t{1}}, {"timeoutTime", int32_t{1}}})}})};
  auto nodes = TaskModel->FindPipelineNode(ctx, projectName, pipeline);
  if (!nodes) return;  // the project is examined again in the next run

  const std::string& yjid = YJID;
  std::vector<std::string> uidList;
  for (const auto& node : nodes->List) {
    if (const auto* timeout = node.TimeoutTime.Get<mongodb::DateTime>()) {
      if (timeout->Millis / 1000 + kStoppedAfterSeconds < now) {
        Enqueue(entity::BatchUpdateCache{projectName, node.ID, StatusItem(entity::kStatusStopped)});
        continue;
      }
      std::shared_ptr<const json::Value> asset;
      auto st = service::init::cache::node::Get(ctx, *TaskModel->RedisDB, *TaskModel->DB, projectName, node.ID, asset);
      if (!st) {
        // One unreadable entry must not stop the check of the others: this
        // asset waits for the next run.
        logger::Errorf("资产缓存Map从Redis获取失败:%s", st.error());
        continue;
      }
      if (asset && asset->is_object()) {
        auto status = asset->find(entity::kKeyStatus);
        if (status != asset->end() && status->is_string() &&
            status->get_ref<const std::string&>() == entity::kStatusStopped) {
          Enqueue(entity::BatchUpdateCache{projectName, node.ID, StatusItem(entity::kStatusRunning)});
          continue;
        }
      }
    }
    if (!node.ID.empty() && node.Model == yjid) uidList.push_back(node.ID);
  }

  // All look-ups of the project in one exchange.
  const std::string key = service::util::formatx::Sprintf("%s/data", projectName);
  auto pipe = TaskModel->RedisDB->Pipeline();
  std::vector<std::vector<std::string>> cmdList;
  for (const auto& id : uidList) {
    for (auto measurement : kLatestKeys) {
      std::string field = id + "|" + std::string(measurement);
      pipe->HGet(key, field);
      cmdList.push_back({"hget", key, std::move(field)});
    }
  }
  if (cmdList.empty()) return;
  // Each look-up carries its own outcome; a failure of the whole exchange
  // fails every one of them.
  auto replies = pipe->Exec(ctx);

  const json::Value offlineFields{{std::string(entity::kKeyOfflineFlag), 1}, {std::string(entity::kKeyQTStatus), 2}};
  const json::Value onlineFields{{std::string(entity::kKeyOfflineFlag), 0}, {std::string(entity::kKeyQTStatus), 1}};
  auto publish = [&](const std::string& id, bool offline) {
    entity::DataMessage msg;
    msg.ModelID = yjid;
    msg.NodeID = id;
    msg.Uid = id;
    msg.Fields = offline ? offlineFields : onlineFields;
    auto body = json::Marshal(msg);
    if (!body) return;
    if (auto sent = Mq->Publish(ctx, entity::DataTopic(projectName, id), *body); !sent) {
      if (offline)
        offlinePublishFailed.Errorf("发送资产离线数据失败:%s", sent.error());
      else
        onlinePublishFailed.Errorf("发送资产在线数据失败:%s", sent.error());
    }
  };

  std::size_t resultIndex = 0;
  for (const auto& id : uidList) {
    for (std::size_t k = 0; k < kLatestKeys.size() && resultIndex < cmdList.size(); ++k, ++resultIndex) {
      const auto& words = cmdList[resultIndex];
      std::optional<std::string> text;
      if (replies && resultIndex < replies->size() && (*replies)[resultIndex]) {
        if (auto t = (*replies)[resultIndex]->Text()) text = std::move(*t);
      }
      if (!text) {
        logger::Errorf("Redis批量查询中查询条件为%+v的查询结果出现错误", words);
        continue;
      }
      // Decoded as a map: an object, or null for none.
      json::Value latest;
      auto parsed = json::Parse(*text);
      auto st = parsed ? json::decode::Map(*parsed, latest, json::Place{}) : Status(errors::Fail(parsed.error()));
      if (!st) {
        logger::Errorf("Redis批量查询中查询条件为%+v的查询结果解序列化失败:%s", words, st.error());
        continue;
      }
      const json::Value* time = nullptr;
      if (latest.is_object()) {
        auto it = latest.find(entity::kKeyTime);
        if (it != latest.end() && it->is_number()) time = &*it;
      }
      if (!time) {
        logger::Warnf("Redis批量查询中查询条件为%s的查询结果没有时间字段或数值类型不为float64", words);
        continue;
      }
      if (deadlines_) deadlines_->Observed(projectName, id, time->get<double>());
      if (LatestSeconds(time->get<double>()) + kOfflineAfterSeconds < now) {
        publish(id, true);
        Enqueue(entity::BatchUpdateCache{projectName, id, StatusItem(entity::kStatusCommLost)});
      } else {
        publish(id, false);
      }
    }
  }
}

}  // namespace app::bll
