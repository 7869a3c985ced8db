/*
 * Wires the status engine around one shared pending queue: the intake, online check and deadline
 * watch are handed it, and the flusher takes it to the store sink and the announcer. Scheduled
 * jobs and the bus watcher hold weak pointers and lock them on each call, so none of them keeps
 * the engine alive. WatchDeadlines replaces the check and the intake, so it has to come before
 * both ReceiveData and CheckDeadlineTask.
 */
#include "app/bll/task.h"

#include <utility>

#include "app/bll/store_sink.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"

namespace app::bll {

namespace logger = service::logger;

namespace {

class BusLossWatch : public service::init::mq::Callback {
 public:
  BusLossWatch(std::weak_ptr<Task> task, std::function<void(const service::errors::Error&)> then)
      : task_(std::move(task)), then_(std::move(then)) {}
  Status Connect(service::init::mq::MQ&) override { return {}; }
  Status Lost(service::init::mq::MQ&, const service::errors::Error& cause) override {
    // The lock keeps the Task alive through its last flush; if it is already destroyed, only the
    // handler below runs.
    if (auto t = task_.lock()) t->BusLost();
    // Runs after the flush because it may end the process; the test matters since calling an empty
    // std::function throws.
    if (then_) then_(cause);
    return {};
  }

 private:
  std::weak_ptr<Task> task_;
  std::function<void(const service::errors::Error&)> then_;
};

}  // namespace

// Members initialise in declaration order, so the parts read the members already filled, not the
// moved-from deps. deadlines_ is declared before intake_ and is therefore already null when
// intakeDeps() copies it.
Task::Task(Deps deps, Identity identity)
    : Auth(std::move(deps.Auth)),
      TaskModel(std::move(deps.TaskModel)),
      C(std::move(deps.C)),
      Mq(std::move(deps.Mq)),
      BusCtx(std::move(deps.BusCtx)),
      APIClient(std::move(deps.APIClient)),
      Jobs(std::move(deps.Jobs)),
      YJID(std::move(identity.YJID)),
      Group(std::move(identity.Group)),
      pending_(std::make_shared<PendingQueue>(deps.MaxAssets)),
      announcer_(std::make_shared<Announcer>(Mq)),
      flusher_(std::make_shared<Flusher>(pending_, std::make_shared<StoreSink>(TaskModel ? TaskModel->DB : nullptr),
                                         announcer_, BusCtx, deps.Refresh)),
      check_deps_{.TaskModel = TaskModel,
                  .APIClient = APIClient,
                  .Mq = Mq,
                  .BusCtx = BusCtx,
                  .Pending = pending_,
                  .Deadlines = nullptr,
                  .YJID = YJID,
                  .Now = std::move(deps.Now)},
      check_(std::make_unique<OnlineCheck>(check_deps_)),
      intake_(std::make_shared<Intake>(intakeDeps(), YJID, Group)) {}

Intake::Deps Task::intakeDeps() const {
  return {.TaskModel = TaskModel, .Mq = Mq, .BusCtx = BusCtx, .Pending = pending_, .Deadlines = deadlines_};
}

Status Task::ReceiveData() { return intake_->Subscribe(); }

Status Task::CheckFreshUpdateTask(std::string_view spec) {
  std::weak_ptr<Flusher> flusher = flusher_;
  STATUS_TRY(auto id, C->AddFunc(spec, Jobs.Local("flush", [flusher] {
    if (auto f = flusher.lock()) f->Tick();
  })));
  (void)id;
  return {};
}

Status Task::CheckOfflineTask(std::string_view spec) {
  std::weak_ptr<Task> self = weak_from_this();
  // Looks up check_ through the Task on each run, so the job uses the instance WatchDeadlines put
  // in place.
  STATUS_TRY(auto id, C->AddFunc(spec, Jobs.Once("online_check", spec, [self] {
    auto t = self.lock();
    if (!t) return;
    if (auto st = t->check_->Run(); !st) {
      logger::Errorf("定时判断资产在线状态失败:%s", st.error());
      service::metrics::FailRun();
    }
  })));
  (void)id;
  return {};
}

void Task::WatchDeadlines(DeadlineWatch::Options opts) {
  deadlines_ = std::make_shared<DeadlineWatch>(std::move(opts),
                                               DeadlineWatch::Deps{.Redis = TaskModel ? TaskModel->RedisDB : nullptr,
                                                                   .Mq = Mq,
                                                                   .BusCtx = BusCtx,
                                                                   .Pending = pending_,
                                                                   .YJID = YJID});
  // The intake and the online check tell the deadlines what they see; the
  // messages' times come with the pending updates.
  std::weak_ptr<DeadlineWatch> watch = deadlines_;
  // The watch is itself given pending_, so a strong capture here could leave the two holding each
  // other.
  pending_->OnHandOver([watch](std::span<const PendingTime> times) {
    if (auto w = watch.lock()) w->Absorb(times);
  });
  check_deps_.Deadlines = deadlines_;
  check_ = std::make_unique<OnlineCheck>(check_deps_);
  intake_ = std::make_shared<Intake>(intakeDeps(), YJID, Group);
}

Status Task::CheckDeadlineTask(std::string_view spec) {
  // Captures the watch as it is now: registered before WatchDeadlines, the job would hold an empty
  // pointer and do nothing on every run.
  std::weak_ptr<DeadlineWatch> watch = deadlines_;
  STATUS_TRY(auto id, C->AddFunc(spec, Jobs.Local("deadline", [watch] {
    if (auto w = watch.lock()) w->Run();
  })));
  (void)id;
  return {};
}

bool Task::Stop(std::chrono::milliseconds limit) {
  // Messages the broker sent before its answer are already handed to the
  // intake; those still being handled land in the last flush.
  intake_->Unsubscribe();
  return flusher_->Stop(limit);
}

void Task::BusLost() {
  // Precedes the flush, which can take up to kFinalFlushLimit, so announcements end first.
  announcer_->BusLost();
  (void)flusher_->FinalFlush(kFinalFlushLimit, false);
}

// Needs a Task already owned by a shared_ptr; otherwise weak_from_this() is empty and a loss would
// reach `then` without the flush.
void Task::WatchBusLoss(std::function<void(const service::errors::Error&)> then) {
  Mq->Callback(std::make_shared<BusLossWatch>(weak_from_this(), std::move(then)));
}

}  // namespace app::bll
