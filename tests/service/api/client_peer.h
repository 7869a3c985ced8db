// The tests' hold on the REST client: its clock, where its exchanges
// connect, and the limit of its media exchanges. Each is set before the
// client is first used.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "service/api/client.h"

namespace service::api {

class ClientPeer {
 public:
  // The clock FindToken compares expiry instants with.
  static void SetClock(Client& c, UnixClock now) { Impl(c).now_ = std::move(now); }
  // Every exchange connects to `host_port` ("127.0.0.1:8080") instead of
  // its URL's host, keeping the URL and its Host header.
  static void ConnectTo(Client& c, std::string host_port) { Impl(c).connect_to_ = std::move(host_port); }
  // The limit of a media exchange instead of kMediaLimit.
  static void SetMediaLimit(Client& c, std::chrono::nanoseconds limit) { Impl(c).media_limit_ = limit; }

 private:
  // ClientImpl is the one implementation of Client (client.h).
  static ClientImpl& Impl(Client& c) { return static_cast<ClientImpl&>(c); }
};

}  // namespace service::api
