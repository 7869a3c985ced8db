// The five-minute online check: each project's assets are examined, a few
// projects at a time on the shared executor. An asset timed out more than
// three hours ago is queued "停止"; one timed out more recently and cached as
// "停止" is queued "运行". The other assets of model YJID are tested against
// the time of their latest "DCSTATUS" value (hash "<project>/data", one
// pipelined HGET per asset): older than six minutes publishes an offline data
// message on data/<project>/<asset> and queues "通讯中断", fresher an online
// one. A project's documents are examined in batches as they arrive from the
// store (the next batch is read while one is examined), each batch with one
// pipelined exchange, so a check holds at most two batches at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/bll/deadline.h"
#include "app/bll/pending.h"
#include "app/bll/platform.h"
#include "app/entity/project.h"
#include "app/model/task.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/init/mq/mq.h"

namespace app::bll {

// What the online check did in its latest run, summed over its projects.
// Reset at the start of every run; read by benchmarks and tests. (Where the
// run's time goes is measured from outside: the benchmark's clock, or perf.)
struct OnlineCheckSteps {
  std::atomic<std::int64_t> Assets{0};     // asset documents examined
  std::atomic<std::int64_t> Lookups{0};    // latest values looked up
  std::atomic<std::int64_t> Published{0};  // data messages the bus took
  std::atomic<std::int64_t> Queued{0};     // status changes queued

  void Reset();
};

class ProjectCheck;

class OnlineCheck {
 public:
  struct Deps {
    std::shared_ptr<model::Task> TaskModel;  // the store and Redis clients
    std::shared_ptr<PlatformAPI> APIClient;  // the project list
    std::shared_ptr<service::init::mq::MQ> Mq;
    service::context::Context BusCtx;
    std::shared_ptr<PendingQueue> Pending;
    std::shared_ptr<DeadlineWatch> Deadlines;  // may be empty: told of the latest values read
    std::string YJID;
    // The check's clock.
    std::function<std::chrono::system_clock::time_point()> Now = [] { return std::chrono::system_clock::now(); };
  };
  explicit OnlineCheck(Deps deps) : deps_(std::move(deps)) {}

  // One run: reads the project list ("default" when it is empty, unreachable
  // or not found) and checks every project, waiting for all of them. Fails
  // only when the list cannot be read for another reason.
  service::errors::Status Run();
  // The online check of one project under a 60-second limit; every outcome
  // is logged or queued.
  void CheckProject(const std::string& projectName);

 private:
  friend class ProjectCheck;
  friend class TaskPeer;  // tests and benchmarks: the latest run's figures
  // Checks the projects, a few at a time, and returns when all are done.
  void checkProjects(const std::vector<entity::Project>& projects);

  const Deps deps_;
  OnlineCheckSteps steps_;
};

}  // namespace app::bll
