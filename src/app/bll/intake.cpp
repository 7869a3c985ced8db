#include "app/bll/intake.h"

#include <chrono>
#include <utility>

#include "app/bll/jobs.h"
#include "app/bll/message.h"
#include "app/entity/status.h"
#include "service/init/cache/node/node.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/util/scope/scope.h"
#include "service/util/stringx/stringx.h"

namespace app::bll {

namespace context = service::context;
namespace logger = service::logger;
// Topic levels are the publisher's: log lines quote a bounded part of them.
namespace stringx = service::util::stringx;

namespace {
constexpr auto kMessageTimeout = std::chrono::seconds(60);
constexpr auto kUnsubscribeTimeout = std::chrono::seconds(2);
}  // namespace

Intake::Intake(Deps deps, std::string yjid, std::string group)
    : deps_(std::move(deps)), yjid_(std::move(yjid)), group_(std::move(group)) {}

service::errors::Status Intake::Subscribe() {
  std::weak_ptr<Intake> self = weak_from_this();
  return deps_.Mq->ConsumeInline(deps_.BusCtx, SharedSubscription(group_, entity::DataSubscription()), 3,
                                 [self](const std::string&, const std::vector<std::string>& parts,
                                        const std::string& payload, const service::init::mq::Continue& next) {
                                   if (auto in = self.lock()) in->OnMessage(parts, payload, next);
                                 });
}

void Intake::Unsubscribe() {
  if (deps_.Mq)
    (void)deps_.Mq->UnSubscription(deps_.BusCtx.WithTimeout(kUnsubscribeTimeout), entity::DataSubscription());
}

void Intake::OnMessage(const std::vector<std::string>& topicNameList, const std::string& payload,
                       const service::init::mq::Continue& next) {
  // Numbered before anything else, in the order the broker delivered it.
  const std::uint64_t seq = deps_.Pending->NextSeq();
  // Only the model id, whether there are fields, and the status word are
  // read: the head reading checks the whole text exactly as a full decode
  // would (same errors), without building the message's maps.
  auto decoded = DecodeDataMessageHead(payload);
  if (!decoded) {
    service::metrics::CountMessage(service::metrics::Message::kRejected);
    logger::Errorf("接收的数据解序列化失败:%s", decoded.error());
    return;
  }
  const DataMessageHead& msg = *decoded;
  if (topicNameList.size() < 3) {
    service::metrics::CountMessage(service::metrics::Message::kBadTopic);
    logger::Warnf("解析topic失败，topic长度小于3");
    return;
  }
  // The topic names the asset, whatever the message's own "nodeId" says.
  const std::string& projectName = topicNameList[topicNameList.size() - 2];
  const std::string& nodeID = topicNameList.back();
  if (!msg.ModelID.empty()) {
    finishData(seq, projectName, nodeID, false, msg.HasFields, msg.DCStatus, msg.ModelID == yjid_, msg.Time);
    return;
  }
  // The look-up may wait on Redis and the store: a task of its own, so that
  // later messages go on meanwhile.
  std::weak_ptr<Intake> self = weak_from_this();
  next([self, seq, projectName, nodeID, hasFields = msg.HasFields, dcStatus = msg.DCStatus, time = msg.Time] {
    if (auto in = self.lock()) in->finishData(seq, projectName, nodeID, true, hasFields, dcStatus, false, time);
  });
}

void Intake::finishData(std::uint64_t seq, const std::string& projectName, const std::string& nodeID, bool lookup,
                        bool hasFields, std::optional<double> dcStatus, bool ofModel, std::int64_t time) {
  if (lookup) {
    service::metrics::CountModelLookup();
    // The message's time limit bounds the look-up, its only server call.
    auto [ctx, cancel] = context::Context::Background().WithTimeout(kMessageTimeout).WithCancel();
    service::util::scope::Exit on_exit(cancel);
    auto asset =
        service::init::cache::node::Get(ctx, *deps_.TaskModel->RedisDB, *deps_.TaskModel->DB, projectName, nodeID);
    if (!asset) {
      service::metrics::CountMessage(service::metrics::Message::kLookupFailed);
      logger::Errorf("查询资产(%s)缓存失败:%s", stringx::Clip(nodeID), asset.error());
      return;
    }
    // A model that is absent or no text counts as empty.
    if ((*asset)->Model().empty()) {
      service::metrics::CountMessage(service::metrics::Message::kNoModel);
      // The second placeholder names the project, so the asset can be found.
      logger::Errorf("资产(%s)的model为空字符串:%s", stringx::Clip(nodeID), "project " + stringx::Clip(projectName));
      return;
    }
    // The model id only decides whether the message goes on (and whether
    // the asset has a deadline).
    ofModel = (*asset)->Model() == yjid_;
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
  // Every message passes here: the clipped id is made only when the line is
  // written.
  if (logger::IsLevelEnabled(logger::Level::kDebug))
    logger::Debugf("判断电参状态资产运行状态,资产编号:%s,值:%+v", stringx::Clip(nodeID), *dcStatus);

  // The deadline's time goes with the update, to the deadlines at the next
  // tick; only an asset that may have been reported offline is looked at
  // now, so that its return is said at once.
  const bool deadline = deps_.Deadlines && ofModel;
  deps_.Pending->EnqueueStatus(projectName, nodeID, entity::StatusFromDCStatus(*dcStatus), seq,
                               deadline ? deps_.Deadlines->MessageMillis(time) : -1);
  service::metrics::CountMessage(service::metrics::Message::kQueued);
  if (deadline && deps_.Deadlines->MaybeReported(projectName, nodeID)) deps_.Deadlines->Seen(projectName, nodeID, time);
}

}  // namespace app::bll
