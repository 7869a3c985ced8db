// The asset status engine.
//
// Live data intake: every data message on data/<project>/<asset> whose fields
// carry a numeric "DCSTATUS" becomes one queued update {"status": "运行" or
// "停止"} for the asset (ReceiveData, handler, computeData). Messages are
// handled where the bus receives them: each is numbered first (NextSeq),
// then decoded and decided, and its update queued, in the broker's order.
// Only a message without "modelId", which needs the asset look-up through
// Redis and the store, continues as a task of its own; it keeps its number,
// and its update never replaces one of a later message.
//
// Flush: once a second the queue is swapped out, merged to one update per
// asset (later values win), each asset's fields are announced on
// node/<project>/<asset>, and each project's updates are written with one
// ordered bulk write to its database, collection "node"
// (CheckFreshUpdateTask, CheckFreshUpdate, BatchUpdate).
//
// Online check: every five minutes each project's assets are examined in a
// task of their own. An asset timed out more than three hours ago is queued
// "停止"; one timed out more recently and cached as "停止" is queued "运行".
// The other assets of model YJID are tested against the time of their latest
// "DCSTATUS" value (hash "<project>/data", one pipelined HGET per asset):
// older than six minutes publishes an offline data message on
// data/<project>/<asset> and queues "通讯中断", fresher an online one
// (CheckOfflineTask, checkOfflineTask, checkProjectOffline).
//
// UpdateQueue (with the numbers queued per asset) is the only state shared
// between tasks, besides the atomic message counter. Lock is held for
// writing only, to append one entry or to swap the whole queue out, and never
// across a store or bus call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/entity/data_message.h"
#include "app/model/task.h"
#include "service/api/api.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/init/cron/cron.h"
#include "service/init/mq/mq.h"
#include "service/pkg/auth/auth.h"

namespace app::bll {

using service::errors::Status;

// Queued updates merged per project and asset: project id -> (asset id ->
// entry). Each asset's entry is its first queued one, with the Item keys of
// every later entry copied in (later values win).
using MergedUpdates =
    std::unordered_map<std::string, std::unordered_map<std::string, entity::BatchUpdateCache>>;

// The merge step of BatchUpdate, in queue order; touches no server.
MergedUpdates MergeUpdates(std::vector<entity::BatchUpdateCache> updateCacheList);

// The engine works through weak references to itself (bus handler, scheduled
// job): build it with std::make_shared.
class Task : public std::enable_shared_from_this<Task> {
 public:
  std::shared_ptr<service::pkg::auth::Auther> Auth;  // built at start-up; not used by the engine
  std::shared_ptr<model::Task> TaskModel;
  std::shared_ptr<service::init::cron::Scheduler> C;
  std::shared_ptr<service::init::mq::MQ> Mq;
  std::shared_ptr<service::api::Client> APIClient;
  std::vector<entity::BatchUpdateCache> UpdateQueue;
  std::shared_mutex Lock;
  // The online check's clock; tests put their own in to fix the check time.
  std::function<std::chrono::system_clock::time_point()> Now = [] { return std::chrono::system_clock::now(); };

  // Subscribes to "data", "#" (split limit 3) with OnMessage as a handler
  // that runs where messages arrive; the bus's error unchanged.
  Status ReceiveData();
  // The bus handler, on the bus's receiving thread: numbers the delivery,
  // decodes and decides it there, and hands only the asset look-up on to
  // `next` as a task of its own.
  void OnMessage(const std::string& topic, const std::vector<std::string>& parts, const std::string& payload,
                 const service::init::mq::Continue& next);
  // One message handled from start to end on the calling thread.
  void handler(const std::string& topic, const std::vector<std::string>& topicSplit, const std::string& payload);
  // Decodes one message and queues its status update (all outcomes logged),
  // the look-up included, on the calling thread.
  void computeData(const std::string& topic, const std::vector<std::string>& topicNameList,
                   const std::string& payload);

  // Registers CheckFreshUpdate on the scheduler under `spec`.
  Task& CheckFreshUpdateTask(std::string_view spec);
  // One tick: swaps the queue out and flushes it.
  Status CheckFreshUpdate();
  // Merges, announces and writes; every failure is logged where it happens.
  Status BatchUpdate(const service::context::Context& ctx, std::vector<entity::BatchUpdateCache> updateCacheList);

  // Registers checkOfflineTask on the scheduler under `spec`; a failed run
  // is logged.
  Task& CheckOfflineTask(std::string_view spec);
  // One online check: reads the project list ("default" when it is empty,
  // unreachable or not found) and checks every project in a task of its
  // own, waiting for all of them. Fails only when the list cannot be read
  // for another reason.
  Status checkOfflineTask();
  // The online check of one project under a 60-second limit; every outcome
  // is logged or queued.
  void checkProjectOffline(const std::string& projectName);

  // The next number of the one increasing sequence that orders updates.
  std::uint64_t NextSeq();
  // Queues one update under Lock, numbered now.
  void Enqueue(entity::BatchUpdateCache update);
  // Queues one update numbered `seq`: it never replaces the update of a
  // higher number for the same project and asset.
  void Enqueue(entity::BatchUpdateCache update, std::uint64_t seq);

 private:
  // The intake after the decision to go on: the look-up (when `lookup`),
  // then the fields and the status word.
  void finishData(std::uint64_t seq, const std::string& projectName, const std::string& nodeID, bool lookup,
                  bool hasFields, std::optional<double> dcStatus);

  std::atomic<std::uint64_t> seq_{0};
  // The highest number queued per "<project>\0<asset>" (interim: the
  // vector queue keeps no numbers of its own).
  std::unordered_map<std::string, std::uint64_t> queuedSeq_;
};

}  // namespace app::bll
