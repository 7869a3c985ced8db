#include "service/init/mq/mqtt_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace service::init::mq {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes read from the socket for TLS and not yet decrypted: one read takes
// up to this much, as a plain socket's read does.
constexpr int kTLSReadBuffer = 256 * 1024;

std::string SystemText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
}

int MillisUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on `fd` until `deadline`; false when it passed.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, MillisUntil(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the next call reports it
  }
}

// The last OpenSSL error of this thread, emptied.
std::string TLSErrorText() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  return text.empty() ? "unknown TLS error" : text;
}

// A TCP connection to one of the host's addresses, non-blocking.
errors::Result<int> DialTCP(const LinkOptions& o, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(o.port);
  if (int rc = getaddrinfo(o.host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return errors::Fail("MQTT error: connect " + o.Address() + ": " + gai_strerror(rc), errors::Code::kTransport);
  std::string last = "no address";
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = SystemText(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        if (!WaitFor(fd, POLLOUT, deadline)) {
          err = ETIMEDOUT;
        } else {
          socklen_t len = sizeof err;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
      }
    }
    if (err == 0) break;
    last = SystemText(err);
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return errors::Fail("MQTT error: connect " + o.Address() + ": " + last, errors::Code::kTransport);
  int one = 1;
  // Publications go out when they are written, not held back for more.
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool IsIPAddress(const std::string& s) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

}  // namespace

std::string LinkOptions::Address() const {
  return std::string(tls ? "tls://" : "tcp://") + host + ":" + std::to_string(port);
}

Link::~Link() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

errors::Result<std::unique_ptr<Link>> Link::Dial(const LinkOptions& o, Clock::time_point deadline) {
  std::unique_ptr<Link> link(new Link());
  STATUS_TRY(link->fd_, DialTCP(o, deadline));
  if (!o.tls) return link;

  const std::string where = "MQTT error: TLS to " + o.Address() + ": ";
  auto fail = [&](const std::string& why) { return errors::Fail(where + why, errors::Code::kTransport); };
  ERR_clear_error();
  link->ctx_ = SSL_CTX_new(TLS_client_method());
  if (!link->ctx_) return fail(TLSErrorText());
  SSL_CTX_set_min_proto_version(link->ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(link->ctx_, SSL_VERIFY_PEER, nullptr);
  if (o.ca_file.empty()) {
    if (SSL_CTX_set_default_verify_paths(link->ctx_) != 1) return fail("the system's CAs: " + TLSErrorText());
  } else if (SSL_CTX_load_verify_locations(link->ctx_, o.ca_file.c_str(), nullptr) != 1) {
    return fail("CA file " + o.ca_file + ": " + TLSErrorText());
  }
  if (o.cert_file.empty() != o.key_file.empty())
    return fail("a client certificate needs both TLSCertFile and TLSKeyFile");
  if (!o.cert_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(link->ctx_, o.cert_file.c_str()) != 1)
      return fail("client certificate " + o.cert_file + ": " + TLSErrorText());
    if (SSL_CTX_use_PrivateKey_file(link->ctx_, o.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      return fail("client key " + o.key_file + ": " + TLSErrorText());
    if (SSL_CTX_check_private_key(link->ctx_) != 1)
      return fail("client key " + o.key_file + " does not match " + o.cert_file);
  }
  link->ssl_ = SSL_new(link->ctx_);
  if (!link->ssl_) return fail(TLSErrorText());
  // Writes may take part of a buffer and be retried with the rest from
  // another place in memory.
  SSL_set_mode(link->ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const std::string& name = o.server_name.empty() ? o.host : o.server_name;
  X509_VERIFY_PARAM* param = SSL_get0_param(link->ssl_);
  if (IsIPAddress(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) return fail("server name " + name + ": bad address");
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0) != 1) return fail("server name " + name + ": bad name");
    SSL_set_tlsext_host_name(link->ssl_, name.c_str());
  }
  // TLS reads the socket through a buffer: one system call takes many
  // records, which TLS then takes a header and a body at a time from
  // memory. (TLS's own read-ahead moves what is left of its buffer to the
  // front after every record, which costs more the larger the buffer.)
  // Writes go to the socket as they are.
  BIO* in = BIO_new(BIO_f_buffer());
  BIO* sock_in = BIO_new_socket(link->fd_, BIO_NOCLOSE);
  BIO* out = BIO_new_socket(link->fd_, BIO_NOCLOSE);
  if (!in || !sock_in || !out || BIO_set_read_buffer_size(in, kTLSReadBuffer) != 1) {
    BIO_free(in);
    BIO_free(sock_in);
    BIO_free(out);
    return fail(TLSErrorText());
  }
  SSL_set_bio(link->ssl_, BIO_push(in, sock_in), out);
  link->in_ = in;
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(link->ssl_);
    if (rc == 1) break;
    int e = SSL_get_error(link->ssl_, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(link->fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
        return fail("no TLS handshake within the connect time limit (is it a TLS port?)");
      continue;
    }
    long verify = SSL_get_verify_result(link->ssl_);
    if (verify != X509_V_OK)
      return fail(std::string("the broker's certificate is not accepted: ") + X509_verify_cert_error_string(verify) +
                  " (server name " + name + ", CA " + (o.ca_file.empty() ? std::string("the system's") : o.ca_file) +
                  ")");
    if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN)
      return fail("the broker closed the connection during the TLS handshake (is it a TLS port?)");
    return fail("TLS handshake failed: " + TLSErrorText());
  }
  // The handshake's last read may have taken bytes that follow it.
  link->held_ = BIO_pending(link->in_) > 0 || SSL_has_pending(link->ssl_) == 1;
  return link;
}

IoResult Link::Read(char* buf, std::size_t len) {
  IoResult r;
  if (!ssl_) {
    for (;;) {
      ssize_t n = ::recv(fd_, buf, len, 0);
      if (n > 0) {
        r.n = static_cast<std::size_t>(n);
        return r;
      }
      if (n == 0) return {Io::kClosed, 0, false, ""};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::kWouldBlock, 0, false, ""};
      return {Io::kError, 0, false, SystemText(errno)};
    }
  }
  std::lock_guard lk(ssl_mu_);
  if (deferred_) {
    // A failure that came after data in the last read.
    r = std::move(*deferred_);
    deferred_.reset();
    return r;
  }
  held_ = false;
  ERR_clear_error();  // SSL_get_error reads this thread's queue
  std::size_t got = 0;
  if (SSL_read_ex(ssl_, buf, len, &got) != 1) return ReadFailure();
  r.n = got;
  // One record at a time comes out of TLS. Take the rest of those already
  // read from the socket; the socket is read again only to finish a record
  // cut at the end of the last read, so that one call costs the one system
  // call that a plain socket's read costs, not one per piece the broker
  // wrote.
  while (r.n < len && (BIO_pending(in_) > 0 || SSL_has_pending(ssl_) == 1)) {
    if (SSL_read_ex(ssl_, buf + r.n, len - r.n, &got) != 1) {
      IoResult f = ReadFailure();
      if (f.io == Io::kWouldBlock) {
        r.want_write = f.want_write;
      } else {
        deferred_ = std::move(f);
        held_ = true;  // come back for it without waiting
      }
      return r;
    }
    r.n += got;
  }
  held_ = r.n == len;  // the buffer is full: whole records may be left
  return r;
}

IoResult Link::ReadFailure() {
  switch (SSL_get_error(ssl_, 0)) {
    case SSL_ERROR_WANT_READ: return {Io::kWouldBlock, 0, false, ""};
    case SSL_ERROR_WANT_WRITE: return {Io::kWouldBlock, 0, true, ""};
    case SSL_ERROR_ZERO_RETURN: return {Io::kClosed, 0, false, ""};
    case SSL_ERROR_SYSCALL:
      if (errno != 0) return {Io::kError, 0, false, SystemText(errno)};
      return {Io::kClosed, 0, false, ""};
    default: return {Io::kError, 0, false, "TLS: " + TLSErrorText()};
  }
}

IoResult Link::Write(const char* buf, std::size_t len) {
  IoResult r;
  if (!ssl_) {
    for (;;) {
      // write(2) rather than send(2): the kernel counts it as a write of
      // this thread (/proc/thread-self/io), as it does TLS's. A reset
      // connection comes back as EPIPE: SIGPIPE is ignored (mqtt.cpp).
      ssize_t n = ::write(fd_, buf, len);
      if (n >= 0) {
        r.n = static_cast<std::size_t>(n);
        return r;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::kWouldBlock, 0, true, ""};
      if (errno == EPIPE || errno == ECONNRESET) return {Io::kClosed, 0, false, SystemText(errno)};
      return {Io::kError, 0, false, SystemText(errno)};
    }
  }
  std::lock_guard lk(ssl_mu_);
  ERR_clear_error();
  const int want = len > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(len);
  int n = SSL_write(ssl_, buf, want);
  if (n > 0) {
    r.n = static_cast<std::size_t>(n);
    return r;
  }
  switch (SSL_get_error(ssl_, n)) {
    case SSL_ERROR_WANT_WRITE: return {Io::kWouldBlock, 0, true, ""};
    case SSL_ERROR_WANT_READ: return {Io::kWouldBlock, 0, false, ""};
    case SSL_ERROR_ZERO_RETURN: return {Io::kClosed, 0, false, ""};
    case SSL_ERROR_SYSCALL:
      if (errno != 0 && errno != EPIPE && errno != ECONNRESET) return {Io::kError, 0, false, SystemText(errno)};
      return {Io::kClosed, 0, false, errno ? SystemText(errno) : ""};
    default: return {Io::kError, 0, false, "TLS: " + TLSErrorText()};
  }
}

bool Link::Pending() {
  if (!ssl_) return false;
  std::lock_guard lk(ssl_mu_);
  return held_;
}

void Link::Shutdown() {
  if (ssl_) {
    // Tell the broker the TLS session ends (one try; the socket goes next).
    std::lock_guard lk(ssl_mu_);
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace service::init::mq
