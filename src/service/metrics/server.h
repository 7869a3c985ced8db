// The metrics and health listener.
//
//   STATUS_TRY(auto built, metrics::NewServer("127.0.0.1:9464"));
//   auto [server, cleanup] = std::move(built);
//   ... GET /metrics, GET /healthz ...
//   cleanup();  // stops listening and waits for the listener's thread
//
// GET /metrics answers with Render(Default()) in the Prometheus text format.
// GET /healthz answers 200 "ok" while Check() finds the service healthy, and
// 503 with the reason (for example "bus not connected" or "last flush tick
// ended 7.2s ago") otherwise. Every other path is 404. The listener serves on
// a small pool of its own (two threads); it never touches the engine beyond
// reading its atomics.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "service/errors/error.h"

namespace httplib {
class Server;
}

namespace service::metrics {

// The longest a flush tick may lie back for /healthz to answer 200.
inline constexpr std::chrono::seconds kMaxTickAge{5};

class Server;

// Listens on `addr` ("host:port", ":port" for every interface, "[::1]:port"
// for an IPv6 address). The error tells when the address does not parse or
// cannot be listened on; nothing is left open then.
errors::Constructed<std::shared_ptr<Server>> NewServer(const std::string& addr,
                                                       std::chrono::nanoseconds max_tick_age = kMaxTickAge);
// Whether NewServer can parse `addr`; the error is the one it would give.
errors::Status ValidListenAddr(const std::string& addr);

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // The port listened on (the one chosen when the address asked for port 0).
  int Port() const { return port_; }
  void Stop();

 private:
  friend errors::Constructed<std::shared_ptr<Server>> NewServer(const std::string&, std::chrono::nanoseconds);
  Server() = default;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace service::metrics
