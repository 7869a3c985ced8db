// A platform service played in the benchmark's process: every GET is
// answered with one fixed JSON body (a project list, an asset list).
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace bench_support {

class FixedJSONServer {
 public:
  explicit FixedJSONServer(std::string body) : body_(std::move(body)) {
    server_.Get(
        ".*", [this](const httplib::Request&, httplib::Response& res) { res.set_content(body_, "application/json"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !server_.is_running() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FixedJSONServer() {
    server_.stop();
    thread_.join();
  }
  FixedJSONServer(const FixedJSONServer&) = delete;
  FixedJSONServer& operator=(const FixedJSONServer&) = delete;

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string body_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace bench_support
