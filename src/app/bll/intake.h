// The intake: every data message on data/<project>/<asset> whose fields carry
// a numeric "DCSTATUS" becomes one pending update {"status": "运行" or "停止"}
// of the asset.
//
// Messages are handled where the bus receives them: each is numbered first
// (PendingQueue::NextSeq), then decoded and decided, and its update merged,
// in the broker's order. Only a message without "modelId", which needs the
// asset look-up through Redis and the store, continues as a task of its own;
// it keeps its number. A message of an asset of model YJID also moves the
// asset's deadline, when deadlines are kept: its time goes with the pending
// update and reaches the deadlines when the tick takes the updates.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bll/deadline.h"
#include "app/bll/pending.h"
#include "app/model/task.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/init/mq/mq.h"

namespace app::bll {

// Build it with std::make_shared: a look-up continues through a weak
// reference to it.
class Intake : public std::enable_shared_from_this<Intake> {
 public:
  struct Deps {
    std::shared_ptr<model::Task> TaskModel;  // the asset look-up: Redis and the store
    std::shared_ptr<service::init::mq::MQ> Mq;
    service::context::Context BusCtx;
    std::shared_ptr<PendingQueue> Pending;
    std::shared_ptr<DeadlineWatch> Deadlines;  // may be empty: no deadlines kept
  };
  Intake(Deps deps, std::string yjid, std::string group);

  // Subscribes to "data", "#" (split limit 3; a shared subscription with a
  // group) with OnMessage as a handler that runs where messages arrive; the
  // bus's error unchanged.
  service::errors::Status Subscribe();
  // Ends the subscription (messages already received still count).
  void Unsubscribe();
  // The bus handler: numbers the delivery, decodes and decides it, and
  // hands only the asset look-up on to `next` as a task of its own.
  void OnMessage(const std::vector<std::string>& topicNameList, const std::string& payload,
                 const service::init::mq::Continue& next);

 private:
  // After the decision to go on: the look-up (when `lookup`), then the
  // fields and the status word. `ofModel`: the message's model is YJID
  // (looked up when `lookup`); `time`: the message's "time".
  void finishData(std::uint64_t seq, const std::string& projectName, const std::string& nodeID, bool lookup,
                  bool hasFields, std::optional<double> dcStatus, bool ofModel, std::int64_t time);

  const Deps deps_;
  const std::string yjid_;
  const std::string group_;
};

}  // namespace app::bll
