/*
 * Serves the metrics text and the health verdict over HTTP from one thread. NewServer parses the
 * address, opens the listening socket, registers it and an eventfd with epoll, and starts the
 * thread last. Loop then owns every connection and moves each one from reading the request head to
 * writing the answer to draining, with deadlines counted from the accept. Connection state is
 * local to that thread, so it needs no lock; other threads reach it through the eventfd that Stop
 * writes. Stop must join the thread before it closes the descriptors.
 */
#include "service/metrics/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <list>
#include <string_view>
#include <unordered_map>

#include "service/metrics/metrics.h"
#include "service/util/stringx/stringx.h"

namespace service::metrics {

namespace {

namespace stringx = util::stringx;
using Clock = std::chrono::steady_clock;

struct HostPort {
  std::string host;
  int port = 0;
};

// Splits at the last colon, so "[::1]:9464" gives host "::1" and port 9464, while a bare
// "::1:9464" leaves a colon in the host and is refused. An empty host, as in ":9464", becomes the
// IPv4 wildcard address.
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
  // from_chars stops at the first character that is not part of the number, so "80x" is caught by
  // the end check and "-1", which does parse, by the range check. Port 0 passes and lets the
  // system choose one.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || hp.port < 0 || hp.port > 65535)
    return bad("port must be a number from 0 to 65535");
  return hp;
}

// A listening socket on `hp`, non-blocking; -1 with the reason otherwise.
errors::Result<int> Listen(const HostPort& hp, const std::string& addr) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(hp.port);
  if (int rc = ::getaddrinfo(hp.host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return errors::Fail("metrics: cannot listen on " + addr + ": " + ::gai_strerror(rc));
  std::string why = "no address";
  int fd = -1;
  // Tries each resolved address in turn and keeps the first that can be bound and listened on.
  // When none can, the error reports the reason of the last attempt.
  for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    // SO_REUSEADDR only: SO_REUSEPORT would let a second process bind the
    // same address and take half of the scrapes. A busy address must fail.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      // The reason is taken before the close, which may overwrite errno; fd then goes back to -1
      // so that the loop moves on to the next address.
      why = std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return errors::Fail("metrics: cannot listen on " + addr + ": " + why);
  return fd;
}

std::string_view Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// Content-Length is the size of `body` even when head_only leaves it out, as HEAD requires: "not
// found\n" gives 10 either way. `extra` must be whole header lines, each ending in CRLF, because
// it is inserted as it stands.
std::string Answer(int status, std::string_view type, const std::string& body, bool head_only,
                   std::string_view extra = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(Reason(status)) + "\r\n";
  out += "Content-Type: " + std::string(type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += extra;
  out += "Connection: close\r\n\r\n";
  if (!head_only) out += body;
  return out;
}

constexpr std::string_view kText = "text/plain; charset=utf-8";

// Trimmed value of the header field `name` in `head` ("" when absent).
std::string_view Field(std::string_view head, std::string_view name) {
  // Starting at the first line feed skips the request line. Each pass takes the text up to the
  // next line feed, or the rest of the head if there is none, and the first matching field wins.
  std::size_t at = head.find('\n');
  while (at != std::string_view::npos && at + 1 < head.size()) {
    std::size_t end = head.find('\n', at + 1);
    std::string_view line = head.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
    if (std::size_t colon = line.find(':');
        colon != std::string_view::npos && stringx::EqualFold(line.substr(0, colon), name)) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
      return v;
    }
    at = end;
  }
  return {};
}

// A connection moves forward only, from reading to writing to draining, and may be closed in any
// phase. The phase decides which deadline applies and whether a full listener may evict the
// connection.
enum class Phase { kReading, kWriting, kDraining };

struct Conn {
  int fd = -1;
  Clock::time_point accepted;
  Phase phase = Phase::kReading;
  std::string in;
  std::string out;
  // Bytes of `out` already handed to the socket; a later send resumes from here.
  std::size_t sent = 0;
  // Bytes received beyond the request head, held against MaxDiscard while draining.
  std::size_t discarded = 0;
};

}  // namespace

// Only parses: a host that does not resolve or a port already in use passes here and fails later
// in Listen.
errors::Status ValidListenAddr(const std::string& addr) {
  if (auto hp = ParseAddr(addr); !hp) return errors::Fail(hp.error());
  return {};
}

Server::~Server() { Stop(); }

void Server::Stop() {
  // The eventfd is never read, so it stays readable and the stop is seen even if it was written
  // before the thread first waited.
  if (stop_fd_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  // Closed only after the join, since the loop still uses these descriptors until then. Setting
  // them to -1 makes a later call, such as the destructor's after the cleanup, do nothing.
  for (int* fd : {&listen_fd_, &epoll_fd_, &stop_fd_})
    if (*fd >= 0) ::close(std::exchange(*fd, -1));
}

void Server::Loop() {
  // Connections in the order accepted: the oldest first, so the deadlines,
  // which run from the accept, come in list order too.
  std::list<Conn> conns;
  // List iterators stay valid while other connections come and go, so the map can hold them. An
  // entry must leave both containers together, which is why closing goes through close_conn.
  std::unordered_map<int, std::list<Conn>::iterator> by_fd;
  Clock::time_point accept_paused_until{};
  bool accepting = true;

  auto close_conn = [&](std::list<Conn>::iterator it) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->fd, nullptr);
    ::close(it->fd);
    // Erased from the map first, because the key is read from the list node that the next line
    // destroys.
    by_fd.erase(it->fd);
    conns.erase(it);
  };
  // Replaces the whole event mask, so a connection is watched either for reading or for writing,
  // not for both.
  auto watch = [&](const Conn& c, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = c.fd;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
  };
  // Pausing sets an empty event mask and keeps the listener registered; clients that connect
  // meanwhile wait in the kernel's backlog.
  auto set_accepting = [&](bool on) {
    if (on == accepting) return;
    accepting = on;
    epoll_event ev{};
    ev.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
    ev.data.fd = listen_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
  };
  // The answer is written; what the client still sends is read and dropped
  // (up to MaxDiscard) until it closes, so the answer is not lost to a reset.
  auto finish = [&](std::list<Conn>::iterator it) {
    ::shutdown(it->fd, SHUT_WR);
    it->phase = Phase::kDraining;
    it->out.clear();
    watch(*it, EPOLLIN);
  };
  // Sends until the socket is full or the answer is out. If 6000 of 10000 bytes are taken, `sent`
  // stays at 6000 and the next EPOLLOUT continues there. MSG_NOSIGNAL turns a write to a closed
  // peer into an error instead of a SIGPIPE. The connection may be gone on return, so callers must
  // not use `it` afterwards.
  auto send_some = [&](std::list<Conn>::iterator it) {
    while (it->sent < it->out.size()) {
      ssize_t n = ::send(it->fd, it->out.data() + it->sent, it->out.size() - it->sent, MSG_NOSIGNAL);
      if (n > 0) {
        it->sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watch(*it, EPOLLOUT);
        return;
      }
      close_conn(it);
      return;
    }
    finish(it);
  };
  auto respond = [&](std::list<Conn>::iterator it, std::string answer) {
    // Bytes after the head count as dropped.
    it->phase = Phase::kWriting;
    it->out = std::move(answer);
    it->in.clear();
    it->in.shrink_to_fit();
    send_some(it);
  };
  auto handle_head = [&](std::list<Conn>::iterator it, std::size_t head_len) {
    // This view and those cut from it point into `it->in`, which respond clears; each answer is
    // therefore fully built before respond runs.
    std::string_view head(it->in.data(), head_len);
    it->discarded = it->in.size() - head_len;
    std::string_view line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // For "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, so the path is the 12 characters
    // between them, cut to "/metrics" at the question mark.
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1."))
      return respond(it, Answer(400, kText, "bad request\n", false));
    std::string_view method = line.substr(0, sp1);
    std::string_view path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    path = path.substr(0, path.find('?'));
    const bool head_only = method == "HEAD";
    if (method != "GET" && !head_only)
      return respond(it, Answer(405, kText, "method not allowed\n", false, "Allow: GET, HEAD\r\n"));
    std::string_view length = Field(head, "Content-Length");
    // Only an absent length or exactly "0" counts as no body; any Transfer-Encoding value is taken
    // as announcing one.
    if ((!length.empty() && length != "0") || !Field(head, "Transfer-Encoding").empty())
      return respond(it, Answer(413, kText, "request body not accepted\n", head_only));
    if (path == "/metrics") return respond(it, Answer(200, kContentType, Render(Default()), head_only));
    if (path == "/healthz") {
      Health h = Check(Default(), Clock::now(), max_tick_age_);
      return respond(it, Answer(h.ok ? 200 : 503, kText, h.reason + "\n", head_only));
    }
    respond(it, Answer(404, kText, "not found\n", head_only));
  };
  // Reads until the socket is empty. Calls that may close the connection are returned from at
  // once, because `it` may no longer be valid.
  auto on_readable = [&](std::list<Conn>::iterator it) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(it->fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return close_conn(it);  // the client closed, or an error
      if (it->phase == Phase::kDraining) {
        it->discarded += static_cast<std::size_t>(n);
        if (it->discarded > limits_.MaxDiscard) return close_conn(it);
        continue;
      }
      if (it->phase != Phase::kReading) return;
      it->in.append(buf, static_cast<std::size_t>(n));
      // The head ends at an empty line (CRLF CRLF; a bare LF LF is taken too).
      std::size_t head_len = it->in.find("\r\n\r\n");
      if (head_len != std::string::npos) {
        head_len += 4;
      } else if (head_len = it->in.find("\n\n"); head_len != std::string::npos) {
        head_len += 2;
      }
      // A head of exactly MaxRequestHead bytes is accepted. A longer one, even if complete, falls
      // through to the 431 below, since the buffer is at least as long as the head.
      if (head_len != std::string::npos && head_len <= limits_.MaxRequestHead) return handle_head(it, head_len);
      if (it->in.size() > limits_.MaxRequestHead) {
        it->discarded = it->in.size();
        return respond(it, Answer(431, kText, "request head too large\n", false));
      }
    }
  };
  auto on_accept = [&] {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: stop accepting for a moment rather than
          // spinning on a listener that stays readable.
          set_accepting(false);
          accept_paused_until = Clock::now() + std::chrono::milliseconds(100);
        }
        return;
      }
      if (conns.size() >= limits_.MaxConnections) {
        // The list is in accept order, so the first connection not being written to is the oldest
        // that can go, whether it is still reading or already draining.
        auto victim = conns.begin();
        while (victim != conns.end() && victim->phase == Phase::kWriting) ++victim;
        if (victim == conns.end()) {
          ::close(fd);
          continue;
        }
        close_conn(victim);
      }
      conns.push_back(Conn{.fd = fd, .accepted = Clock::now()});
      auto it = std::prev(conns.end());
      by_fd.emplace(fd, it);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    }
  };
  // The time at which `c` is closed unless it is done before.
  auto deadline = [&](const Conn& c) {
    // With the default limits, a connection accepted at 10 s is closed at 12 s if its head is
    // still incomplete, otherwise at 15 s.
    auto whole = c.accepted + limits_.ConnectionTime;
    return c.phase == Phase::kReading ? std::min(whole, c.accepted + limits_.RequestTime) : whole;
  };

  epoll_event events[64];
  for (;;) {
    const auto now = Clock::now();
    for (auto it = conns.begin(); it != conns.end();) {
      // The successor is taken first because close_conn invalidates `it`.
      auto next = std::next(it);
      if (deadline(*it) <= now) close_conn(it);
      it = next;
    }
    if (!accepting && accept_paused_until <= now) set_accepting(true);
    Clock::time_point wake = now + std::chrono::seconds(1);
    for (const auto& c : conns) wake = std::min(wake, deadline(c));
    if (!accepting) wake = std::min(wake, accept_paused_until);
    // Rounded up so that the wait does not end just before the deadline: 0.3 ms left becomes 1 ms,
    // where rounding down would give 0 and spin. The clamp below matters because epoll_wait takes
    // a negative timeout as no limit.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    int n = ::epoll_wait(epoll_fd_, events, 64, static_cast<int>(std::max<long long>(wait, 0)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stop_fd_) {
        for (auto it = conns.begin(); it != conns.end();) close_conn(it++);
        return;
      }
      if (fd == listen_fd_) {
        on_accept();
        continue;
      }
      auto found = by_fd.find(fd);
      // An earlier event in this batch may have evicted the connection through on_accept, so
      // events are matched by descriptor and not by a stored pointer.
      if (found == by_fd.end()) continue;  // closed earlier in this round
      auto it = found->second;
      if (it->phase == Phase::kWriting) {
        if (events[i].events & (EPOLLERR | EPOLLHUP)) {
          close_conn(it);
        } else {
          send_some(it);
        }
      } else {
        // Errors and hang-ups need no check here: recv reports them and on_readable closes the
        // connection.
        on_readable(it);
      }
    }
  }
  for (auto it = conns.begin(); it != conns.end();) close_conn(it++);
}

errors::Constructed<std::shared_ptr<Server>> NewServer(const std::string& addr, std::chrono::nanoseconds max_tick_age,
                                                       ServerLimits limits) {
  STATUS_TRY(HostPort hp, ParseAddr(addr));
  STATUS_TRY(int fd, Listen(hp, addr));
  // From here the Server owns the descriptors, so each early return below closes them through its
  // destructor.
  std::shared_ptr<Server> s(new Server());
  s->limits_ = limits;
  s->max_tick_age_ = max_tick_age;
  s->listen_fd_ = fd;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // Asks the socket for its port, since an address with port 0 does not tell which one was chosen.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return errors::Fail("metrics: cannot listen on " + addr + ": " + std::strerror(errno));
  s->port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  s->epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  s->stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->epoll_fd_ < 0 || s->stop_fd_ < 0)
    return errors::Fail("metrics: cannot listen on " + addr + ": " + std::strerror(errno));
  for (int watched : {s->listen_fd_, s->stop_fd_}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = watched;
    if (::epoll_ctl(s->epoll_fd_, EPOLL_CTL_ADD, watched, &ev) != 0)
      return errors::Fail("metrics: cannot listen on " + addr + ": " + std::strerror(errno));
  }
  // Started last, once all the members Loop reads are set. The raw pointer stays valid because the
  // destructor joins the thread; a shared_ptr held by the thread would keep that destructor from
  // running.
  s->thread_ = std::thread([srv = s.get()] { srv->Loop(); });
  // The cleanup holds a weak reference so that it does not extend the server's life; once the
  // server is gone it does nothing.
  std::weak_ptr<Server> weak = s;
  errors::CleanupFunc cleanup = [weak] {
    if (auto srv = weak.lock()) srv->Stop();
  };
  return std::pair<std::shared_ptr<Server>, errors::CleanupFunc>(std::move(s), std::move(cleanup));
}

}  // namespace service::metrics
