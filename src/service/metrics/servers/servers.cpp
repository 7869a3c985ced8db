/*
 * Holds the process-wide error counters, zero from the start, which the header's inline functions
 * index by enum value, and names each counter's label.
 */
#include "service/metrics/servers/servers.h"

namespace service::metrics {

namespace detail {
std::array<std::atomic<uint64_t>, kServers> g_server_errors{};
}

std::string_view ServerLabel(Upstream s) {
  switch (s) {
    case Upstream::kRedis: return "redis";
    case Upstream::kStore: return "store";
    case Upstream::kInfluxDB: return "influxdb";
    case Upstream::kGateway: return "gateway";
  }
  return "unknown";
}

}  // namespace service::metrics
