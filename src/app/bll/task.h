// The asset status engine, as the wiring sees it: one object that builds the
// engine's parts from the shared clients and registers their jobs.
//
//   PendingQueue  pending updates: merge, take, keep (pending.h)
//   Intake        data messages -> pending updates (intake.h)
//   Flusher       once a second: announce and write through a StatusSink
//                 (flusher.h, announcer.h, store_sink.h)
//   OnlineCheck   the five-minute online check (offline.h)
//   DeadlineWatch silent assets at their deadline, when asked (deadline.h)
//
// Stop() ends the subscription and runs a last flush bounded in time;
// BusLost() runs the same last flush without announcements when the broker
// connection is gone (the application then ends the process).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/bll/deadline.h"
#include "app/bll/flusher.h"
#include "app/bll/intake.h"
#include "app/bll/jobs.h"
#include "app/bll/offline.h"
#include "app/bll/pending.h"
#include "app/bll/platform.h"
#include "app/entity/data_message.h"
#include "app/model/task.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/init/cron/cron.h"
#include "service/init/mq/mq.h"
#include "service/pkg/auth/auth.h"

namespace app::bll {

using service::errors::Status;

// The engine works through weak references to itself (scheduled jobs):
// build it with std::make_shared<Task>(deps, identity).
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
    // Assets the engine keeps at once across projects, pending or
    // remembered as written (see pending.h): from the memory setting.
    std::size_t MaxAssets = MaxAssetsFor(kDefaultEngineMemoryMiB << 20);
    // How long an unchanged status goes unwritten at most (see flusher.h).
    std::chrono::milliseconds Refresh = kDefaultRefresh;
    // The online check's clock.
    std::function<std::chrono::system_clock::time_point()> Now = [] { return std::chrono::system_clock::now(); };
  };
  // Who this instance is.
  struct Identity {
    std::string YJID;   // the model whose assets are tested for lost communication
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

  // --- wiring: subscriptions and jobs ---
  // Subscribes the intake to "data", "#"; the bus's error unchanged.
  Status ReceiveData();
  // Each registration below returns the scheduler's error when it refuses
  // `spec`.
  // Registers the flush tick on the scheduler under `spec` (every instance).
  Status CheckFreshUpdateTask(std::string_view spec);
  // Registers the online check under `spec` (once per period in a group); a
  // failed run is logged.
  Status CheckOfflineTask(std::string_view spec);
  // Keeps deadlines of the assets of model YJID (see deadline.h): must run
  // before ReceiveData.
  void WatchDeadlines(DeadlineWatch::Options opts);
  // Registers the deadlines' one-second run under `spec`, on every instance.
  Status CheckDeadlineTask(std::string_view spec);

  // The stop: ends the subscription (messages already received still count),
  // stops the ticks and runs the last flush, bounded by `limit`. False, with
  // a line logged, when updates were left unwritten.
  bool Stop(std::chrono::milliseconds limit = kFinalFlushLimit);
  // The bus is gone: announcements stop at once and the last flush writes
  // what is pending without announcing it, bounded by kFinalFlushLimit.
  void BusLost();
  // Registers with the bus a watcher of its connection: when it is lost,
  // BusLost() runs, then `then` with the cause (the application ends the
  // process there). The watcher holds the Task weakly, since the Task holds
  // the bus: a strong hold would keep both alive for good.
  void WatchBusLoss(std::function<void(const service::errors::Error&)> then = {});

 private:
  friend class TaskPeer;  // tests and benchmarks (tests/app/bll/task_peer.h)
  Intake::Deps intakeDeps() const;

  // The parts, shared with the jobs and the bus handler that hold them
  // weakly. Set by the constructor (check_, deadlines_ and intake_ again by
  // WatchDeadlines, before the subscription and the jobs), then only read.
  const std::shared_ptr<PendingQueue> pending_;
  const std::shared_ptr<Announcer> announcer_;
  const std::shared_ptr<Flusher> flusher_;
  OnlineCheck::Deps check_deps_;
  std::unique_ptr<OnlineCheck> check_;
  std::shared_ptr<DeadlineWatch> deadlines_;
  std::shared_ptr<Intake> intake_;
};

}  // namespace app::bll
