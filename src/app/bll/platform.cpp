/*
 * Forwards the project-list and asset queries to the platform client, and gives a project-list
 * failure with status 500 an error code of its own, so callers can tell it from other failures by
 * code.
 */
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
    auto got = client_->FindProjectQuery(ctx, headers, timeout, query);
    // Only status 500 is recoded: a 404, for example, goes back with the client's own error, so
    // its status stays readable.
    if (!got && service::api::StatusCodeOf(got.error()) == 500) return std::unexpected(UpstreamFailure(got.error()));
    return got;
  }
  service::errors::Result<service::api::Value> FindNodeQuery(const service::context::Context& ctx,
                                                             service::api::Headers& headers,
                                                             const service::api::JSONText& query) override {
    // Asset query failures are passed on as they come, a 500 included.
    return client_->FindNodeQuery(ctx, headers, query);
  }

 private:
  std::shared_ptr<service::api::Client> client_;
};

}  // namespace

service::errors::Error UpstreamFailure(const service::errors::Error& cause) {
  // A cause already at 500 is used as it is; one with another status, say 404, is first given 500.
  const service::errors::Error with_status =
      service::api::StatusCodeOf(cause) == 500 ? cause : service::api::WithStatusCode(cause, 500);
  return with_status.WithCode(service::errors::Code::kUpstreamFailed);
}

std::shared_ptr<PlatformAPI> AdaptAPIClient(std::shared_ptr<service::api::Client> client) {
  // Without this check the adapter would hold a null client and dereference it at the first query.
  if (!client) return nullptr;
  return std::make_shared<ClientAPI>(std::move(client));
}

}  // namespace app::bll
