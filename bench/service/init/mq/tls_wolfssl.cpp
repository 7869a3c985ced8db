// wolfSSL's headers map the OpenSSL names onto its own in some builds, so
// this file includes no OpenSSL header.
#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "tls_reader.h"

namespace tls_bench {

namespace {

// The Socket is attached in two steps: the callbacks are set on the context, the Socket itself on
// the session, and both must be in place before wolfSSL_connect exchanges records. Read, Write and
// Negotiated use ssl_ and so need a Handshake that returned an empty string.
class WolfSSLSession : public Session {
 public:
  ~WolfSSLSession() override {
    if (ssl_) wolfSSL_free(ssl_);
    if (ctx_) wolfSSL_CTX_free(ctx_);
  }
  std::string Handshake(Socket& sock, const std::string& ca_file, const std::string& host) override {
    wolfSSL_Init();
    ctx_ = wolfSSL_CTX_new(wolfTLS_client_method());
    if (!ctx_) return "wolfSSL_CTX_new failed";
    if (int rc = wolfSSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr); rc != WOLFSSL_SUCCESS)
      return Text(rc);
    wolfSSL_CTX_set_verify(ctx_, WOLFSSL_VERIFY_PEER, nullptr);
    wolfSSL_SetIORecv(ctx_, [](WOLFSSL*, char* dst, int n, void* p) -> int {
      long k = static_cast<Socket*>(p)->Pull(dst, static_cast<std::size_t>(n));
      // The library expects a byte count or one of its callback codes, so a Pull of 0 is
      // translated into a closed connection.
      return k > 0 ? static_cast<int>(k) : (k == 0 ? WOLFSSL_CBIO_ERR_CONN_CLOSE : WOLFSSL_CBIO_ERR_GENERAL);
    });
    wolfSSL_SetIOSend(ctx_, [](WOLFSSL*, char* src, int n, void* p) -> int {
      long k = static_cast<Socket*>(p)->Push(src, static_cast<std::size_t>(n));
      return k >= 0 ? static_cast<int>(k) : WOLFSSL_CBIO_ERR_GENERAL;
    });
    ssl_ = wolfSSL_new(ctx_);
    if (!ssl_) return "wolfSSL_new failed";
    wolfSSL_SetIOReadCtx(ssl_, &sock);
    wolfSSL_SetIOWriteCtx(ssl_, &sock);
    // Sends the name in the ClientHello so that the server can choose its certificate; the next
    // call has the received certificate checked for the same name.
    wolfSSL_UseSNI(ssl_, WOLFSSL_SNI_HOST_NAME, host.data(), static_cast<unsigned short>(host.size()));
    wolfSSL_check_domain_name(ssl_, host.c_str());
    if (wolfSSL_connect(ssl_) != WOLFSSL_SUCCESS) return Text(wolfSSL_get_error(ssl_, 0));
    return "";
  }
  // There is no retry, as the callbacks block until they have data or fail. The size is narrowed
  // to int, which the 1 MiB blocks of Reader fit.
  long Read(void* dst, std::size_t n) override { return wolfSSL_read(ssl_, dst, static_cast<int>(n)); }
  long Write(const void* src, std::size_t n) override { return wolfSSL_write(ssl_, src, static_cast<int>(n)); }
  std::string Negotiated() override {
    return std::string(wolfSSL_get_version(ssl_)) + " / " + wolfSSL_get_cipher_name(ssl_);
  }
  std::string Version() override { return std::string("wolfSSL ") + wolfSSL_lib_version(); }

 private:
  static std::string Text(int code) {
    char buf[WOLFSSL_MAX_ERROR_SZ];
    wolfSSL_ERR_error_string_n(static_cast<unsigned long>(code), buf, sizeof buf);
    return buf;
  }
  WOLFSSL_CTX* ctx_ = nullptr;
  WOLFSSL* ssl_ = nullptr;
};

}  // namespace

std::unique_ptr<Session> NewWolfSSL() { return std::make_unique<WolfSSLSession>(); }

}  // namespace tls_bench
