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
// ended 7.2s ago") otherwise. Every other path is 404. HEAD is answered like
// GET without the body, other methods with 405.
//
// The listener is one thread of its own over non-blocking sockets (epoll), so
// no client can hold it: every connection carries one request and is closed
// after its answer, and the limits below bound what a connection may cost.
// It never touches the engine beyond reading its atomics.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "service/errors/error.h"

namespace service::metrics {

// The longest a flush tick may lie back for /healthz to answer 200.
inline constexpr std::chrono::seconds kMaxTickAge{5};

// What one connection may cost the listener.
struct ServerLimits {
  // Connections open at once. A new connection beyond it closes the oldest
  // one that is still waiting for its request (so a probe always gets in);
  // when every one is being answered, the new one is closed.
  std::size_t MaxConnections = 64;
  // The whole request head must have arrived this long after the accept;
  // an idle or slow client is closed then.
  std::chrono::milliseconds RequestTime{2000};
  // Any connection is closed this long after its accept, answered or not
  // (a client that does not take its answer).
  std::chrono::milliseconds ConnectionTime{5000};
  // The largest request head (request line and header fields); a longer one
  // is answered 431.
  std::size_t MaxRequestHead = 8 * 1024;
  // Bytes read and dropped after the head before the close (a body the
  // request announced, a second request): reading them lets the answer reach
  // the client instead of being cut off by a reset. A request that
  // announces a body is answered 413 without waiting for it.
  std::size_t MaxDiscard = 8 * 1024;
};

class Server;

// Listens on `addr` ("host:port", ":port" for every interface, "[::1]:port"
// for an IPv6 address). The error tells when the address does not parse or
// cannot be listened on; nothing is left open then.
errors::Constructed<std::shared_ptr<Server>> NewServer(const std::string& addr,
                                                       std::chrono::nanoseconds max_tick_age = kMaxTickAge,
                                                       ServerLimits limits = {});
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
  friend errors::Constructed<std::shared_ptr<Server>> NewServer(const std::string&, std::chrono::nanoseconds,
                                                                ServerLimits);
  Server() = default;
  void Loop();

  ServerLimits limits_;
  std::chrono::nanoseconds max_tick_age_{};
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd: written once by Stop()
  std::thread thread_;
  int port_ = 0;
};

}  // namespace service::metrics
