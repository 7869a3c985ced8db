// The platform REST calls the business objects make: the project list (the
// online check) and the asset query (the running-time job). The wiring hands
// them the platform client through AdaptAPIClient.
#pragma once

#include <chrono>
#include <memory>

#include "service/api/api.h"
#include "service/context/context.h"
#include "service/errors/error.h"

namespace app::bll {

class PlatformAPI {
 public:
  virtual ~PlatformAPI() = default;

  // The project list; on failure the status code of the exchange is inside
  // the error (service::api::StatusCodeOf). A failure with status 500 (the
  // exchange failed, its answer could not be read, or the service answered
  // 500) has code kUpstreamFailed (UpstreamFailure).
  virtual service::errors::Result<service::api::Value> FindProjectQuery(const service::context::Context& ctx,
                                                                        service::api::Headers& headers,
                                                                        std::chrono::nanoseconds timeout,
                                                                        const service::api::JSONText& query) = 0;
  // The assets matching `query`, in the project named by the headers.
  virtual service::errors::Result<service::api::Value> FindNodeQuery(const service::context::Context& ctx,
                                                                     service::api::Headers& headers,
                                                                     const service::api::JSONText& query) = 0;
};

// `cause` as a failure upstream of the project list: its text, status 500
// and code kUpstreamFailed.
service::errors::Error UpstreamFailure(const service::errors::Error& cause);

// The platform client seen through PlatformAPI; calls go to `client`
// unchanged. Null for a null client.
std::shared_ptr<PlatformAPI> AdaptAPIClient(std::shared_ptr<service::api::Client> client);

}  // namespace app::bll
