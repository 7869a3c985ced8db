#include "app/bll/task.h"

#include <chrono>
#include <functional>
#include <mutex>

#include "app/config/config.h"
#include "app/entity/status.h"
#include "service/init/cache/node/node.h"
#include "service/init/mongodb/collection.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"

namespace app::bll {

namespace context = service::context;
namespace json = service::util::json;
namespace logger = service::logger;
namespace mongodb = service::init::mongodb;

namespace {
constexpr auto kMessageTimeout = std::chrono::seconds(60);
constexpr auto kTickTimeout = std::chrono::seconds(60);
}  // namespace

Status Task::ReceiveData() {
  std::weak_ptr<Task> self = weak_from_this();
  return Mq->Consume(
      context::Context::Background(), SharedSubscription(config::C.Cluster.Group, entity::DataSubscription()), 3,
      [self](const std::string& topic, const std::vector<std::string>& parts, const std::string& payload) {
        if (auto t = self.lock()) t->OnMessage(topic, parts, payload);
      });
}

void Task::OnMessage(const std::string& topic, const std::vector<std::string>& parts, const std::string& payload) {
  // The bus already runs each delivery as a task of its own on the shared
  // executor; handling it right here keeps one task per message instead of
  // queueing a second one.
  handler(topic, parts, payload);
}

void Task::handler(const std::string& topic, const std::vector<std::string>& topicSplit, const std::string& payload) {
  computeData(topic, topicSplit, payload);
}

void Task::computeData(const std::string& /*topic*/, const std::vector<std::string>& topicNameList,
                       const std::string& payload) {
  // Only the model id, whether there are fields, and the status word are
  // read: the head reading checks the whole text exactly as a full decode
  // would (same errors), without building the message's maps.
  entity::DataMessageHead msg;
  if (auto st = entity::DecodeDataMessageHead(payload, msg); !st) {
    service::metrics::CountMessage(service::metrics::Message::kRejected);
    logger::Errorf("接收的数据解序列化失败:%s", st.error());
    return;
  }
  if (topicNameList.size() < 3) {
    service::metrics::CountMessage(service::metrics::Message::kBadTopic);
    logger::Warnf("解析topic失败，topic长度小于3");
    return;
  }
  // The topic names the asset, whatever the message's own "nodeId" says.
  const std::string& projectName = topicNameList[topicNameList.size() - 2];
  const std::string& nodeID = topicNameList.back();

  if (msg.ModelID.empty()) {
    // The message's time limit bounds the look-up, its only server call.
    auto [ctx, cancel] = context::Context::Background().WithTimeout(kMessageTimeout).WithCancel();
    struct Cancel {
      std::function<void()>& f;
      ~Cancel() { f(); }
    } on_exit{cancel};
    std::shared_ptr<const json::Value> asset;
    service::metrics::CountModelLookup();
    auto st = service::init::cache::node::Get(ctx, *TaskModel->RedisDB, *TaskModel->DB, projectName, nodeID, asset);
    if (!st) {
      service::metrics::CountMessage(service::metrics::Message::kLookupFailed);
      logger::Errorf("查询资产(%s)缓存失败:%s", nodeID, st.error());
      return;
    }
    const json::Value* model = asset ? json::Find(*asset, "model") : nullptr;
    if (!model || !model->is_string() || model->get_ref<const std::string&>().empty()) {
      // The second placeholder names the project, so the asset can be found.
      service::metrics::CountMessage(service::metrics::Message::kNoModel);
      logger::Errorf("资产(%s)的model为空字符串:%s", nodeID, "project " + projectName);
      return;
    }
    // The model id only decides whether the message goes on.
  }

  if (!msg.HasFields) {
    service::metrics::CountMessage(service::metrics::Message::kNoFields);
    logger::Warnf("接收的数据中fields字段不存在");
    return;
  }
  if (!msg.DCStatus) {
    service::metrics::CountMessage(service::metrics::Message::kNoStatus);
    return;
  }
  logger::Debugf("判断电参状态资产运行状态,资产编号:%s,值:%+v", nodeID, *msg.DCStatus);

  json::Value item = json::Value::object();
  item[std::string(entity::kKeyStatus)] = std::string(entity::StatusFromDCStatus(*msg.DCStatus));
  Enqueue(entity::BatchUpdateCache{projectName, nodeID, std::move(item)});
  service::metrics::CountMessage(service::metrics::Message::kQueued);
}

void Task::Enqueue(entity::BatchUpdateCache update) {
  std::unique_lock lk(Lock);
  UpdateQueue.push_back(std::move(update));
  service::metrics::AddPending(1);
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
  service::metrics::FlushTick tick;
  std::vector<entity::BatchUpdateCache> tmpQueue;
  {
    std::unique_lock lk(Lock);
    if (UpdateQueue.empty()) return {};
    tmpQueue.swap(UpdateQueue);
  }
  tick.Batch(tmpQueue.size());
  auto [ctx, cancel] = context::Context::Background().WithTimeout(kTickTimeout).WithCancel();
  auto st = BatchUpdate(ctx, std::move(tmpQueue));
  cancel();
  return st;
}

MergedUpdates MergeUpdates(std::vector<entity::BatchUpdateCache> updateCacheList) {
  MergedUpdates merged;
  for (auto& e : updateCacheList) {
    auto& assets = merged[e.ProjectID];
    auto it = assets.find(e.NodeID);
    if (it == assets.end()) {
      std::string id = e.NodeID;
      assets.emplace(std::move(id), std::move(e));
      continue;
    }
    if (!it->second.Item.is_object()) it->second.Item = json::Value::object();
    if (e.Item.is_object())
      for (auto kv = e.Item.begin(); kv != e.Item.end(); ++kv) it->second.Item[kv.key()] = std::move(kv.value());
  }
  return merged;
}

Status Task::BatchUpdate(const context::Context& ctx, std::vector<entity::BatchUpdateCache> updateCacheList) {
  MergedUpdates merged = MergeUpdates(std::move(updateCacheList));

  for (auto& [project, assets] : merged) {
    std::vector<mongodb::UpdateOneModel> ops;
    ops.reserve(assets.size());
    for (auto& [id, entry] : assets) {
      mongodb::UpdateOneModel op;
      op.Filter = mongodb::Value(mongodb::OrderedDocument{{"_id", mongodb::Value(id)}});
      op.Update = mongodb::Value(mongodb::OrderedDocument{{"$set", mongodb::FromJSON(entry.Item)}});
      op.Upsert = false;
      ops.push_back(std::move(op));

      auto body = json::Marshal(entry.Item);
      if (!body) {
        logger::Errorf("序列化要发送的在线状态失败:%s", body.error());
        continue;
      }
      (void)Mq->Publish(ctx, entity::NodeTopic(entry.ProjectID, entry.NodeID), *body);
    }
    auto res = mongodb::BulkWrite(ctx, TaskModel->DB->Database(project).Collection("node"), ops);
    if (!res.Ok()) {
      service::metrics::CountStoreError();
      logger::Errorf("批量更新资产在线状态失败:%s", *res.Err);
      continue;
    }
    logger::Debugf("批量更新的项目资产(%s)在线状态成功 更新条数 %d", project, assets.size());
  }
  return {};
}

}  // namespace app::bll
