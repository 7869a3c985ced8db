// The listener under clients that try to hold it: idle and slow connections,
// many of them, oversized heads and bodies. Real sockets on loopback.
#include "service/metrics/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace service::metrics {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connected, blocking socket to 127.0.0.1:port (-1 when refused).
int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything the server sends until it closes, or until `limit` has passed.
// `closed` tells whether it closed (end of stream or reset) within the limit.
std::string ReadToClose(int fd, std::chrono::milliseconds limit, bool* closed = nullptr) {
  std::string got;
  const auto end = Clock::now() + limit;
  if (closed) *closed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return got;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return got;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Whether the server has closed `fd` (end of stream or reset), looking
// without waiting.
bool ClosedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

struct Exchange {
  std::string answer;
  Clock::duration took{};
};

// One request on a fresh connection, read until the server closes.
Exchange Ask(int port, const std::string& request) {
  const auto start = Clock::now();
  int fd = Dial(port);
  if (fd < 0) return {};
  Exchange e;
  if (SendAll(fd, request)) e.answer = ReadToClose(fd, 5s);
  e.took = Clock::now() - start;
  ::close(fd);
  return e;
}

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerLimits limits = {}) {
    auto built = NewServer("127.0.0.1:0", kMaxTickAge, limits);
    ASSERT_TRUE(built) << built.error().Text();
    std::tie(server_, stop_) = std::move(*built);
    port_ = server_->Port();
  }
  void TearDown() override {
    if (stop_) stop_();
    for (int fd : open_) ::close(fd);
  }
  int Keep(int fd) {
    if (fd >= 0) open_.push_back(fd);
    return fd;
  }

  std::shared_ptr<Server> server_;
  errors::CleanupFunc stop_;
  int port_ = 0;
  std::vector<int> open_;
};

// A thousand idle connections and a few clients that send one byte a second:
// the probes still get their answers at once, and the listener keeps only a
// bounded number of connections open.
TEST_F(ServerTest, IdleAndSlowClientsDoNotHoldTheProbes) {
  constexpr int kIdle = 1000, kSlow = 5;
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur < 2 * kIdle + 200) {
    nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 2 * kIdle + 200);
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  ASSERT_GE(nofile.rlim_cur, static_cast<rlim_t>(2 * kIdle + 100)) << "descriptor limit too low for the test";
  ServerLimits limits;
  limits.MaxConnections = 64;
  ASSERT_NO_FATAL_FAILURE(Start(limits));

  std::atomic<bool> done{false};
  std::vector<std::thread> slow;
  for (int i = 0; i < kSlow; ++i)
    slow.emplace_back([&, fd = Keep(Dial(port_))] {
      const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
      for (std::size_t at = 0; !done && at < request.size(); ++at) {
        if (::send(fd, &request[at], 1, MSG_NOSIGNAL) != 1) return;
        for (int t = 0; t < 10 && !done; ++t) std::this_thread::sleep_for(100ms);
      }
    });
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = Keep(Dial(port_));
    ASSERT_GE(fd, 0) << "connection " << i << " refused";
    idle.push_back(fd);
  }
  // An idle keep-alive client: one request answered, then it sits there.
  int kept = Keep(Dial(port_));
  ASSERT_TRUE(SendAll(kept, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"));

  Clock::duration worst{};
  for (int i = 0; i < 20; ++i) {
    for (const char* path : {"/healthz", "/metrics"}) {
      auto e = Ask(port_, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      const std::string line = StatusLine(e.answer);
      EXPECT_TRUE(line == "HTTP/1.1 200 OK" || (line == "HTTP/1.1 503 Service Unavailable" && path[1] == 'h'))
          << path << ": " << line;
      worst = std::max(worst, e.took);
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(worst, 100ms) << "slowest probe " << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()
                          << " ms";

  // The server kept at most MaxConnections of the thousand; the others were
  // closed (the oldest first) to let newer ones in.
  int closed = 0;
  for (int fd : idle) closed += ClosedByServer(fd);
  EXPECT_GE(closed, kIdle - static_cast<int>(limits.MaxConnections)) << closed;
  // The keep-alive client got its answer and was closed after it.
  bool kept_closed = false;
  EXPECT_NE(ReadToClose(kept, 1s, &kept_closed).find("Connection: close"), std::string::npos);
  EXPECT_TRUE(kept_closed);
  done = true;
  for (auto& t : slow) t.join();
}

// Idle and slow connections are closed after the request time; a client that
// never takes its answer, after the connection time.
TEST_F(ServerTest, IdleAndSlowConnectionsAreClosedAfterTheirLimits) {
  ServerLimits limits;
  limits.RequestTime = 300ms;
  limits.ConnectionTime = 1500ms;
  ASSERT_NO_FATAL_FAILURE(Start(limits));

  int idle = Keep(Dial(port_));
  int slow = Keep(Dial(port_));
  const auto start = Clock::now();
  std::thread dribble([&] {
    const std::string request = "GET /healthz HTTP/1.1\r\n\r\n";
    for (char c : request) {
      if (::send(slow, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  bool idle_closed = false, slow_closed = false;
  ReadToClose(idle, 3s, &idle_closed);
  const auto idle_took = Clock::now() - start;
  std::string slow_got = ReadToClose(slow, 3s, &slow_closed);
  const auto slow_took = Clock::now() - start;
  dribble.join();
  EXPECT_TRUE(idle_closed);
  EXPECT_GE(idle_took, 250ms);
  EXPECT_LT(idle_took, 1s);
  EXPECT_TRUE(slow_closed);
  EXPECT_TRUE(slow_got.empty()) << "the request came too slowly to be answered: " << slow_got;
  EXPECT_LT(slow_took, 1s);
}

// What a request may not carry: a head beyond the limit, a body. Each is
// answered without the server waiting for, or reading, more than a few KiB.
TEST_F(ServerTest, OversizedHeadsAndBodiesAreAnsweredAtOnce) {
  const ServerLimits limits;
  ASSERT_NO_FATAL_FAILURE(Start(limits));
  struct Case {
    std::string name, request, status;
  };
  const std::string big_field = "X-Filler: " + std::string(16 * 1024, 'a') + "\r\n";
  const std::vector<Case> cases = {
      {"head too large", "GET /healthz HTTP/1.1\r\n" + big_field + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"head too large, never ended", "GET /healthz HTTP/1.1\r\n" + big_field,
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"body announced", "GET /healthz HTTP/1.1\r\nContent-Length: 40000000\r\n\r\n" + std::string(2048, 'b'),
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked body", "GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'b'),
       "HTTP/1.1 413 Payload Too Large"},
      {"other method", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"unknown path", "GET /debug HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"not HTTP", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"query ignored", "GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Ask(port_, c.request);
    EXPECT_EQ(StatusLine(e.answer), c.status);
    // Answered at once: the client sent only part of what it announced and
    // the server did not wait out a limit for the rest.
    EXPECT_LT(e.took, limits.RequestTime);
  }
  // HEAD: the head of the GET answer, no body.
  auto head = Ask(port_, "HEAD /metrics HTTP/1.1\r\n\r\n");
  ASSERT_EQ(StatusLine(head.answer), "HTTP/1.1 200 OK");
  EXPECT_NE(head.answer.find("Content-Length: "), std::string::npos);
  EXPECT_TRUE(head.answer.ends_with("\r\n\r\n")) << head.answer.substr(head.answer.size() - 40);

  // A client that goes on sending its 40 MB body after the answer is cut off
  // after a few KiB more; it cannot make the server read it all.
  int fd = Keep(Dial(port_));
  ASSERT_TRUE(SendAll(fd, "GET /healthz HTTP/1.1\r\nContent-Length: 40000000\r\n\r\n"));
  std::size_t sent = 0;
  const std::string chunk(64 * 1024, 'b');
  const auto start = Clock::now();
  while (sent < 40'000'000 && Clock::now() - start < 3s) {
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (n <= 0) break;  // reset by the server
    sent += static_cast<std::size_t>(n);
  }
  // What the kernel's buffers take on both sides, not what the server read.
  EXPECT_LT(sent, 20'000'000u) << "the server took the body";
}

}  // namespace
}  // namespace service::metrics
