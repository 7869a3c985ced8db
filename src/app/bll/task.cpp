#include "app/bll/task.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

#include "app/entity/status.h"
#include "service/init/cache/node/node.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"

namespace app::bll {

namespace context = service::context;
namespace json = service::util::json;
namespace logger = service::logger;

namespace {
constexpr auto kMessageTimeout = std::chrono::seconds(60);
}  // namespace

Task::Task(Deps deps, Identity identity)
    : Auth(std::move(deps.Auth)),
      TaskModel(std::move(deps.TaskModel)),
      C(std::move(deps.C)),
      Mq(std::move(deps.Mq)),
      BusCtx(std::move(deps.BusCtx)),
      APIClient(std::move(deps.APIClient)),
      Jobs(std::move(deps.Jobs)),
      YJID(std::move(identity.YJID)),
      Group(std::move(identity.Group)) {}

Status Task::ReceiveData() {
  std::weak_ptr<Task> self = weak_from_this();
  return Mq->ConsumeInline(BusCtx, SharedSubscription(Group, entity::DataSubscription()), 3,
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
  auto decoded = entity::DecodeDataMessageHead(payload);
  if (!decoded) {
    service::metrics::CountMessage(service::metrics::Message::kRejected);
    logger::Errorf("接收的数据解序列化失败:%s", decoded.error());
    return;
  }
  const entity::DataMessageHead& msg = *decoded;
  if (topicNameList.size() < 3) {
    service::metrics::CountMessage(service::metrics::Message::kBadTopic);
    logger::Warnf("解析topic失败，topic长度小于3");
    return;
  }
  // The topic names the asset, whatever the message's own "nodeId" says.
  const std::string& projectName = topicNameList[topicNameList.size() - 2];
  const std::string& nodeID = topicNameList.back();
  if (!msg.ModelID.empty() || !next) {
    finishData(seq, projectName, nodeID, msg.ModelID.empty(), msg.HasFields, msg.DCStatus, msg.ModelID == YJID,
               msg.Time);
    return;
  }
  // The look-up may wait on Redis and the store: a task of its own, so that
  // later messages go on meanwhile.
  std::weak_ptr<Task> self = weak_from_this();
  next([self, seq, projectName, nodeID, hasFields = msg.HasFields, dcStatus = msg.DCStatus, time = msg.Time] {
    if (auto t = self.lock()) t->finishData(seq, projectName, nodeID, true, hasFields, dcStatus, false, time);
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
                      bool hasFields, std::optional<double> dcStatus, bool ofModel, std::int64_t time) {
  if (lookup) {
    service::metrics::CountModelLookup();
    // The message's time limit bounds the look-up, its only server call.
    auto [ctx, cancel] = context::Context::Background().WithTimeout(kMessageTimeout).WithCancel();
    struct Cancel {
      std::function<void()>& f;
      ~Cancel() { f(); }
    } on_exit{cancel};
    std::shared_ptr<const service::init::cache::node::Asset> asset;
    auto st = service::init::cache::node::Get(ctx, *TaskModel->RedisDB, *TaskModel->DB, projectName, nodeID, asset);
    if (!st) {
      service::metrics::CountMessage(service::metrics::Message::kLookupFailed);
      logger::Errorf("查询资产(%s)缓存失败:%s", nodeID, st.error());
      return;
    }
    // A model that is absent or no text counts as empty.
    if (asset->Model().empty()) {
      service::metrics::CountMessage(service::metrics::Message::kNoModel);
      // The second placeholder names the project, so the asset can be found.
      logger::Errorf("资产(%s)的model为空字符串:%s", nodeID, "project " + projectName);
      return;
    }
    // The model id only decides whether the message goes on (and whether
    // the asset has a deadline).
    ofModel = asset->Model() == YJID;
  }

  if (!hasFields) {
    service::metrics::CountMessage(service::metrics::Message::kNoFields);
    logger::Warnf("接收的数据中fields字段不存在");
    return;
  }
  if (!dcStatus) {
    service::metrics::CountMessage(service::metrics::Message::kNoStatus);
    return;
  }
  logger::Debugf("判断电参状态资产运行状态,资产编号:%s,值:%+v", nodeID, *dcStatus);

  EnqueueStatus(projectName, nodeID, entity::StatusFromDCStatus(*dcStatus), seq);
  service::metrics::CountMessage(service::metrics::Message::kQueued);
  if (deadlines_ && ofModel) deadlines_->Seen(*this, projectName, nodeID, time);
}

}  // namespace app::bll
