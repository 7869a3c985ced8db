// Settings of the platform REST client.
#pragma once

#include <string>

namespace service::api {

struct Config {
  std::string Schema;  // "http" when empty (applied by the wiring)
  std::string Host;    // gateway host; empty: each service's own default endpoint
  int Timeout = 0;     // seconds per request; 60 when 0 (applied by the wiring)
};

}  // namespace service::api
