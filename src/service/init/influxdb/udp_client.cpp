// The UDP side of the InfluxDB 1.x client: line protocol in datagrams.
//
// The socket is connected once at creation, so every datagram goes to the
// one listener and errors the kernel reports for earlier datagrams (an ICMP
// "port unreachable") surface on later sends.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "service/init/influxdb/client.h"
#include "service/util/formatx/formatx.h"

namespace service::init::influxdb {

using errors::Fail;
using util::formatx::Sprintf;

// Packs lines greedily in their given order, joined by line breaks with none at the end. With a
// payload of 10, lines of 4, 5 and 3 bytes give datagrams of 10 (4+1+5) and 3 bytes.
errors::Result<std::vector<std::string>> PackDatagrams(const std::vector<std::string>& lines,
                                                       std::size_t payload_size) {
  std::vector<std::string> out;
  std::string current;
  for (const auto& line : lines) {
    // This also ensures that the overflow branch below is entered only with a non-empty current,
    // so no empty datagram is produced.
    if (line.size() > payload_size)
      return Fail(Sprintf("line of %d bytes does not fit into a datagram of %d bytes", line.size(), payload_size));
    std::size_t need = current.empty() ? line.size() : current.size() + 1 + line.size();
    if (need > payload_size) {
      out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before being filled again.
      current.clear();
    }
    if (!current.empty()) current += '\n';
    current += line;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const noexcept { freeaddrinfo(a); }
};

class UDPClient final : public Client {
 public:
  UDPClient(int fd, std::size_t payload) : fd_(fd), payload_(payload) {}
  ~UDPClient() override { (void)Close(); }

  // Sends nothing, so success says nothing about whether a listener exists.
  errors::Status Ping(const context::Context&, std::chrono::seconds) override { return {}; }

  errors::Result<Response> Query(const context::Context&, const influxdb::Query&) override {
    return Fail("querying via UDP is not supported");
  }

  errors::Result<Response> QueryRows(const context::Context&, const influxdb::Query&, RowVisitor&) override {
    return Fail("querying via UDP is not supported");
  }

  // The whole batch is encoded and packed before the lock is taken, so a point that does not fit
  // fails the call with nothing sent. Once sending has begun, an error can leave earlier datagrams
  // already delivered to the network.
  errors::Status Write(const context::Context& ctx, const BatchPoints& bp) override {
    if (bp.Points.empty()) return {};
    if (!ValidPrecision(bp.Precision)) return Fail(Sprintf("unknown precision %q", bp.Precision));
    // The listener reads timestamps in its own precision, nanoseconds unless
    // configured otherwise: the batch's precision only truncates the time.
    std::vector<std::string> lines;
    for (const auto& p : bp.Points) {
      STATUS_TRY(auto parts, p.Truncated(bp.Precision).SplitLines("ns", payload_));
      for (auto& l : parts) lines.push_back(std::move(l));
    }
    STATUS_TRY(auto datagrams, PackDatagrams(lines, payload_));
    // Shared mode lets several writers send at once, while Close waits until they finish. Without
    // it the descriptor could be closed, and its number reused by another file, between two sends.
    std::shared_lock lock(mu_);
    if (fd_ < 0) return Fail("write udp: client is closed");
    for (const auto& d : datagrams) {
      // Checked before each datagram, so a cancelled context stops a long batch partway.
      if (auto err = ctx.Err()) return Fail(err->Wrap("write udp: "));
      ssize_t n;
      // A send interrupted by a signal before transmitting anything is repeated rather than
      // reported.
      do {
        n = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return Fail(Sprintf("write udp: %s", std::strerror(errno)));
    }
    return {};
  }

  // A repeated call succeeds without doing anything, which lets the destructor call it after an
  // explicit Close.
  errors::Status Close() override {
    std::unique_lock lock(mu_);
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    // Cleared even when close reports an error: on Linux the descriptor is released anyway, and a
    // second close could hit an unrelated file.
    fd_ = -1;
    if (rc != 0) return Fail(Sprintf("close udp: %s", std::strerror(errno)));
    return {};
  }

 private:
  std::shared_mutex mu_;  // writers share the socket; Close takes it alone
  int fd_;
  const std::size_t payload_;
};

}  // namespace

errors::Result<std::shared_ptr<Client>> NewUDPClient(UDPConfig cfg) {
  const std::string& addr = cfg.Addr;
  // The last colon separates the port, since an IPv6 host contains colons itself: "[::1]:8089"
  // splits into "[::1]" and "8089", and the brackets are then removed for the resolver.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail(Sprintf("address %s: missing port in address", addr));
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) return Fail(Sprintf("address %s: missing port in address", addr));
  if (cfg.PayloadSize == 0) cfg.PayloadSize = kUDPPayloadSize;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  // An address such as ":8089" has an empty host; a null name without AI_PASSIVE resolves to the
  // loopback address.
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &raw);
  if (gai != 0) return Fail(Sprintf("resolve udp address %s: %s", addr, ::gai_strerror(gai)));
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  std::string last_error = "no address";
  // Takes the first resolved address whose socket connects. If all of them fail, the error shows
  // the reason of the last attempt.
  for (addrinfo* a = list.get(); a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    // Connecting a datagram socket exchanges no packets; it fixes the peer, so that send needs no
    // address.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      // Saved before close, which may overwrite errno.
      last_error = std::strerror(errno);
      ::close(fd);
      continue;
    }
    return std::shared_ptr<Client>(std::make_shared<UDPClient>(fd, cfg.PayloadSize));
  }
  return Fail(Sprintf("dial udp %s: %s", addr, last_error));
}

}  // namespace service::init::influxdb
