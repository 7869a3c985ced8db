#include "app/bll/announcer.h"

#include "app/bll/announce.h"
#include "app/entity/status.h"
#include "service/metrics/metrics.h"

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

void Announcer::Announce(const service::context::Context& ctx, const std::string& project,
                         const std::vector<std::pair<std::string, std::string>>& list) {
  // One batch: the bus writes it in as few writes as its connection takes.
  std::vector<service::init::mq::Publication> batch;
  batch.reserve(list.size());
  for (const auto& [id, body] : list) batch.push_back({entity::NodeTopic(project, id), body});
  (void)bus_->PublishBatch(ctx, batch, [](std::size_t, const service::errors::Error& err) {
    service::metrics::CountPublishFailure(service::metrics::Publish::kStatus);
    statusPublishFailed.Errorf("发送资产在线状态失败:%s", err);
  });
}

void Announcer::BusLost() {
  lost_.store(true);
  std::lock_guard lk(mu_);
  if (cancel_) cancel_();
}

}  // namespace app::bll
