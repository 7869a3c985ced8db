// Test support: runs an httplib server that is already bound on a thread of
// its own, and returns once its accept loop runs. A stop() that comes before
// the loop runs does nothing, and the loop would then wait for a connection
// for ever; waiting here closes that window.
//
//   port_ = server_.bind_to_any_port("127.0.0.1");
//   thread_ = testing_env::ServeAfterBind(server_);
//   ...
//   server_.stop();
//   thread_.join();
#pragma once

#include <httplib.h>

#include <chrono>
#include <thread>

namespace testing_env {

// Routes every path of the usual methods to `handler`.
inline void AnswerEveryMethod(httplib::Server& server, const httplib::Server::Handler& handler) {
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
}

inline std::thread ServeAfterBind(httplib::Server& server) {
  std::thread t([&server] { server.listen_after_bind(); });
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !server.is_running() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return t;
}

}  // namespace testing_env
