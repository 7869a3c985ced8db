/*
 * Runs a TLS client session with Mbed TLS over a caller's Socket and offers it through the Session
 * interface. Handshake seeds the random generator, loads the CA, fills the configuration and
 * installs two transport callbacks before it drives the negotiation. Read, Write and Negotiated
 * then work on the same ssl_ context, so they need a Handshake that returned an empty string. That
 * context keeps pointers to the configuration and the Socket, so both must outlive its use.
 */
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/version.h>
#include <mbedtls/x509_crt.h>

#include "tls_reader.h"

namespace tls_bench {

namespace {

class MbedTLSSession : public Session {
 public:
  // Puts each context in a defined empty state, so the destructor may free them all even when
  // Handshake was not called or stopped halfway.
  MbedTLSSession() {
    mbedtls_ssl_init(&ssl_);
    mbedtls_ssl_config_init(&conf_);
    mbedtls_x509_crt_init(&ca_);
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
  }
  ~MbedTLSSession() override {
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&conf_);
    mbedtls_x509_crt_free(&ca_);
    // The generator goes before the entropy context it was seeded from, because it keeps a pointer
    // to it.
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
  }
  std::string Handshake(Socket& sock, const std::string& ca_file, const std::string& host) override {
    if (int rc = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0)) return Text(rc);
    // A positive result counts the certificates that could not be parsed, so a CA file read only
    // in part is refused too.
    if (int rc = mbedtls_x509_crt_parse_file(&ca_, ca_file.c_str())) return Text(rc);
    if (int rc = mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                             MBEDTLS_SSL_PRESET_DEFAULT))
      return Text(rc);
    mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&conf_, &ca_, nullptr);
    mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
    if (int rc = mbedtls_ssl_setup(&ssl_, &conf_)) return Text(rc);
    if (int rc = mbedtls_ssl_set_hostname(&ssl_, host.c_str())) return Text(rc);  // the SNI and the name checked
    mbedtls_ssl_set_bio(
        &ssl_, &sock,
        [](void* p, const unsigned char* src, size_t n) -> int {
          long k = static_cast<Socket*>(p)->Push(src, n);
          return k >= 0 ? static_cast<int>(k) : MBEDTLS_ERR_NET_SEND_FAILED;
        },
        [](void* p, unsigned char* dst, size_t n) -> int {
          long k = static_cast<Socket*>(p)->Pull(dst, n);
          // A Pull of 0, which is what a failed refill gives, becomes a connection reset and so
          // ends the handshake or read.
          return k > 0 ? static_cast<int>(k) : (k == 0 ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_RECV_FAILED);
        },
        nullptr);
    for (;;) {
      int rc = mbedtls_ssl_handshake(&ssl_);
      if (rc == 0) return "";
      if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
      // The flags name the reason for a rejected certificate, so they are preferred to the error
      // code. All bits set means there is no verification result, and the code's own text is used.
      if (uint32_t flags = mbedtls_ssl_get_verify_result(&ssl_); flags != 0 && flags != static_cast<uint32_t>(-1)) {
        char buf[512];
        mbedtls_x509_crt_verify_info(buf, sizeof buf, "", flags);
        return buf;
      }
      return Text(rc);
    }
  }
  long Read(void* dst, std::size_t n) override {
    for (;;) {
      int k = mbedtls_ssl_read(&ssl_, static_cast<unsigned char*>(dst), n);
      if (k == MBEDTLS_ERR_SSL_WANT_READ || k == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
      return k;
    }
  }
  long Write(const void* src, std::size_t n) override {
    for (;;) {
      // One call may take fewer than n bytes, so the caller loops on the count. After a WANT
      // result the library requires the same arguments again.
      int k = mbedtls_ssl_write(&ssl_, static_cast<const unsigned char*>(src), n);
      if (k == MBEDTLS_ERR_SSL_WANT_READ || k == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
      return k;
    }
  }
  std::string Negotiated() override {
    return std::string(mbedtls_ssl_get_version(&ssl_)) + " / " + mbedtls_ssl_get_ciphersuite(&ssl_);
  }
  std::string Version() override {
    char buf[64];
    mbedtls_version_get_string_full(buf);
    return buf;
  }

 private:
  static std::string Text(int rc) {
    char buf[256];
    mbedtls_strerror(rc, buf, sizeof buf);
    return buf;
  }
  mbedtls_ssl_context ssl_;
  mbedtls_ssl_config conf_;
  mbedtls_x509_crt ca_;
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
};

}  // namespace

std::unique_ptr<Session> NewMbedTLS() { return std::make_unique<MbedTLSSession>(); }

}  // namespace tls_bench
