// A loopback TCP forwarder in front of a real server, for tests that need
// the server to go away and come back without disturbing anyone else who
// uses it: Down() closes the listening socket and every forwarded
// connection (a client then sees its connection reset and new connections
// refused, as with a stopped server); Up() listens on the same port again.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_env {

class TcpProxy {
 public:
  // Forwards listen_host:Port() to target_host:target_port (IPv4 addresses;
  // listen_host may be an address of a network namespace's link of the
  // test's own).
  TcpProxy(std::string target_host, int target_port, std::string listen_host = "127.0.0.1");
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }
  std::string Addr() const { return listen_host_ + ":" + std::to_string(port_); }
  void Down();
  // False when the port could not be bound again.
  bool Up();

 private:
  void Accept(int listener);
  void Pump(int from, int to);

  std::string host_;
  int target_port_;
  std::string listen_host_;
  int port_ = 0;
  std::mutex mu_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // wakes the accepting thread to stop
  std::thread acceptor_;
  std::vector<int> conns_;  // every forwarded socket, both sides
  std::vector<std::thread> pumps_;
};

// A loopback port that takes connections and never answers: a server that
// hangs.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testing_env
