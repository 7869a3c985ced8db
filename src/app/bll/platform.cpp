#include "app/bll/platform.h"

#include <utility>

namespace app::bll {

namespace {

class ClientAPI final : public PlatformAPI {
 public:
  explicit ClientAPI(std::shared_ptr<service::api::Client> client) : client_(std::move(client)) {}

  service::errors::Result<service::api::Value> FindProjectQuery(const service::context::Context& ctx,
                                                                service::api::Headers& headers,
                                                                std::chrono::nanoseconds timeout,
                                                                const service::api::JSONText& query) override {
    return client_->FindProjectQuery(ctx, headers, timeout, query);
  }
  service::errors::Result<service::api::Value> FindNodeQuery(const service::context::Context& ctx,
                                                             service::api::Headers& headers,
                                                             const service::api::JSONText& query) override {
    return client_->FindNodeQuery(ctx, headers, query);
  }

 private:
  std::shared_ptr<service::api::Client> client_;
};

}  // namespace

std::shared_ptr<PlatformAPI> AdaptAPIClient(std::shared_ptr<service::api::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<ClientAPI>(std::move(client));
}

}  // namespace app::bll
