// Test support for the Redis facade tests:
//   - RawRedis: a plain hiredis connection used to check, independently of the
//     facade, what the server really holds;
//   - FakeRedis: a loopback server speaking just enough RESP to produce the
//     faults a real server cannot (silence, wrong reply types, endless
//     redirections, a connection dropped half-way through a pipeline);
//   - OpenFds(): the number of open file descriptors of this process.
#pragma once

#include <hiredis/hiredis.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/env.h"

namespace redisdb_test {

class RawRedis {
 public:
  explicit RawRedis(const std::string& addr);
  ~RawRedis();
  bool ok() const { return c_ && !c_->err; }

  // Runs one command. Text(): string/status as is, integer in decimal, nil as
  // "(nil)", an error as "ERR!" + text; arrays are not supported by Text().
  std::unique_ptr<redisReply, void (*)(void*)> Cmd(const std::vector<std::string>& args);
  std::string Text(const std::vector<std::string>& args);
  long long Int(const std::vector<std::string>& args);

 private:
  redisContext* c_ = nullptr;
};

// What the fake server does with one received command.
struct Action {
  std::string reply;    // raw RESP bytes to send
  bool close = false;   // then close the connection
  bool silent = false;  // send nothing, keep the connection open
};

class FakeRedis {
 public:
  using Handler = std::function<Action(const std::vector<std::string>& args)>;
  explicit FakeRedis(Handler h);
  ~FakeRedis();

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  int commands() const { return commands_.load(); }
  int connections() const { return connections_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);
  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> commands_{0};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
};

// A listening socket that never accepts and never answers.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

using testing_env::ClosedPort;

int OpenFds();

}  // namespace redisdb_test
