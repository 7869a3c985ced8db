/*
 * Sends asset announcements as one bus batch per call, and cuts them short once the bus is lost. A
 * caller holds a Tick and passes its Context() to Announce; BusLost cancels that context alone.
 * The two sides meet through lost_ and cancel_.
 */
#include "app/bll/announcer.h"

#include <array>
#include <cstddef>

#include "app/entity/status.h"
#include "service/metrics/metrics.h"
#include "service/util/json/json.h"

namespace app::bll {

Announcer::Tick::Tick(Announcer& a, const service::context::Context& ctx) : a_(a) {
  auto [child, cancel] = ctx.WithCancel();
  ctx_ = std::move(child);
  std::lock_guard lk(a_.mu_);
  a_.cancel_ = std::move(cancel);
  if (a_.lost_.load()) a_.cancel_();
}

Announcer::Tick::~Tick() {
  std::lock_guard lk(a_.mu_);
  a_.cancel_ = nullptr;
}

std::string_view Announcer::StatusBody(StatusCode code) {
  // Encoded by the shared codec, as any other fields are, once.
  static const std::array<std::string, 4> bodies = [] {
    std::array<std::string, 4> b;
    for (std::size_t c = 1; c < b.size(); ++c) {
      service::util::json::Value item = service::util::json::Value::object();
      item[std::string(entity::kKeyStatus)] = std::string(TextOf(static_cast<StatusCode>(c)));
      b[c] = service::util::json::Marshal(item).value_or(std::string());
    }
    return b;
  }();
  // Codes 1 to 3 pick their own text; a code of 7, or a negative one, which the cast makes huge,
  // gets entry 0, which the loop leaves empty.
  return bodies[static_cast<std::size_t>(code) < bodies.size() ? static_cast<std::size_t>(code) : 0];
}

void Announcer::Announce(const service::context::Context& ctx, const std::string& project,
                         const std::vector<Announcement>& list) {
  // One batch: the bus writes it in as few writes as its connection takes.
  std::vector<service::init::mq::Publication> batch;
  batch.reserve(list.size());
  for (const auto& a : list) batch.push_back({entity::NodeTopic(project, a.ID), a.Body});
  (void)bus_->PublishBatch(ctx, batch, [this](std::size_t, const service::errors::Error& err) {
    service::metrics::CountPublishFailure(service::metrics::Publish::kStatus);
    publish_failed_.Errorf("发送资产在线状态失败:%s", err);
  });
}

void Announcer::BusLost() {
  // Set before locking: a Tick already registered is cancelled below, and one that locks later
  // reads true and cancels itself, so none slips through.
  lost_.store(true);
  std::lock_guard lk(mu_);
  if (cancel_) cancel_();
}

}  // namespace app::bll
