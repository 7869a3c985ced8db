// Settings of the platform REST client.
#pragma once

#include <concepts>
#include <string>
#include <type_traits>

#include "service/config/fields.h"

namespace service::api {

struct Config {
  std::string Schema;  // "http" when empty (applied by the wiring)
  std::string Host;    // gateway host; empty: each service's own default endpoint
  int Timeout = 0;     // seconds per request; 60 when 0 (applied by the wiring)
};

// The field list read from and printed to the configuration file.
template <class V, class S>
requires std::same_as<std::remove_const_t<S>, Config>
void VisitFields(V& v, S& s) {
  v("Schema", s.Schema);
  v("Host", s.Host, ::service::config::Show::kAddress);
  v("Timeout", s.Timeout);
}

}  // namespace service::api
