// Request URLs of the platform REST client.
//
// A URL is the configured scheme, the configured Host (or, when Host is
// empty, the default endpoint of the backend service that owns the path),
// the path with every argument inserted verbatim and percent-encoded where a
// path may not hold the character ("/" is kept and so adds segments), and
// the query parameters form-encoded in ascending order of their names.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/api/config.h"

namespace service::api {

// The backend services that own the client's paths.
enum class Service {
  kCore,
  kDriver,
  kExt,
  kEvent,
  kWarning,
  kGateway,
  kFlow,
  kProject,  // project management
  kDataSource,
  kDashboardUpgrade,
};

// "host:9000" of the service's default endpoint.
std::string DefaultEndpoint(Service s);

// URL parameters, name then value; sent sorted by name.
using Params = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes a path: unreserved characters and "$&+,/:;=@" stay.
std::string EscapePath(std::string_view path);
// Form-encodes one query component: spaces become "+".
std::string EscapeQuery(std::string_view s);
// "a=1&b=2" with the names in ascending byte order (stable for equal names).
std::string EncodeParams(Params params);

// The full URL of `path` (with or without its leading "/") on the host that
// `cfg` and `owner` select.
std::string BuildURL(const Config& cfg, Service owner, std::string_view path, const Params& params = {});

}  // namespace service::api
