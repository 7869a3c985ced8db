// Errors of the servers the service talks to, counted where each client
// meets them:
//
//   metrics::CountServerError(metrics::Upstream::kRedis);
//
// A server's error is a call it did not answer (no connection, a time-out,
// a broken stream) or answered with a server-side failure (HTTP 5xx); a
// refusal on the request's merits (a Redis error reply, HTTP 4xx) is the
// caller's business. One relaxed increment; no dependencies, so every
// client package can count. Rendered by service/metrics as
// status_server_errors_total{server="..."}.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace service::metrics {

enum class Upstream : uint8_t { kRedis, kStore, kInfluxDB, kGateway };
inline constexpr std::size_t kServers = 4;
// The label value of each server, in enum order: "redis", "store",
// "influxdb", "gateway".
std::string_view ServerLabel(Upstream s);

namespace detail {
extern std::array<std::atomic<uint64_t>, kServers> g_server_errors;
}

inline void CountServerError(Upstream s) noexcept {
  detail::g_server_errors[static_cast<std::size_t>(s)].fetch_add(1, std::memory_order_relaxed);
}
inline uint64_t ServerErrors(Upstream s) noexcept {
  return detail::g_server_errors[static_cast<std::size_t>(s)].load(std::memory_order_relaxed);
}

}  // namespace service::metrics
