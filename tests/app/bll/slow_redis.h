// A Redis server that answers late: it speaks just enough RESP for the
// client to connect (PING is answered at once) and holds the answer to every
// other command until the test lets it go, then answers each with an error.
// No real Redis can be made slow on purpose; this plays one on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bll_test {

class SlowRedis {
 public:
  SlowRedis() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0) return;
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~SlowRedis() {
    Release();
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lk(mu_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : readers_) t.join();
    for (int fd : conns_) ::close(fd);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // From now on every held and later command is answered (with an error).
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Commands received other than PING.
  int held() const { return held_.load(); }

 private:
  void Accept() {
    for (;;) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lk(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      conns_.push_back(fd);
      readers_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  // Reads RESP arrays of bulk strings and answers them one by one.
  void Serve(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      std::vector<std::string> cmd;
      while (!Parse(buf, cmd)) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      std::string reply;
      if (!cmd.empty() && (cmd[0] == "PING" || cmd[0] == "ping")) {
        reply = "+PONG\r\n";
      } else {
        ++held_;
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return released_ || stopping_; });
        reply = "-ERR the server answered late\r\n";
      }
      if (::write(fd, reply.data(), reply.size()) < 0) return;
    }
  }
  // Takes one complete command off the front of `buf`.
  static bool Parse(std::string& buf, std::vector<std::string>& cmd) {
    cmd.clear();
    std::size_t pos = 0;
    auto line = [&](std::string& out) {
      auto end = buf.find("\r\n", pos);
      if (end == std::string::npos) return false;
      out = buf.substr(pos, end - pos);
      pos = end + 2;
      return true;
    };
    std::string head;
    if (!line(head) || head.empty() || head[0] != '*') return false;
    int n = std::stoi(head.substr(1));
    for (int i = 0; i < n; ++i) {
      std::string len;
      if (!line(len) || len.empty() || len[0] != '$') return false;
      std::size_t l = static_cast<std::size_t>(std::stoi(len.substr(1)));
      if (buf.size() < pos + l + 2) return false;
      cmd.push_back(buf.substr(pos, l));
      pos += l + 2;
    }
    buf.erase(0, pos);
    return true;
  }

  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> held_{0};
  std::vector<int> conns_;
  std::vector<std::thread> readers_;
};

}  // namespace bll_test
