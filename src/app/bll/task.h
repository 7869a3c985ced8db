// The asset status engine.
//
// Live data intake: every data message on data/<project>/<asset> whose fields
// carry a numeric "DCSTATUS" becomes one update {"status": "运行" or "停止"}
// for the asset (ReceiveData, handler, computeData).
// Messages are handled where the bus receives them: each is numbered first
// (NextSeq), then decoded and decided, and its update merged, in the
// broker's order. Only a message without "modelId", which needs the asset
// look-up through Redis and the store, continues as a task of its own; it
// keeps its number.
//
// Pending updates: an update is merged at once into the pending fields of
// its project and asset, so memory grows with the number of assets, not with
// the message rate. Each field keeps the sequence number of the update that
// set it (NextSeq, taken when the message arrived); a field is replaced only
// by an update with a higher number, so a message that waited for a look-up
// never overwrites a later message of the same asset, also when the later
// one has already been handed to a tick (the numbers handed to ticks are
// remembered for one to two minutes). At most MaxPendingAssets assets wait;
// updates for further assets are refused, counted and logged by the next
// tick.
//
// Flush: once a second the pending updates are swapped out, each asset's
// fields are announced on node/<project>/<asset>, and each project's updates
// are written to its database, collection "node", grouped by their fields:
// the assets that get the same fields (a status tick has at most one group
// per status text) are written with update-many commands by a list of ids,
// each list at most Mongo.MaxIDsPerUpdate long (CheckFreshUpdateTask,
// CheckFreshUpdate, BatchUpdate). What a failed or unsent command holds is
// kept for the next tick (newer values that arrived meanwhile win), so a
// tick cut short by its time limit keeps only what it did not write. A
// command the store refuses on its merits is written again asset by asset:
// only the refused assets are dropped, as they would be refused on every
// tick, and the project's other groups still go.
//
// Stop: Stop() ends the subscription and runs a last flush bounded in time;
// FlushOnBusLost() makes a lost broker connection run the same last flush,
// without announcements, before the transport ends the process.
//
// Online check: every five minutes each project's assets are examined, a
// few projects at a time on the shared executor. An asset timed out more
// than three hours ago is queued "停止"; one timed out more recently and
// cached as "停止" is queued "运行". The other assets of model YJID are
// tested against the time of their latest "DCSTATUS" value (hash
// "<project>/data", one pipelined HGET per asset): older than six minutes
// publishes an offline data message on data/<project>/<asset> and queues
// "通讯中断", fresher an online one. A project's documents are examined in
// batches as they arrive from the store (the next batch is read while one is
// examined), each batch with one pipelined exchange, so a check holds at
// most two batches at a time (CheckOfflineTask, checkOfflineTask,
// checkProjects, checkProjectOffline).
//
// The pending updates are the only state shared between tasks. Lock is held
// only to change them or to swap them out, never across a store or bus call.
// Flushes (ticks and the last flush) run one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/bll/deadline.h"
#include "app/bll/jobs.h"
#include "app/bll/platform.h"
#include "app/entity/data_message.h"
#include "app/entity/project.h"
#include "app/model/task.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/init/cron/cron.h"
#include "service/init/mq/mq.h"
#include "service/metrics/metrics.h"
#include "service/pkg/auth/auth.h"
#include "service/util/syncx/timed_mutex.h"

namespace app::bll {

using service::errors::Status;

// One field of an asset waiting for the next tick, with the sequence number
// of the update that set it.
struct PendingField {
  service::util::json::Value Value;
  std::uint64_t Seq = 0;
};

// The fields of one asset waiting to be written and announced.
struct PendingAsset {
  std::map<std::string, PendingField, std::less<>> Fields;

  // The fields as the update's Item: {key: value, ...}.
  service::util::json::Value Item() const;
};

// Pending updates: project id -> (asset id -> fields).
using PendingUpdates = std::unordered_map<std::string, std::unordered_map<std::string, PendingAsset>>;

// Merges the fields of `from` into `into`: a field is taken when `into`
// lacks it or holds it with a lower sequence number. Touches no server.
void MergeFields(PendingAsset& into, PendingAsset from);

// Updates for more assets than this are refused while as many wait.
inline constexpr std::size_t kDefaultMaxPendingAssets = 100000;
// The last flush at a stop or a lost broker connection ends after this.
inline constexpr std::chrono::seconds kFinalFlushLimit{10};

// Where the online check's time went and what it did, summed over the
// projects of the latest run (they run side by side, so the times may add up
// to more than the run's duration). Reset at the start of every run; read by
// benchmarks and tests.
struct OnlineCheckSteps {
  std::atomic<std::int64_t> DocumentsNs{0};  // reading and decoding the asset documents
  std::atomic<std::int64_t> CacheNs{0};      // asset cache reads
  std::atomic<std::int64_t> LatestNs{0};     // latest-value pipelines, sent and answered
  std::atomic<std::int64_t> EvaluateNs{0};   // decoding the replies
  std::atomic<std::int64_t> PublishNs{0};    // online and offline data messages
  std::atomic<std::int64_t> QueueNs{0};      // appending status changes to the pending updates
  std::atomic<std::int64_t> Assets{0};       // asset documents examined
  std::atomic<std::int64_t> Lookups{0};      // latest values looked up
  std::atomic<std::int64_t> Published{0};    // data messages the bus took
  std::atomic<std::int64_t> Queued{0};       // status changes queued

  void Reset();
};

// The engine works through weak references to itself (bus handler, scheduled
// job): build it with std::make_shared<Task>(deps, identity).
class Task : public std::enable_shared_from_this<Task> {
 public:
  // The shared clients the engine works with; none is owned by it. A client
  // an object never reaches may stay empty (the scheduler when no job is
  // registered, the API client without an online check).
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;  // built at start-up; not used by the engine
    std::shared_ptr<model::Task> TaskModel;            // the store and Redis clients
    std::shared_ptr<service::init::cron::Scheduler> C;
    std::shared_ptr<service::init::mq::MQ> Mq;
    // The parent context of every bus call: it carries the exchange and
    // queue names when the bus is AMQP.
    service::context::Context BusCtx;
    std::shared_ptr<PlatformAPI> APIClient;
    JobGuard Jobs;  // how the jobs are registered: one instance, or one of a group
  };
  // Who this instance is.
  struct Identity {
    std::string YJID;   // the model whose assets the online check tests for lost communication
    std::string Group;  // the cluster group sharing the data subscription; empty for one instance
  };

  Task(Deps deps, Identity identity);

  const std::shared_ptr<service::pkg::auth::Auther> Auth;
  const std::shared_ptr<model::Task> TaskModel;
  const std::shared_ptr<service::init::cron::Scheduler> C;
  const std::shared_ptr<service::init::mq::MQ> Mq;
  const service::context::Context BusCtx;
  const std::shared_ptr<PlatformAPI> APIClient;
  const JobGuard Jobs;
  const std::string YJID;
  const std::string Group;

  // Guards the pending updates; see above.
  std::shared_mutex Lock;
  // Assets that may wait at once across projects (see above); tests and
  // benchmarks lower it to reach the bound.
  std::size_t MaxPendingAssets = kDefaultMaxPendingAssets;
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
  void computeData(const std::string& topic, const std::vector<std::string>& topicNameList, const std::string& payload);

  // Registers CheckFreshUpdate on the scheduler under `spec`.
  Task& CheckFreshUpdateTask(std::string_view spec);
  // One tick: swaps the pending updates out and flushes them under a
  // 60-second limit. Does nothing once Stop() has run.
  Status CheckFreshUpdate();
  // Announces (when `announce`) and writes the given updates, grouped per
  // project and fields (see above). What is not written goes back to the
  // pending updates; every failure is logged where it happens, so the
  // result is always success.
  Status BatchUpdate(const service::context::Context& ctx, PendingUpdates updates, bool announce = true);

  // The stop: ends the subscription to "data", "#" (messages already
  // received still count), stops the ticks and runs the last flush, bounded
  // by `limit`. False, with a line logged, when updates were left unwritten.
  bool Stop(std::chrono::milliseconds limit = kFinalFlushLimit);
  // Registers a watcher on the bus whose Lost runs the last flush, without
  // announcements and bounded by kFinalFlushLimit, before the transport ends
  // the process.
  void FlushOnBusLost();
  // The bus is gone: announcements of a tick in progress stop at once (a
  // publication waits for a bus that will not answer until its tick's time
  // limit, and the tick would hold off the last flush), and later ticks
  // announce nothing.
  void BusLost();
  // Flushes until nothing is pending and no new update has come for a short
  // while, or until `limit` has passed (then logs what is left and returns
  // false). Waits for a running tick first. Runs on a thread of its own, so
  // the limit holds even when a store call does not return.
  bool FinalFlush(std::chrono::milliseconds limit, bool announce);

  // Registers checkOfflineTask on the scheduler under `spec`; a failed run
  // is logged.
  Task& CheckOfflineTask(std::string_view spec);
  // One online check: reads the project list ("default" when it is empty,
  // unreachable or not found) and checks every project in a task of its
  // own, waiting for all of them. Fails only when the list cannot be read
  // for another reason.
  Status checkOfflineTask();
  // Checks the projects, a few at a time, and returns when all are done.
  void checkProjects(const std::vector<entity::Project>& projects);
  // The online check of one project under a 60-second limit; every outcome
  // is logged or queued.
  void checkProjectOffline(const std::string& projectName);
  // The latest online check's figures.
  OnlineCheckSteps CheckSteps;

  // Deadlines of the assets of model YJID (see deadline.h): off until this
  // runs, which must be before ReceiveData.
  void WatchDeadlines(DeadlineWatch::Options opts);
  // Registers the deadlines' one-second run on the scheduler under `spec`,
  // on every instance.
  Task& CheckDeadlineTask(std::string_view spec);
  DeadlineWatch* Deadlines() const { return deadlines_.get(); }

  // A number from one counter of the Task, increasing with every call.
  std::uint64_t NextSeq();
  // Merges one update into the pending updates with a number of its own.
  void Enqueue(entity::BatchUpdateCache update);
  // Merges one update taken with `seq` (NextSeq() when the message arrived):
  // per key of update.Item, the pending value is replaced only when `seq` is
  // higher than that of the value pending or last handed to a tick.
  void Enqueue(entity::BatchUpdateCache update, std::uint64_t seq);
  // The intake's own update, {"status": status}, merged as Enqueue(update,
  // seq) would merge it. An asset whose status is pending already has its
  // value replaced where it lies, without building an update.
  void EnqueueStatus(const std::string& projectID, const std::string& nodeID, std::string_view status,
                     std::uint64_t seq);

  // Inspection (tests, benchmarks): a copy of what is pending, and the
  // number of pending assets.
  PendingUpdates Pending();
  std::size_t PendingCount();
  // Takes everything pending out without writing it (tests, benchmarks).
  PendingUpdates TakePending();

 private:
  // The intake after the decision to go on: the look-up (when `lookup`),
  // then the fields and the status word.
  // `ofModel`: the message's model is YJID (looked up when `lookup`);
  // `time`: the message's "time".
  void finishData(std::uint64_t seq, const std::string& projectName, const std::string& nodeID, bool lookup,
                  bool hasFields, std::optional<double> dcStatus, bool ofModel = false, std::int64_t time = 0);

  struct FlushResult {
    std::size_t assets = 0;  // assets swapped out and flushed
    std::size_t failed = 0;  // projects whose write failed
  };
  // Swaps the pending updates out (remembering their numbers) and flushes
  // them; the caller holds flush_mu_.
  FlushResult flushOnce(const service::context::Context& ctx, bool announce,
                        service::metrics::FlushTick* tick = nullptr);
  // Announces (when `announce`, under `announce_ctx`) and writes one
  // project's updates; what is not written goes back to the pending updates.
  void flushProject(const service::context::Context& ctx, const service::context::Context& announce_ctx,
                    const std::string& project, std::unordered_map<std::string, PendingAsset> assets, bool announce);
  // Puts the assets of a failed write back (newer pending values win);
  // returns how many stay pending.
  std::size_t putBack(const std::string& project, std::unordered_map<std::string, PendingAsset> assets);
  // The asset's pending fields, or nullptr (under Lock).
  PendingAsset* pendingAsset(const std::string& project, const std::string& asset);
  // The number last handed to a tick for (project, asset, key); 0 when none
  // is remembered. Lock held.
  std::uint64_t handedSeq(const std::string& key) const;
  void drain(std::chrono::steady_clock::time_point deadline, bool announce);

  std::shared_ptr<DeadlineWatch> deadlines_;  // set before the intake starts, then only read
  std::atomic<std::uint64_t> seq_{0};
  // Under Lock:
  PendingUpdates pending_;
  std::size_t pending_assets_ = 0;
  std::uint64_t refused_ = 0;  // updates refused or dropped by the bound since the last tick
  // Numbers handed to ticks, by "project\0asset\0key": the newer and the
  // older generation; the older one is dropped every minute.
  std::unordered_map<std::string, std::uint64_t> handed_, handed_older_;
  std::chrono::steady_clock::time_point handed_rotated_ = std::chrono::steady_clock::now();

  // One flush at a time; the last flush waits for a running tick.
  service::util::syncx::TimedMutex flush_mu_;
  std::atomic<bool> stopped_{false};
  std::atomic<std::size_t> inflight_{0};         // assets of the running flush not yet written or put back
  std::atomic<std::size_t> failed_projects_{0};  // projects whose write failed in the running flush
  std::atomic<bool> bus_lost_{false};
  std::mutex announce_mu_;
  std::function<void()> announce_cancel_;  // cancels the announcements being sent
};

}  // namespace app::bll
