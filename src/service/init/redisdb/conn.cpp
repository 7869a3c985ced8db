/*
 * Opens connections to Redis nodes, plain or through TLS, encodes commands as RESP and moves the
 * bytes of several connections in one poll loop. Dial resolves and connects a non-blocking socket,
 * then runs the handshake when TLS is asked for, all under one deadline. Run writes each batch
 * through Send, passes what Recv reads to that connection's hiredis reader, and stores the
 * converted replies in the order they arrive. The reader keeps a half-received reply between
 * reads, so a connection is usable for another command only after its expected replies are in;
 * otherwise it is marked broken.
 */
#include "service/init/redisdb/conn.h"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>

namespace service::init::redisdb {
namespace {

// Longest single poll(): waits are sliced so that a cancelled context is
// noticed promptly even when the socket stays silent.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

std::string ErrnoText(int e) { return std::strerror(e); }

// Rounds up, because 300 microseconds cut to 0 ms would make the caller's loop spin until the
// deadline; it gives 1 instead. A wait of 120 ms is cut to the 50 ms slice, and a negative one
// becomes 0, since poll() takes a negative timeout as no limit.
int PollMillis(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(d, kPollSlice)).count();
  return static_cast<int>(std::max<int64_t>(ms, 0));
}

// What a reader of ours keeps beside hiredis's state.
struct ReaderState {
  long long refused = 0;  // the count of an array refused as too long
};

// hiredis's own reply functions (static in the library), taken from a reader.
const redisReplyObjectFunctions& LibraryFunctions() {
  // Built once, on first use: a throwaway reader is created just to copy its function table. If
  // that reader cannot be allocated the table stays empty, which NewReader checks through
  // createArray.
  static const redisReplyObjectFunctions fns = [] {
    redisReplyObjectFunctions f{};
    if (redisReader* r = redisReaderCreate()) {
      f = *r->fn;
      redisReaderFree(r);
    }
    return f;
  }();
  return fns;
}

// hiredis calls this when it has read an array's header, before any element. A count of 16777216
// (1 << 24) still goes to the library's own function; 16777217 is noted in the reader's state and
// refused before memory is reserved for it.
void* CreateBoundedArray(const redisReadTask* task, int elements) {
  if (elements > detail::kMaxReplyElements) {
    if (auto* state = static_cast<ReaderState*>(task->privdata)) state->refused = elements;
    return nullptr;  // hiredis stops with an error
  }
  return LibraryFunctions().createArray(task, elements);
}

}  // namespace

redisReader* detail::NewReader() {
  // Static because the reader keeps a pointer to this table rather than a copy, so it must outlive
  // the readers made from it. Only createArray differs from the library's functions.
  static redisReplyObjectFunctions fns = [] {
    redisReplyObjectFunctions f = LibraryFunctions();
    // An empty library table keeps createArray null, so the check below returns nullptr instead of
    // handing out a reader that would call through null pointers.
    f.createArray = f.createArray ? CreateBoundedArray : nullptr;
    return f;
  }();
  if (fns.createArray == nullptr) return nullptr;
  auto* state = new (std::nothrow) ReaderState;
  if (state == nullptr) return nullptr;
  redisReader* r = redisReaderCreateWithFunctions(&fns);
  if (r == nullptr) {
    delete state;
    return nullptr;
  }
  // hiredis passes this pointer on in each read task, which is how CreateBoundedArray reaches the
  // state of the reader it is working for.
  r->privdata = state;
  return r;
}

// Takes nullptr, as a Conn whose reader could not be created still gets destroyed. The state goes
// first: redisReaderFree does not free privdata, and after it the pointer could no longer be read.
void detail::FreeReader(redisReader* r) {
  if (r == nullptr) return;
  delete static_cast<ReaderState*>(r->privdata);
  redisReaderFree(r);
}

// A refused array looks like an allocation failure to hiredis, so its own text would mislead; the
// noted count takes precedence over errstr.
std::string detail::ReaderError(const redisReader* r) {
  if (const auto* state = static_cast<const ReaderState*>(r->privdata); state && state->refused > 0)
    return "reply of " + std::to_string(state->refused) + " elements, more than the " +
           std::to_string(kMaxReplyElements) + " accepted";
  return r->errstr;
}

// Copies the whole tree, so the caller may free the hiredis reply right afterwards. Strings are
// copied by length and keep embedded zero bytes, arrays recurse, and a type without a case here
// becomes kNil just as a nil reply does.
Reply detail::ConvertReply(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(ConvertReply(r->element[i]));
      break;
    default: out.type = Reply::Type::kNil; break;
  }
  return out;
}

namespace {

// The prefix counts bytes, so the value may hold line breaks or zero bytes without escaping; an
// empty value becomes "$0\r\n\r\n". The 24-byte buffer fits the 20 digits of the largest 64-bit
// size, and to_chars writes no terminator, hence the append up to res.ptr.
void AppendBulk(std::string& out, std::string_view s) {
  char num[24];
  out += '$';
  auto res = std::to_chars(num, num + sizeof num, s.size());
  out.append(num, res.ptr);
  out += "\r\n";
  out += s;
  out += "\r\n";
}

void AppendHeader(std::string& out, std::size_t n) {
  char num[24];
  out += '*';
  auto res = std::to_chars(num, num + sizeof num, n);
  out.append(num, res.ptr);
  out += "\r\n";
}

}  // namespace

// Splits at the last colon, or after the bracket for IPv6: in "[::1]:6379" the bracket closes at
// index 4, so the host is "::1" and the port starts at index 6. An empty host, as in ":6379",
// means localhost, while text keeps the address as given.
Result<Addr> ParseAddr(std::string_view text) {
  Addr a;
  a.text = std::string(text);
  std::string_view host, port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return Fail("redis: invalid address \"" + a.text + "\" (want host:port)");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return Fail("redis: invalid address \"" + a.text + "\" (want host:port)");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  int p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars stops at the first non-digit without an error, so the end pointer must be compared
  // too: "6379x" would otherwise pass as 6379. Ports 0 and above 65535 are refused.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p <= 0 || p > 65535)
    return Fail("redis: invalid port in address \"" + a.text + "\"");
  a.host = host.empty() ? "localhost" : std::string(host);
  a.port = std::string(port);
  return a;
}

// Appends without clearing, so several commands can be queued in one buffer and sent together.
// {"GET", "a"} adds "*2\r\n$3\r\nGET\r\n$1\r\na\r\n".
void AppendCommand(std::string& out, std::span<const std::string> args) {
  AppendHeader(out, args.size());
  for (const auto& a : args) AppendBulk(out, a);
}

void AppendCommand(std::string& out, std::initializer_list<std::string_view> args) {
  AppendHeader(out, args.size());
  for (auto a : args) AppendBulk(out, a);
}

// Takes ownership of the descriptor. The reader may come out null when memory is short; Dial
// checks for that before it uses the connection.
Conn::Conn(int fd, Addr addr) : fd_(fd), addr_(std::move(addr)), reader_(detail::NewReader()) {}

// Also serves connections that were never closed explicitly. After Close the descriptor is -1 and
// is not closed again, but the TLS object and the reader live until here.
Conn::~Conn() {
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
  detail::FreeReader(reader_);
}

// Calling it again does nothing and reports no error. The TLS goodbye is skipped on a broken
// connection, because OpenSSL forbids SSL_shutdown after a fatal error on the stream.
std::optional<std::string> Conn::Close() {
  if (fd_ < 0) return std::nullopt;
  if (ssl_ && !broken_) {
    (void)SSL_shutdown(ssl_);  // close_notify, once; no wait for the answer
    // OpenSSL's error queue belongs to the thread, so a leftover from this connection could be
    // taken for a failure of the next one.
    ERR_clear_error();
  }
  int fd = fd_;
  // Cleared before close() so that a failed close is not repeated by the destructor, when the
  // number may already belong to another descriptor.
  fd_ = -1;
  if (::close(fd) != 0) return "close " + addr_.text + ": " + ErrnoText(errno);
  return std::nullopt;
}

bool Conn::Stale() const {
  if (fd_ < 0) return true;
  // Bytes already decrypted no longer sit in the socket, so the poll below would miss them.
  if (ssl_ && SSL_pending(ssl_) > 0) return true;
  pollfd p{fd_, POLLIN, 0};
  int rc = ::poll(&p, 1, 0);
  if (rc == 0) return false;
  // Without TLS, readiness alone settles it: an idle connection has no reply due, so input is
  // either stray data or the end of the stream. A failed poll counts as stale too.
  if (!ssl_ || rc < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return true;
  // With TLS the input may be records for the TLS layer alone (session
  // tickets a server sends after the handshake): take those in; only data
  // or the end of the stream makes the connection unusable.
  char c;
  int n = SSL_peek(ssl_, &c, 1);
  if (n > 0) return true;
  int e = SSL_get_error(ssl_, n);
  ERR_clear_error();
  // WANT_READ means the peek used up records meant for the TLS layer and found no application
  // data, so the connection is still good.
  return e != SSL_ERROR_WANT_READ;
}

bool Conn::Buffered() const { return ssl_ && SSL_pending(ssl_) > 0; }

// The flags are set only on the TLS paths of Send and Recv, so a plain connection waits for
// POLLOUT to write and POLLIN to read.
short Conn::SendEvents() const { return send_wants_read_ ? POLLIN : POLLOUT; }
short Conn::RecvEvents() const { return recv_wants_write_ ? POLLOUT : POLLIN; }

// May take fewer than len bytes; n says how many, and the caller moves its offset by that. kWait
// means nothing was taken and the same call is to be repeated after a poll on SendEvents().
Conn::Io Conn::Send(const char* data, std::size_t len, std::size_t& n, std::string& err) {
  n = 0;
  if (!ssl_) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would by
    // default end the process.
    ssize_t k = ::send(fd_, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k >= 0) {
      n = static_cast<std::size_t>(k);
      return Io::kDone;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Io::kWait;
    err = ErrnoText(errno);
    return Io::kFailed;
  }
  send_wants_read_ = false;
  // SSL_get_error also looks at the thread's error queue, and the SYSCALL case below reads errno,
  // so both must start empty to describe this call alone.
  ERR_clear_error();
  errno = 0;
  // The length is an int, so one call is capped at 1 GiB. OpenSSL wants a write that had to wait
  // repeated with the same data; Run does that, as it advances its offset only on kDone.
  int k = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(len, 1 << 30)));
  if (k > 0) {
    n = static_cast<std::size_t>(k);
    return Io::kDone;
  }
  switch (SSL_get_error(ssl_, k)) {
    case SSL_ERROR_WANT_WRITE: return Io::kWait;
    case SSL_ERROR_WANT_READ: send_wants_read_ = true; return Io::kWait;
    case SSL_ERROR_ZERO_RETURN: return Io::kClosed;
    case SSL_ERROR_SYSCALL:
      if (errno == 0 || errno == EPIPE) return Io::kClosed;
      err = ErrnoText(errno);
      return Io::kFailed;
    default: err = "tls: " + OpenSSLErrors(); return Io::kFailed;
  }
}

// Mirrors Send for input. A zero from recv is the peer's end of stream, reported as kClosed, while
// an interrupted or empty read is kWait and leaves the connection usable.
Conn::Io Conn::Recv(char* buf, std::size_t len, std::size_t& n, std::string& err) {
  n = 0;
  if (!ssl_) {
    ssize_t k = ::recv(fd_, buf, len, MSG_DONTWAIT);
    if (k > 0) {
      n = static_cast<std::size_t>(k);
      return Io::kDone;
    }
    if (k == 0) return Io::kClosed;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Io::kWait;
    err = ErrnoText(errno);
    return Io::kFailed;
  }
  recv_wants_write_ = false;
  ERR_clear_error();
  errno = 0;
  int k = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(len, 1 << 30)));
  if (k > 0) {
    n = static_cast<std::size_t>(k);
    return Io::kDone;
  }
  switch (SSL_get_error(ssl_, k)) {
    case SSL_ERROR_WANT_READ: return Io::kWait;
    case SSL_ERROR_WANT_WRITE: recv_wants_write_ = true; return Io::kWait;
    case SSL_ERROR_ZERO_RETURN: return Io::kClosed;
    case SSL_ERROR_SYSCALL:
      if (errno == 0) return Io::kClosed;  // the peer ended the stream without close_notify
      err = ErrnoText(errno);
      return Io::kFailed;
    default: {
      // A server that refuses our certificate says so in an alert, which
      // with TLS 1.3 arrives after the client's side of the handshake.
      std::string text = OpenSSLErrors();
      err = "tls: " + (text.empty() ? std::string("protocol error") : text);
      return Io::kFailed;
    }
  }
}

namespace {

// The buffer is sized for IPv6 and so also holds the 4 bytes of an IPv4 address. The answer
// decides whether Handshake checks the certificate for an address or for a name.
bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Why the handshake failed, in words an operator can act on.
std::string HandshakeFailure(SSL* ssl, const TlsContext& tls, const std::string& name) {
  const long verify = SSL_get_verify_result(ssl);
  unsigned long first = ERR_peek_error();
  std::string lib = OpenSSLErrors();
  // The verify result is more exact than the error queue, which would only say that verification
  // failed, so it is examined first.
  if (verify != X509_V_OK) {
    std::string why = X509_verify_cert_error_string(verify);
    switch (verify) {
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "certificate verify failed: the server's certificate is not for \"" + name + "\"";
      case X509_V_ERR_CERT_HAS_EXPIRED: return "certificate verify failed: the server's certificate has expired";
      case X509_V_ERR_CERT_NOT_YET_VALID: return "certificate verify failed: the server's certificate is not yet valid";
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        return std::string("certificate verify failed: the server's certificate is not signed by ") +
               (tls.own_ca() ? "a CA in Redis.TLSCAFile" : "a CA the system trusts") + " (" + why + ")";
      default: return "certificate verify failed: " + why;
    }
  }
  // A server speaking plain TCP has its first bytes read as a TLS record header, which shows up as
  // a wrong version or an impossible length.
  if (ERR_GET_LIB(first) == ERR_LIB_SSL) {
    const int reason = ERR_GET_REASON(first);
    if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
        reason == SSL_R_UNKNOWN_PROTOCOL)
      return "the server does not answer in TLS (a plain-TCP port?): " + lib;
  }
  return lib.empty() ? "protocol error" : lib;
}

}  // namespace

// Expects a connected non-blocking socket and works against the deadline of the whole dial, not a
// fresh one. On failure the TLS object stays in the connection and is freed with it.
Status Conn::Handshake(const Context& ctx, const TlsContext& tls, Clock::time_point deadline) {
  const std::string what = "tls handshake with " + addr_.text + ": ";
  ERR_clear_error();
  ssl_ = SSL_new(tls.ctx());
  BIO* bio = ssl_ ? NewSocketBio(fd_) : nullptr;
  if (!bio) return Fail(what + "cannot set up: " + OpenSSLErrors(), errors::Code::kTransport);
  SSL_set_bio(ssl_, bio, bio);  // the connection owns it from here
  const std::string& name = tls.VerifyName(addr_.host);
  // An IP address is matched against the addresses in the certificate and is not sent as a server
  // name, since that TLS extension carries host names only.
  if (IsIPLiteral(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str()) != 1)
      return Fail(what + "cannot verify the address " + name + ": " + OpenSSLErrors(), errors::Code::kTransport);
  } else {
    // The name the certificate must carry, also sent as the server name.
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl_, name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl_, name.c_str()) != 1)
      return Fail(what + "cannot verify the name " + name + ": " + OpenSSLErrors(), errors::Code::kTransport);
  }
  // SSL_connect resumes where it stopped, so it is called again after each wait until it returns 1
  // or fails for good.
  while (true) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_connect(ssl_);
    if (rc == 1) return Ok();
    short ev = 0;
    switch (SSL_get_error(ssl_, rc)) {
      case SSL_ERROR_WANT_READ: ev = POLLIN; break;
      case SSL_ERROR_WANT_WRITE: ev = POLLOUT; break;
      case SSL_ERROR_SYSCALL:
        // An empty queue means the failure came from the socket: errno 0 is a closed stream,
        // anything else a system error. With queued errors the default case words them.
        if (ERR_peek_error() == 0)
          return Fail(what + (errno == 0 ? std::string("the server closed the connection") : ErrnoText(errno)),
                      errors::Code::kTransport);
        [[fallthrough]];
      default: return Fail(what + HandshakeFailure(ssl_, tls, name), errors::Code::kTransport);
    }
    // Each slice of at most 50 ms ends in a fresh check of context and deadline; a timeout or
    // EINTR just goes round again. Error events also leave the loop, and the next SSL_connect
    // reports them.
    while (true) {
      if (auto e = ctx.Err()) return Fail(*e);
      auto now = Clock::now();
      if (now >= deadline)
        return Fail(what + "i/o timeout (no TLS answer: a plain-TCP port?)", errors::Code::kTransport);
      pollfd p{fd_, ev, 0};
      int n = ::poll(&p, 1, PollMillis(deadline - now));
      if (n < 0 && errno != EINTR) return Fail(what + "poll: " + ErrnoText(errno), errors::Code::kTransport);
      if (n > 0) break;
    }
  }
}

// Tries the resolved addresses in order until one connects, and if none does reports the last
// failure. The deadline is set before the lookup, so time spent there and on earlier addresses is
// taken from the later ones.
Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, const Addr& addr, Clock::duration dial_timeout,
                                         const TlsContext* tls) {
  if (auto e = ctx.Err()) return Fail(*e);
  const auto deadline = Clock::now() + ctx.ClampTimeout(dial_timeout);
  const std::string what = "dial tcp " + addr.text + ": ";

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(addr.host.c_str(), addr.port.c_str(), &hints, &found); rc != 0)
    return Fail(what + "lookup " + addr.host + ": " + ::gai_strerror(rc), errors::Code::kTransport);
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);

  std::string last = "no usable address";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = "socket: " + ErrnoText(errno);
      continue;
    }
    // From here the Conn owns the socket, so each continue or early return below closes it.
    std::unique_ptr<Conn> c(new Conn(fd, addr));
    if (!c->reader_) return Fail(what + "out of memory");
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      // A non-blocking connect normally reports EINPROGRESS and finishes in the background; the
      // loop below waits for the socket to become writable.
      if (errno != EINPROGRESS) {
        last = "connect: " + ErrnoText(errno);
        continue;
      }
      bool connected = false;
      while (true) {
        if (auto e = ctx.Err()) return Fail(*e);
        auto now = Clock::now();
        if (now >= deadline) {
          last = "i/o timeout";
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        int rc = ::poll(&p, 1, PollMillis(deadline - now));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) {
          last = "poll: " + ErrnoText(errno);
          break;
        }
        if (rc == 0) continue;
        // A writable socket may also mean that the connect failed, for instance was refused; only
        // SO_ERROR tells the two apart.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
        if (soerr != 0) {
          last = "connect: " + ErrnoText(soerr);
          break;
        }
        connected = true;
        break;
      }
      if (!connected) {
        if (last == "i/o timeout") break;  // no time left for further addresses
        continue;
      }
    }
    // Turns off Nagle's algorithm, which could hold back a small command until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A failed handshake is not retried on another address: the server was
    // reached and refused, or the answer was not TLS.
    if (tls) STATUS_RETURN_IF_ERROR(c->Handshake(ctx, *tls, deadline));
    return c;
  }
  return Fail(what + last, errors::Code::kTransport);
}

// Each turn collects the unfinished batches, polls their sockets, then writes and reads where
// there was an event. Ok means only that the exchange ran to its end: a transport failure stays in
// that batch's err, which the caller must check, and the other batches go on.
Status Exchange::Run(const Context& ctx, std::span<Batch> batches, Clock::duration io_timeout) {
  const auto start = Clock::now();
  // Moves forward whenever bytes flow, so io_timeout limits silence, not total time: with 10
  // seconds, a reply arriving in pieces 4 seconds apart does not time out.
  std::vector<Clock::time_point> progress(batches.size(), start);
  std::vector<pollfd> pfds;
  std::vector<std::size_t> index;
  pfds.reserve(batches.size());
  index.reserve(batches.size());
  // One buffer per thread serves all connections in turn, since hiredis copies the bytes it is fed
  // before the next read overwrites them.
  static thread_local std::vector<char> buf(64 * 1024);

  auto fail = [](Batch& b, std::string text) {
    b.err = errors::Error(std::move(text), errors::Code::kTransport);
    b.conn->MarkBroken();
  };
  // A batch is finished when it has failed, or when its output is written and the expected replies
  // are in.
  auto pending = [](const Batch& b) { return !b.err && (b.written < b.out.size() || b.replies.size() < b.expect); };

  while (true) {
    pfds.clear();
    index.clear();
    const auto now = Clock::now();
    auto wait = Clock::duration::max();
    for (std::size_t i = 0; i < batches.size(); ++i) {
      Batch& b = batches[i];
      if (!pending(b)) continue;
      if (now - progress[i] >= io_timeout) {
        fail(b, (b.written < b.out.size() ? "write " : "read ") + b.conn->addr().text + ": i/o timeout");
        continue;
      }
      // The nearest timeout sets the wait: a batch silent for 9.98 of 10 seconds leaves 20 ms, so
      // it fails on time rather than after a full slice.
      wait = std::min(wait, progress[i] + io_timeout - now);
      short ev = 0;
      if (b.written < b.out.size()) ev |= b.conn->SendEvents();
      // Replies are awaited even while output remains. In a long pipeline the server answers early
      // commands before it has read the last, and if neither side read, full buffers would stall
      // both.
      if (b.replies.size() < b.expect) ev |= b.conn->RecvEvents();
      pfds.push_back(pollfd{b.conn->fd_, ev, 0});
      index.push_back(i);
    }
    if (pfds.empty()) return Ok();
    // Checked only while something is pending, so an exchange that has finished returns Ok even if
    // the context ended meanwhile. Connections still in use are marked broken because their
    // replies may yet arrive; finished ones stay usable.
    if (auto e = ctx.Err()) {
      for (auto i : index) batches[i].conn->MarkBroken();
      return Fail(*e);
    }
    if (auto left = ctx.TimeLeft()) wait = std::min(wait, *left);

    int rc = ::poll(pfds.data(), pfds.size(), PollMillis(wait));
    if (rc < 0) {
      if (errno == EINTR) continue;
      std::string text = "poll: " + ErrnoText(errno);
      for (auto i : index) fail(batches[i], text);
      // The pending batches have now all failed, so the next turn finds nothing to poll and
      // returns Ok.
      continue;
    }
    if (rc == 0) continue;

    for (std::size_t k = 0; k < pfds.size(); ++k) {
      const short re = pfds[k].revents;
      if (re == 0) continue;
      Batch& b = batches[index[k]];
      Conn& c = *b.conn;
      // With TLS either direction may serve the other (a record to read
      // before a write can go on), so both are tried on any event.
      const bool any = c.tls();
      // Error and hang-up events are let through so that the send or read itself yields the error
      // text, or the data still waiting before the end.
      if ((any || (re & (POLLOUT | POLLERR | POLLHUP))) && b.written < b.out.size()) {
        std::size_t n = 0;
        std::string err;
        switch (c.Send(b.out.data() + b.written, b.out.size() - b.written, n, err)) {
          case Conn::Io::kDone:
            b.written += n;
            progress[index[k]] = Clock::now();
            break;
          case Conn::Io::kWait: break;
          // This continue leaves the switch and goes on to the next connection, so a failed batch
          // is not read from.
          case Conn::Io::kClosed: fail(b, "write " + c.addr().text + ": connection closed by the server"); continue;
          case Conn::Io::kFailed: fail(b, "write " + c.addr().text + ": " + err); continue;
        }
      }
      bool more = (any || (re & (POLLIN | POLLERR | POLLHUP))) && b.replies.size() < b.expect;
      while (more) {
        more = false;
        std::size_t n = 0;
        std::string err;
        const auto io = c.Recv(buf.data(), buf.size(), n, err);
        if (io == Conn::Io::kClosed) {
          fail(b, "read " + c.addr().text + ": connection closed by the server");
          break;
        }
        if (io == Conn::Io::kFailed) {
          fail(b, "read " + c.addr().text + ": " + err);
          break;
        }
        if (io == Conn::Io::kWait) break;
        progress[index[k]] = Clock::now();
        if (redisReaderFeed(c.reader_, buf.data(), n) != REDIS_OK) {
          fail(b, "redis: protocol error from " + c.addr().text + ": " + detail::ReaderError(c.reader_));
          break;
        }
        // One read may complete several replies or none. With two and a half in the buffer, two
        // are stored and the half stays in the reader until more bytes come, possibly in a later
        // turn.
        while (true) {
          void* raw = nullptr;
          if (redisReaderGetReply(c.reader_, &raw) != REDIS_OK) {
            fail(b, "redis: protocol error from " + c.addr().text + ": " + detail::ReaderError(c.reader_));
            break;
          }
          if (!raw) break;
          std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw), freeReplyObject);
          // Replies are matched to commands by position alone, so one too many means the stream is
          // out of step, and the batch fails even though its count was reached.
          if (b.replies.size() >= b.expect) {
            fail(b, "redis: unexpected extra reply from " + c.addr().text);
            break;
          }
          // An error reply from the server is stored like any other; it does not fail the batch or
          // break the connection.
          b.replies.push_back(detail::ConvertReply(reply.get()));
        }
        // Decrypted bytes OpenSSL still holds make no poll event: take them now.
        more = !b.err && c.Buffered() && b.replies.size() < b.expect;
      }
    }
  }
}

}  // namespace service::init::redisdb
