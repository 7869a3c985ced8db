#include "app/app/app.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/app/check.h"
#include "app/app/injector.h"
#include "app/config/config.h"
#include "service/init/logger/logger.h"
#include "service/init/mq/amqp_config.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/systemd/notify.h"

namespace app::app {

namespace logger = service::logger;
using service::errors::CleanupFunc;
using service::errors::Result;
using service::errors::Status;

namespace {
// Set once a stop signal has been taken: from then on a lost broker is part
// of the stop, not a failure.
std::atomic<bool> g_stopping{false};

// Logged when the data subscription fails at start-up.
constexpr std::string_view kSubscribeFailed = "订阅数据主题失败:%s";

// Under a service manager (systemd, Type=notify): the service is ready once
// its data subscription is up. Without the subscription it is not reported
// ready, so the manager's start time-out stops it and starts it again;
// started from a shell nothing changes. Under WatchdogSec= the end of every
// flush tick keeps the watchdog fed.
void NotifyStarted(const service::context::Context& ctx, service::init::cron::Scheduler& scheduler,
                   const Status& subscribed) {
  auto watched = service::systemd::WatchTicks(
      scheduler, [] { return service::metrics::Default().last_tick_end_ns.load(std::memory_order_relaxed); });
  if (!watched) logger::WithContext(ctx).Errorf("看门狗注册失败:%s", watched.error());
  if (subscribed) {
    service::systemd::Ready();
  } else {
    service::systemd::Status(std::string("订阅数据主题失败:") + subscribed.error().Text());
  }
}
}  // namespace

Option SetConfigFile(std::string s) {
  return [s = std::move(s)](options& o) { o.ConfigFile = s; };
}

Option SetVersion(std::string s) {
  return [s = std::move(s)](options& o) { o.Version = s; };
}

options NewOptions(const std::vector<Option>& opts) {
  options o;
  for (const auto& opt : opts)
    if (opt) opt(o);
  return o;
}

CleanupFunc ChainCleanup(CleanupFunc components, CleanupFunc logging) {
  return [components = std::move(components), logging = std::move(logging)] {
    if (components) components();
    if (logging) logging();
  };
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return "signal " + std::to_string(sig);
  }
}

Result<CleanupFunc> Init(const service::context::Context& ctx, const std::vector<Option>& opts) {
  const options o = NewOptions(opts);

  config::MustLoad(o.ConfigFile);
  config::PrintWithJSON();

  // Written before logging is configured, so it goes out with the logger's
  // initial settings.
  logger::WithContext(ctx).Infof("服务启动，运行模式：%s，版本号：%s，进程号：%d", config::C.RunMode, o.Version,
                                 static_cast<long long>(::getpid()));

  STATUS_TRY(CleanupFunc logging_cleanup, service::init::logger::NewLogger(config::C.Log));

  // What the configuration check finds is refused before any server is
  // asked (`status check` runs the same rules).
  for (const auto& f : Validate(config::C))
    if (f.kind == Finding::Kind::kProblem) return service::errors::Fail(f.StartError());

  // Every client, built once; on error nothing of it is left open, and the
  // logging clean-up is not run.
  STATUS_TRY(auto built, BuildInjector());
  auto [injector, components] = std::move(built);

  // The running-time job ("0 0/10 * * * ?"). On error the clients are
  // closed again, as when the wiring fails.
  if (auto st = injector.TYMBll->TYMAnalysis(); !st) {
    if (components) components();
    return service::errors::Fail(st.error());
  }

  // Silent assets found at their deadline, when asked for: the deadlines
  // are kept from the first message on.
  if (config::C.Online.Deadline) injector.TaskBll->WatchDeadlines({.Group = !config::C.Cluster.Group.empty()});

  // A failed subscription does not stop start-up, but the service then runs
  // without live intake: that must show in the log.
  const Status subscribed = injector.TaskBll->ReceiveData();
  if (!subscribed) logger::WithContext(ctx).Errorf(kSubscribeFailed, subscribed.error());

  // A schedule the scheduler refuses ends the start with its error: the
  // service would otherwise run without that job. The intake is stopped and
  // the clients are closed again, as the clean-up does.
  Status scheduled = injector.TaskBll->CheckOfflineTask("0 0/5 * * * ?");
  if (scheduled && config::C.Online.Deadline) scheduled = injector.TaskBll->CheckDeadlineTask("0/1 * * * * ?");
  if (scheduled) scheduled = injector.TaskBll->CheckFreshUpdateTask("0/1 * * * * ?");
  if (!scheduled) {
    (void)injector.TaskBll->Stop();
    if (components) components();
    return service::errors::Fail(scheduled.error());
  }

  // A lost broker connection ends the process with status 1 (a supervisor
  // starts it again: neither transport comes back with its subscriptions).
  // What is pending is written first, without announcements; the fatal line
  // names the transport in use. Once the stop has begun (one host shutting
  // down both the broker and the service), the loss belongs to the stop: the
  // stop writes what is pending and ends with status 0.
  injector.TaskBll->WatchBusLoss(
      [fatal = std::string_view(service::init::mq::IsRabbit(config::C.MQ.MQType)
                                    ? "AMQP Lost错误: %s"
                                    : "MQTT Lost错误: %s")](const service::errors::Error& cause) {
        if (g_stopping.load()) return;
        logger::Fatalf(fatal, cause);
      });

  NotifyStarted(ctx, *injector.TaskBll->C, subscribed);

  // The subscription and the jobs hold the business objects weakly: the
  // clean-up keeps them alive until the process stops. It first stops the
  // intake and writes what is pending (bounded in time), then closes the
  // clients.
  CleanupFunc close_components = [injector = std::move(injector), components = std::move(components)]() mutable {
    if (injector.TaskBll) (void)injector.TaskBll->Stop();
    if (components) components();
    injector = {};
  };
  return ChainCleanup(std::move(close_components), std::move(logging_cleanup));
}

Status Run(const service::context::Context& ctx, const std::vector<Option>& opts) {
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&stop, sig);
  // Blocked before anything else starts: threads created later inherit the
  // mask, so the signals stay pending until the loop below takes them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  STATUS_TRY(CleanupFunc cleanup, Init(ctx, opts));

  for (;;) {
    int sig = 0;
    if (sigwait(&stop, &sig) != 0) continue;
    logger::WithContext(ctx).Infof("接收到信号[%s]", SignalName(sig));
    if (sig != SIGHUP) break;
  }
  g_stopping.store(true);

  // The clean-up begins with the last flush.
  service::systemd::Stopping();
  cleanup();
  logger::WithContext(ctx).Infof("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Tasks still running are not awaited: leave without running static
  // destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace app::app
