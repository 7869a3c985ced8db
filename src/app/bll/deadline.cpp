#include "app/bll/deadline.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/bll/announce.h"
#include "app/entity/data_message.h"
#include "app/entity/status.h"
#include "service/executor/executor.h"
#include "service/logger/limited.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/util/json/json.h"
#include "service/util/scope/scope.h"

namespace app::bll {

namespace executor = service::executor;
namespace json = service::util::json;
namespace logger = service::logger;

namespace {

// The reads and publications of one project in one run.
constexpr auto kProjectReadTimeout = std::chrono::seconds(10);
// The online data message published when a reported asset sends again.
constexpr auto kPublishTimeout = std::chrono::seconds(60);

service::logger::Limited readFailed{kPublishFailureLogEvery};

}  // namespace

DeadlineWatch::DeadlineWatch(Options opts, Deps deps)
    : opts_(std::move(opts)), deps_(std::move(deps)), tracker_(opts_.Threshold, opts_.Group) {
  if (!opts_.Now) opts_.Now = [] { return std::chrono::system_clock::now(); };
  tracker_.Start(NowSecond());
}

std::int64_t DeadlineWatch::NowSecond() const {
  return std::chrono::floor<std::chrono::seconds>(opts_.Now().time_since_epoch()).count();
}

std::int64_t DeadlineWatch::NowMillis() const {
  return std::chrono::floor<std::chrono::milliseconds>(opts_.Now().time_since_epoch()).count();
}

void DeadlineWatch::Seen(const std::string& project, const std::string& asset, std::int64_t time) {
  // The clock is read only for a message without a time: the wheel has
  // started (Start), so `now` only matters before that.
  const std::int64_t millis = MessageMillis(time);
  if (tracker_.Seen(project, asset, millis, millis / 1000)) publishBack(project, asset);
}

void DeadlineWatch::Absorb(std::span<const PendingTime> times) {
  for (const PendingTime& t : times) {
    if (t.Millis < 0) continue;
    const std::string& project = *t.Slot->Project;
    const std::string& asset = *t.Slot->ID;
    // Reported between the intake's check and now: back all the same.
    if (tracker_.Seen(project, asset, t.Millis, t.Millis / 1000)) publishBack(project, asset);
  }
}

void DeadlineWatch::publishBack(const std::string& project, const std::string& asset) {
  // Back after an offline report: said at once, off the caller's thread.
  executor::Shared().Submit([bus = deps_.Mq, ctx = deps_.BusCtx, yjid = deps_.YJID, project, asset] {
    if (auto sent = bus->Publish(ctx.WithTimeout(kPublishTimeout), entity::DataTopic(project, asset),
                                 OnlineDataMessage(yjid, asset, false));
        !sent) {
      service::metrics::CountPublishFailure(service::metrics::Publish::kOnline);
      onlinePublishFailed.Errorf("发送资产在线数据失败:%s", sent.error());
    }
  });
}

void DeadlineWatch::Observed(const std::string& project, const std::string& asset, double millis) {
  tracker_.Observed(project, asset, MillisOf(millis), NowSecond());
}

std::size_t DeadlineWatch::Run() {
  // The ticks hand the messages' times over as they take the updates; with
  // no tick since the last run (none scheduled, or one that takes long),
  // the run takes them from what is pending.
  if (deps_.Pending) {
    const std::uint64_t takes = deps_.Pending->Takes();
    if (takes_seen_.exchange(takes, std::memory_order_relaxed) == takes) deps_.Pending->HandOver();
  }
  std::vector<DeadlineTracker::Due> due = tracker_.TakeDue(NowSecond());
  if (due.empty()) return 0;
  std::unordered_map<std::string, std::vector<DeadlineTracker::Due>> by_project;
  for (auto& d : due) by_project[d.Project].push_back(std::move(d));

  std::atomic<std::size_t> reported{0};
  executor::TaskGroup group;
  for (auto& entry : by_project) {
    group.Go([this, &reported, &entry] {
      const std::string& project = entry.first;
      const std::vector<DeadlineTracker::Due>& list = entry.second;
      auto [ctx, cancel] = deps_.BusCtx.WithTimeout(kProjectReadTimeout).WithCancel();
      service::util::scope::Exit on_exit(cancel);
      // All reads of the project's due assets in one exchange.
      const std::string key = LatestValuesKey(project);
      auto pipe = deps_.Redis->Pipeline();
      for (const auto& d : list) pipe->HGet(key, LatestValueField(d.Asset));
      auto replies = pipe->Exec(ctx);
      if (!replies) readFailed.Errorf("到期资产最新数据查询失败:%s", replies.error());

      for (std::size_t n = 0; n < list.size(); ++n) {
        const auto& d = list[n];
        DeadlineTracker::Read read;
        if (replies && n < replies->size()) {
          const auto& reply = (*replies)[n];
          auto text = reply ? reply->Text() : service::errors::Result<std::string>(std::unexpected(reply.error()));
          if (!text) {
            const bool missing = text.error().Is(service::errors::Code::kNil);
            read.kind = missing ? DeadlineTracker::Read::Kind::kMissing : DeadlineTracker::Read::Kind::kFailed;
            if (!missing) readFailed.Errorf("到期资产最新数据查询失败:%s", text.error());
          } else if (auto time = LatestValueTime(*text); time && *time) {
            read.kind = DeadlineTracker::Read::Kind::kValue;
            read.Millis = MillisOf(**time);
          } else {
            read.kind = DeadlineTracker::Read::Kind::kMissing;
          }
        }
        // A message that came while the value was read, or since the last
        // hand-over, is still pending: the asset is not silent.
        if (read.kind == DeadlineTracker::Read::Kind::kValue && deps_.Pending)
          read.Millis = std::max(read.Millis, deps_.Pending->SeenOf(project, d.Asset));
        if (tracker_.Settle(d, read, NowSecond()) != DeadlineTracker::Verdict::kReport) continue;
        // What the five-minute run does for a stale value.
        logger::Debugf("资产(%s)最新数据已超时，判定通讯中断", d.Asset);
        if (auto sent = deps_.Mq->Publish(ctx, entity::DataTopic(project, d.Asset),
                                          OnlineDataMessage(deps_.YJID, d.Asset, true));
            !sent) {
          service::metrics::CountPublishFailure(service::metrics::Publish::kOffline);
          offlinePublishFailed.Errorf("发送资产离线数据失败:%s", sent.error());
        }
        json::Value item = json::Value::object();
        item[std::string(entity::kKeyStatus)] = std::string(entity::kStatusCommLost);
        deps_.Pending->Enqueue(entity::BatchUpdateCache{project, d.Asset, std::move(item)});
        reported.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  group.Wait();
  return reported.load();
}

}  // namespace app::bll
