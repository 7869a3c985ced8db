/*
 * Builds the shared OpenSSL client context from the Redis settings, and socket BIOs whose writes
 * don't raise SIGPIPE. TlsContext::New rejects contradictory settings first, then loads the CAs,
 * the certificate and the key, in that order. OpenSSL reports failures through a per-thread queue,
 * which New empties at the start and OpenSSLErrors drains into the error text.
 */
#include "service/init/redisdb/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cerrno>

namespace service::init::redisdb {

using errors::Fail;

// Takes the oldest error first and leaves the queue empty, so a second call returns an empty
// string.
std::string OpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

namespace {

// Writes as the socket BIO does, but with MSG_NOSIGNAL: a server that closed
// the connection makes the write fail instead of raising SIGPIPE.
int SendNoSignal(BIO* b, const char* data, int len) {
  int fd = -1;
  BIO_get_fd(b, &fd);
  errno = 0;
  ssize_t n = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  // A retry flag left from an earlier write would make a hard failure look temporary. With a full
  // send buffer, send gives -1 and EAGAIN, the flag is set and the TLS layer asks for another try;
  // EPIPE sets no flag and ends the write.
  BIO_clear_retry_flags(b);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

const BIO_METHOD* SocketMethod() {
  // Built on first use, once even with several threads calling, and kept for the life of the
  // process.
  static const BIO_METHOD* method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "redis socket");
    if (!m) return base;
    BIO_meth_set_write(m, SendNoSignal);
    // Everything but the write is borrowed from the stock socket BIO. The ctrl entry matters here
    // too: BIO_set_fd and BIO_get_fd work through it.
    BIO_meth_set_read(m, BIO_meth_get_read(base));
    BIO_meth_set_puts(m, BIO_meth_get_puts(base));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return static_cast<const BIO_METHOD*>(m);
  }();
  return method;
}

}  // namespace

bio_st* NewSocketBio(int fd) {
  BIO* b = BIO_new(SocketMethod());
  // BIO_NOCLOSE leaves the descriptor with the caller: freeing the BIO doesn't close it.
  if (b) BIO_set_fd(b, fd, BIO_NOCLOSE);
  return b;
}

TlsContext::~TlsContext() {
  if (ctx_) SSL_CTX_free(ctx_);
}

// Success with a null pointer means plain TCP, so callers must tell that apart from an error.
errors::Result<std::shared_ptr<const TlsContext>> TlsContext::New(const config::Redis& cfg) {
  if (!cfg.TLS) {
    // A TLS setting without TLS on is a mistake, not a wish for plain TCP.
    const std::pair<const char*, const std::string*> keys[] = {{"TLSCAFile", &cfg.TLSCAFile},
                                                               {"TLSCertFile", &cfg.TLSCertFile},
                                                               {"TLSKeyFile", &cfg.TLSKeyFile},
                                                               {"TLSServerName", &cfg.TLSServerName}};
    for (const auto& [name, value] : keys)
      if (!value->empty())
        return Fail(std::string("redis: Redis.") + name + " is set but Redis.TLS is off (set TLS = true)");
    return std::shared_ptr<const TlsContext>();
  }
  // True when exactly one of the two is empty; both set or both empty passes.
  if (cfg.TLSCertFile.empty() != cfg.TLSKeyFile.empty())
    return Fail(cfg.TLSCertFile.empty() ? "redis: Redis.TLSKeyFile is set without Redis.TLSCertFile"
                                        : "redis: Redis.TLSCertFile is set without Redis.TLSKeyFile");

  // Errors left by earlier OpenSSL calls on this thread would otherwise turn up in the messages
  // below.
  ERR_clear_error();
  // Owned from here on, so each early return below also frees ctx_ through the destructor.
  std::shared_ptr<TlsContext> t(new TlsContext);
  t->ctx_ = SSL_CTX_new(TLS_client_method());
  if (!t->ctx_) return Fail("redis: cannot make a TLS context: " + OpenSSLErrors());
  SSL_CTX_set_min_proto_version(t->ctx_, TLS1_2_VERSION);
  // On a client this makes the handshake fail when the server's certificate chain doesn't verify.
  SSL_CTX_set_verify(t->ctx_, SSL_VERIFY_PEER, nullptr);
  // Writes may end part-way (the socket is non-blocking) and be resumed from
  // a buffer that has moved on.
  SSL_CTX_set_mode(t->ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  // A CA file takes the place of the system's CAs rather than adding to them.
  if (!cfg.TLSCAFile.empty()) {
    if (SSL_CTX_load_verify_locations(t->ctx_, cfg.TLSCAFile.c_str(), nullptr) != 1)
      return Fail("redis: Redis.TLSCAFile \"" + cfg.TLSCAFile + "\": " + OpenSSLErrors());
    t->own_ca_ = true;
  } else if (SSL_CTX_set_default_verify_paths(t->ctx_) != 1) {
    return Fail("redis: cannot load the system's trusted CAs: " + OpenSSLErrors());
  }
  if (!cfg.TLSCertFile.empty()) {
    // Loaded before the key, because OpenSSL compares a key with the certificate already in the
    // context.
    if (SSL_CTX_use_certificate_chain_file(t->ctx_, cfg.TLSCertFile.c_str()) != 1)
      return Fail("redis: Redis.TLSCertFile \"" + cfg.TLSCertFile + "\": " + OpenSSLErrors());
    const std::string mismatch = "redis: Redis.TLSKeyFile \"" + cfg.TLSKeyFile +
                                 "\" does not belong to Redis.TLSCertFile \"" + cfg.TLSCertFile + "\"";
    // OpenSSL's texts about a key quote nothing of the key itself.
    if (SSL_CTX_use_PrivateKey_file(t->ctx_, cfg.TLSKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      // Peeked, not taken, so that OpenSSLErrors can still report this error when it isn't a
      // mismatch.
      const unsigned long e = ERR_peek_error();
      if (ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH) {
        ERR_clear_error();
        return Fail(mismatch);
      }
      return Fail("redis: Redis.TLSKeyFile \"" + cfg.TLSKeyFile + "\": " + OpenSSLErrors());
    }
    if (SSL_CTX_check_private_key(t->ctx_) != 1) {
      ERR_clear_error();
      return Fail(mismatch);
    }
  }
  t->server_name_ = cfg.TLSServerName;
  return std::shared_ptr<const TlsContext>(std::move(t));
}

}  // namespace service::init::redisdb
