/*
 * Forwards TCP connections with one accepting thread and two pump threads per connection, one for
 * each direction. Down stops the acceptor through a pipe, breaks the connections and joins the
 * threads before it closes their sockets; Up starts again on the remembered port. A second small
 * class only listens and never accepts.
 */
#include "testing/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace testing_env {
namespace {

// Port 0 lets the kernel choose a free port. Returns -1 when bind or listen fails; otherwise the
// caller owns the socket.
int Listen(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int Connect(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TcpProxy::TcpProxy(std::string target_host, int target_port, std::string listen_host)
    : host_(std::move(target_host)), target_port_(target_port), listen_host_(std::move(listen_host)) {
  listener_ = Listen(listen_host_, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  // The port the kernel chose is kept, so a later Up can bind the same one.
  port_ = ntohs(a.sin_port);
  Up();
}

TcpProxy::~TcpProxy() { Down(); }

bool TcpProxy::Up() {
  std::lock_guard lk(mu_);
  if (acceptor_.joinable()) return true;
  if (listener_ < 0) listener_ = Listen(listen_host_, port_);
  if (listener_ < 0) return false;
  if (::pipe2(wake_, O_CLOEXEC) != 0) return false;
  acceptor_ = std::thread([this, fd = listener_, wake = wake_[0]] {
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      // The stop signal is looked at first, so a pending connection cannot delay Down.
      if (p[1].revents) return;
      if (p[0].revents) Accept(fd);
    }
  });
  return true;
}

void TcpProxy::Down() {
  std::vector<std::thread> pumps;
  {
    std::lock_guard lk(mu_);
    if (!acceptor_.joinable()) return;
    (void)!::write(wake_[1], "x", 1);
  }
  // Joined without mu_, because the acceptor may be inside Accept, which needs that mutex to
  // finish.
  acceptor_.join();
  {
    std::lock_guard lk(mu_);
    ::close(listener_);
    listener_ = -1;
    ::close(wake_[0]);
    ::close(wake_[1]);
    // Reset, not a clean close: the client sees what a killed server does.
    for (int fd : conns_) {
      // Linger on with a time of zero makes close send a reset; the shutdown below wakes pumps
      // blocked in recv.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::shutdown(fd, SHUT_RDWR);
    }
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
  std::lock_guard lk(mu_);
  // Closed only after the pumps have ended, or a pump could use a descriptor number the system had
  // already given to another file.
  for (int fd : conns_) ::close(fd);
  conns_.clear();
}

void TcpProxy::Accept(int listener) {
  int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  int server = Connect(host_, target_port_);
  if (server < 0) {
    ::close(client);
    return;
  }
  std::lock_guard lk(mu_);
  conns_.push_back(client);
  conns_.push_back(server);
  pumps_.emplace_back([this, client, server] { Pump(client, server); });
  pumps_.emplace_back([this, client, server] { Pump(server, client); });
}

// Copies one direction until the sender ends, then closes only the write side of the other socket,
// so answers can still flow back through the second pump.
void TcpProxy::Pump(int from, int to) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      // send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer into
      // an error instead of a SIGPIPE that would end the process.
      ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) {
        ::shutdown(from, SHUT_RDWR);
        return;
      }
      off += w;
    }
  }
  ::shutdown(to, SHUT_WR);
}

// The kernel completes connections into the listen backlog by itself, so clients connect although
// nothing calls accept.
SilentPort::SilentPort() {
  fd_ = Listen("127.0.0.1", 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

SilentPort::~SilentPort() { ::close(fd_); }

}  // namespace testing_env
