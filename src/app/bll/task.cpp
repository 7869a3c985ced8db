#include "app/bll/task.h"

#include <chrono>
#include <functional>
#include <mutex>

#include "app/entity/status.h"
#include "service/init/cache/node/node.h"
#include "service/init/mongodb/collection.h"
#include "service/logger/logger.h"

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
  return Mq->ConsumeInline(context::Context::Background(), entity::DataSubscription(), 3,
                           [self](const std::string& topic, const std::vector<std::string>& parts,
                                  const std::string& payload, const service::init::mq::Continue& next) {
                             if (auto t = self.lock()) t->OnMessage(topic, parts, payload, next);
                           });
}

void Task::OnMessage(const std::string& /*topic*/, const std::vector<std::string>& topicNameList,
                     const std::string& payload, const service::init::mq::Continue& next) {
  // Numbered before anything else, in the order the broker delivered it.
  const std::uint64_t seq = NextSeq();
  // Only the model id, whether there are fields, and the status word are
  // read: the head reading checks the whole text exactly as a full decode
  // would (same errors), without building the message's maps.
  entity::DataMessageHead msg;
  if (auto st = entity::DecodeDataMessageHead(payload, msg); !st) {
    logger::Errorf("接收的数据解序列化失败:%s", st.error());
    return;
  }
  if (topicNameList.size() < 3) {
    logger::Warnf("解析topic失败，topic长度小于3");
    return;
  }
  // The topic names the asset, whatever the message's own "nodeId" says.
  const std::string& projectName = topicNameList[topicNameList.size() - 2];
  const std::string& nodeID = topicNameList.back();
  if (!msg.ModelID.empty() || !next) {
    finishData(seq, projectName, nodeID, msg.ModelID.empty(), msg.HasFields, msg.DCStatus);
    return;
  }
  // The look-up may wait on Redis and the store: a task of its own, so that
  // later messages go on meanwhile.
  std::weak_ptr<Task> self = weak_from_this();
  next([self, seq, projectName, nodeID, hasFields = msg.HasFields, dcStatus = msg.DCStatus] {
    if (auto t = self.lock()) t->finishData(seq, projectName, nodeID, true, hasFields, dcStatus);
  });
}

void Task::handler(const std::string& topic, const std::vector<std::string>& topicSplit, const std::string& payload) {
  computeData(topic, topicSplit, payload);
}

void Task::computeData(const std::string& topic, const std::vector<std::string>& topicNameList,
                       const std::string& payload) {
  OnMessage(topic, topicNameList, payload, nullptr);
}

void Task::finishData(std::uint64_t seq, const std::string& projectName, const std::string& nodeID, bool lookup,
                      bool hasFields, std::optional<double> dcStatus) {
  if (lookup) {
    // The message's time limit bounds the look-up, its only server call.
    auto [ctx, cancel] = context::Context::Background().WithTimeout(kMessageTimeout).WithCancel();
    struct Cancel {
      std::function<void()>& f;
      ~Cancel() { f(); }
    } on_exit{cancel};
    std::shared_ptr<const json::Value> asset;
    auto st = service::init::cache::node::Get(ctx, *TaskModel->RedisDB, *TaskModel->DB, projectName, nodeID, asset);
    if (!st) {
      logger::Errorf("查询资产(%s)缓存失败:%s", nodeID, st.error());
      return;
    }
    const json::Value* model = asset ? json::Find(*asset, "model") : nullptr;
    if (!model || !model->is_string() || model->get_ref<const std::string&>().empty()) {
      // The second placeholder names the project, so the asset can be found.
      logger::Errorf("资产(%s)的model为空字符串:%s", nodeID, "project " + projectName);
      return;
    }
    // The model id only decides whether the message goes on.
  }

  if (!hasFields) {
    logger::Warnf("接收的数据中fields字段不存在");
    return;
  }
  if (!dcStatus) return;
  logger::Debugf("判断电参状态资产运行状态,资产编号:%s,值:%+v", nodeID, *dcStatus);

  json::Value item = json::Value::object();
  item[std::string(entity::kKeyStatus)] = std::string(entity::StatusFromDCStatus(*dcStatus));
  Enqueue(entity::BatchUpdateCache{projectName, nodeID, std::move(item)}, seq);
}

std::uint64_t Task::NextSeq() { return seq_.fetch_add(1, std::memory_order_relaxed) + 1; }

void Task::Enqueue(entity::BatchUpdateCache update) { Enqueue(std::move(update), NextSeq()); }

void Task::Enqueue(entity::BatchUpdateCache update, std::uint64_t seq) {
  std::string key;
  key.reserve(update.ProjectID.size() + 1 + update.NodeID.size());
  key.append(update.ProjectID).push_back('\0');
  key.append(update.NodeID);
  std::unique_lock lk(Lock);
  auto [it, added] = queuedSeq_.try_emplace(std::move(key), seq);
  if (!added) {
    // A later message of this asset was queued (or flushed) already.
    if (seq < it->second) return;
    it->second = seq;
  }
  UpdateQueue.push_back(std::move(update));
}

Task& Task::CheckFreshUpdateTask(std::string_view spec) {
  std::weak_ptr<Task> self = weak_from_this();
  // A registration error is not looked at: a malformed schedule only means
  // no flush, which the start-up sequence has no way to act on.
  (void)C->AddFunc(spec, [self] {
    if (auto t = self.lock()) (void)t->CheckFreshUpdate();
  });
  return *this;
}

Status Task::CheckFreshUpdate() {
  std::vector<entity::BatchUpdateCache> tmpQueue;
  {
    std::unique_lock lk(Lock);
    if (UpdateQueue.empty()) return {};
    tmpQueue.swap(UpdateQueue);
  }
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
      logger::Errorf("批量更新资产在线状态失败:%s", *res.Err);
      continue;
    }
    logger::Debugf("批量更新的项目资产(%s)在线状态成功 更新条数 %d", project, assets.size());
  }
  return {};
}

}  // namespace app::bll
