#include "service/metrics/server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <charconv>

#include "service/metrics/metrics.h"

namespace service::metrics {

namespace {

struct HostPort {
  std::string host;
  int port = 0;
};

errors::Result<HostPort> ParseAddr(const std::string& addr) {
  auto bad = [&](std::string_view why) {
    return errors::Fail("metrics: bad listen address \"" + addr + "\": " + std::string(why));
  };
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return bad("want host:port");
  HostPort hp;
  hp.host = addr.substr(0, colon);
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']')
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  else if (hp.host.find(':') != std::string::npos)
    return bad("write an IPv6 address in brackets");
  if (hp.host.empty()) hp.host = "0.0.0.0";
  std::string_view port = std::string_view(addr).substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), hp.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || hp.port < 0 || hp.port > 65535)
    return bad("port must be a number from 0 to 65535");
  return hp;
}

}  // namespace

errors::Status ValidListenAddr(const std::string& addr) {
  if (auto hp = ParseAddr(addr); !hp) return errors::Fail(hp.error());
  return {};
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

errors::Constructed<std::shared_ptr<Server>> NewServer(const std::string& addr, std::chrono::nanoseconds max_tick_age) {
  STATUS_TRY(HostPort hp, ParseAddr(addr));
  std::shared_ptr<Server> s(new Server());
  s->http_ = std::make_unique<httplib::Server>();
  httplib::Server& http = *s->http_;
  http.new_task_queue = [] { return new httplib::ThreadPool(2); };
  // The library's default also sets SO_REUSEPORT, which lets a second
  // process bind the same address and take half of the scrapes. A busy
  // address must fail instead.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Render(Default()), std::string(kContentType).c_str());
  });
  http.Get("/healthz", [max_tick_age](const httplib::Request&, httplib::Response& res) {
    Health h = Check(Default(), std::chrono::steady_clock::now(), max_tick_age);
    res.status = h.ok ? 200 : 503;
    res.set_content(h.reason + "\n", "text/plain; charset=utf-8");
  });

  if (hp.port == 0) {
    s->port_ = http.bind_to_any_port(hp.host);
    if (s->port_ <= 0) return errors::Fail("metrics: cannot listen on " + addr);
  } else {
    if (!http.bind_to_port(hp.host, hp.port)) return errors::Fail("metrics: cannot listen on " + addr);
    s->port_ = hp.port;
  }
  s->thread_ = std::thread([&http] { http.listen_after_bind(); });
  // A stop before the listener runs would be lost; wait until it runs.
  for (int i = 0; i < 5000 && !http.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::weak_ptr<Server> weak = s;
  errors::CleanupFunc cleanup = [weak] {
    if (auto srv = weak.lock()) srv->Stop();
  };
  return std::pair<std::shared_ptr<Server>, errors::CleanupFunc>(std::move(s), std::move(cleanup));
}

}  // namespace service::metrics
