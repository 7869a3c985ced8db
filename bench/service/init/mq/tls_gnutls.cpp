/*
 * Implements the reader's Session interface with GnuTLS as a client, moving its bytes through the
 * caller's Socket instead of a descriptor of its own. Handshake builds the credentials and the
 * session, so it must succeed before Read, Write or Negotiated is called. It reports failure as
 * text and success as an empty string.
 */
#include <gnutls/gnutls.h>
#include <sys/types.h>

#include "tls_reader.h"

namespace tls_bench {

namespace {

class GnuTLSSession : public Session {
 public:
  // Both handles are still null if Handshake stopped early. The session goes first because it
  // refers to the credentials.
  ~GnuTLSSession() override {
    if (s_) gnutls_deinit(s_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }
  std::string Handshake(Socket& sock, const std::string& ca_file, const std::string& host) override {
    host_ = host;
    if (int rc = gnutls_certificate_allocate_credentials(&cred_); rc < 0) return gnutls_strerror(rc);
    // The result is the number of certificates loaded, so 0 is no library error but would leave
    // nothing to verify against.
    if (int rc = gnutls_certificate_set_x509_trust_file(cred_, ca_file.c_str(), GNUTLS_X509_FMT_PEM); rc <= 0)
      return rc < 0 ? gnutls_strerror(rc) : "no certificate in the CA file";
    if (int rc = gnutls_init(&s_, GNUTLS_CLIENT); rc < 0) return gnutls_strerror(rc);
    gnutls_set_default_priority(s_);
    gnutls_credentials_set(s_, GNUTLS_CRD_CERTIFICATE, cred_);
    gnutls_server_name_set(s_, GNUTLS_NAME_DNS, host_.data(), host_.size());
    // GnuTLS keeps this pointer rather than a copy, hence the host_ member.
    gnutls_session_set_verify_cert(s_, host_.c_str(), 0);
    // The session keeps the address of sock, which must outlive the last Read or Write.
    gnutls_transport_set_ptr(s_, &sock);
    gnutls_transport_set_pull_function(s_, [](gnutls_transport_ptr_t p, void* dst, size_t n) -> ssize_t {
      return static_cast<Socket*>(p)->Pull(dst, n);
    });
    gnutls_transport_set_push_function(s_, [](gnutls_transport_ptr_t p, const void* src, size_t n) -> ssize_t {
      return static_cast<Socket*>(p)->Push(src, n);
    });
    int rc;
    do rc = gnutls_handshake(s_);
    while (rc < 0 && !gnutls_error_is_fatal(rc));
    if (rc < 0) {
      if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
        // The library allocates this text, so it is copied before being freed.
        gnutls_datum_t why{};
        gnutls_certificate_verification_status_print(gnutls_session_get_verify_cert_status(s_),
                                                     gnutls_certificate_type_get(s_), &why, 0);
        std::string out(reinterpret_cast<const char*>(why.data), why.size);
        gnutls_free(why.data);
        return out;
      }
      return gnutls_strerror(rc);
    }
    return "";
  }
  long Read(void* dst, std::size_t n) override {
    for (;;) {
      ssize_t k = gnutls_record_recv(s_, dst, n);
      // Neither code ends the session; 0 means the peer closed it.
      if (k == GNUTLS_E_AGAIN || k == GNUTLS_E_INTERRUPTED) continue;
      return static_cast<long>(k);
    }
  }
  long Write(const void* src, std::size_t n) override {
    for (;;) {
      // One call sends at most one record, so the result can be below n.
      ssize_t k = gnutls_record_send(s_, src, n);
      if (k == GNUTLS_E_AGAIN || k == GNUTLS_E_INTERRUPTED) continue;
      return static_cast<long>(k);
    }
  }
  std::string Negotiated() override {
    return std::string(gnutls_protocol_get_name(gnutls_protocol_get_version(s_))) + " / " +
           gnutls_cipher_get_name(gnutls_cipher_get(s_)) + " (" + gnutls_session_get_desc(s_) + ")";
  }
  std::string Version() override { return std::string("GnuTLS ") + gnutls_check_version(nullptr); }

 private:
  std::string host_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t s_ = nullptr;
};

}  // namespace

std::unique_ptr<Session> NewGnuTLS() { return std::make_unique<GnuTLSSession>(); }

}  // namespace tls_bench
