/*
 * Sockets and threads behind the Redis tests, plus a thin synchronous hiredis client. A fake
 * server's accept thread hands every connection to its own worker, which buffers bytes, cuts them
 * into commands and lets the handler choose the reply. The accept thread, workers and destructor
 * share the descriptor list under one mutex, while an atomic flag ends the loops. Teardown order
 * matters: the accept thread is joined before the workers.
 */
#include "support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <stdexcept>

namespace redisdb_test {
namespace {

int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname()
  // reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
    throw std::runtime_error("cannot listen on loopback");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Parses one RESP array of bulk strings from the front of `buf`; false when
// incomplete.
bool ParseCommand(std::string& buf, std::vector<std::string>& args) {
  // `buf` is erased only after a whole command, so an incomplete one is parsed again from its
  // start when more bytes arrive. For "*1\r\n$4\r\nPING\r\n", `pos` is 8 after the two headers,
  // and 8 + 4 + 2 = 14 bytes must be present.
  args.clear();
  std::size_t pos = 0;
  auto line = [&](std::string& out) {
    auto e = buf.find("\r\n", pos);
    if (e == std::string::npos) return false;
    out = buf.substr(pos, e - pos);
    pos = e + 2;
    return true;
  };
  std::string l;
  if (!line(l) || l.empty() || l[0] != '*') return false;
  int n = std::stoi(l.substr(1));
  for (int i = 0; i < n; ++i) {
    if (!line(l) || l.empty() || l[0] != '$') return false;
    std::size_t len = std::stoul(l.substr(1));
    if (buf.size() < pos + len + 2) return false;
    args.push_back(buf.substr(pos, len));
    pos += len + 2;
  }
  buf.erase(0, pos);
  return true;
}

}  // namespace

RawRedis::RawRedis(const std::string& addr) {
  auto colon = addr.rfind(':');
  c_ = redisConnect(addr.substr(0, colon).c_str(), std::stoi(addr.substr(colon + 1)));
}

RawRedis::~RawRedis() {
  if (c_) redisFree(c_);
}

std::unique_ptr<redisReply, void (*)(void*)> RawRedis::Cmd(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  // Explicit lengths let arguments contain NUL bytes. A null result means that the connection
  // failed, not that the key is missing.
  void* r = redisCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data());
  return {static_cast<redisReply*>(r), freeReplyObject};
}

std::string RawRedis::Text(const std::vector<std::string>& args) {
  auto r = Cmd(args);
  if (!r) return "ERR! connection: " + std::string(c_->errstr);
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS: return std::string(r->str, r->len);
    case REDIS_REPLY_INTEGER: return std::to_string(r->integer);
    case REDIS_REPLY_NIL: return "(nil)";
    case REDIS_REPLY_ERROR: return "ERR! " + std::string(r->str, r->len);
    default: return "(array)";
  }
}

long long RawRedis::Int(const std::vector<std::string>& args) {
  auto r = Cmd(args);
  // -999999 marks a failed command or a non-integer reply.
  if (!r || r->type != REDIS_REPLY_INTEGER) return -999999;
  return r->integer;
}

FakeRedis::FakeRedis(Handler h) : handler_(std::move(h)) {
  listen_fd_ = ListenLoopback(&port_);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeRedis::~FakeRedis() {
  stop_ = true;
  acceptor_.join();
  {
    // The lock keeps a worker from closing a descriptor during this loop. It must be released
    // before the joins, because Serve() takes it on its way out.
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
}

void FakeRedis::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms timeout lets the loop notice `stop_` without a new connection.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lk(mu_);
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeRedis::Serve(int fd) {
  std::string buf;
  std::vector<std::string> args;
  char chunk[4096];
  bool open = true;
  while (open && !stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    // One recv() may bring several pipelined commands, or part of one.
    while (open && ParseCommand(buf, args)) {
      ++commands_;
      Action a = handler_(args);
      // `silent` wins over `reply` and `close`.
      if (a.silent) continue;
      if (!a.reply.empty()) ::send(fd, a.reply.data(), a.reply.size(), MSG_NOSIGNAL);
      if (a.close) open = false;
    }
  }
  // Closed here so the client sees EOF; the destructor's shutdown() is then a no-op.
  std::lock_guard lk(mu_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  std::erase(fds_, fd);
}

// The kernel completes handshakes from the backlog, so a client can connect and then wait for an
// answer.
SilentListener::SilentListener() { fd_ = ListenLoopback(&port_); }
SilentListener::~SilentListener() { ::close(fd_); }

int OpenFds() {
  // The count includes ".", ".." and the scan's own descriptor, so compare two calls.
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace redisdb_test
