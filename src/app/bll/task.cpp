#include "app/bll/task.h"

#include <chrono>
#include <functional>
#include <mutex>

#include "app/bll/announce.h"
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
}  // namespace

Status Task::ReceiveData() {
  std::weak_ptr<Task> self = weak_from_this();
  return Mq->Consume(
      BusCtx, SharedSubscription(config::C.Cluster.Group, entity::DataSubscription()), 3,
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

}  // namespace app::bll
