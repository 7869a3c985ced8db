// The byte stream under the MQTT client: a TCP connection, plain or inside
// TLS (OpenSSL), non-blocking once it stands.
//
// With TLS on, the broker's certificate is always verified: against the
// configured CA file (or the system's trusted CAs when none is given), and
// for the configured server name (or the host), as a DNS name or an IP
// address. There is no mode that skips verification and no fall-back to
// plain TCP.
//
// Reads and writes may come from different threads. A plain socket allows
// that as it is; one TLS session does not, so every TLS call holds a lock for
// that call only (a writer waiting for room in the socket does not hold it).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/errors/error.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace service::init::mq {

struct LinkOptions {
  std::string host;
  int port = 0;
  bool tls = false;
  std::string ca_file;    // empty: the system's trusted CAs
  std::string cert_file;  // client certificate, with key_file
  std::string key_file;
  std::string server_name;  // empty: host
  // The broker's address as the error texts name it ("tcp://h:p", "tls://h:p").
  std::string Address() const;
};

enum class Io { kOk, kWouldBlock, kClosed, kError };

struct IoResult {
  Io io = Io::kOk;
  std::size_t n = 0;
  bool want_write = false;  // the TLS session waits for room to write before it can go on
  std::string error;        // for kError
};

class Link {
 public:
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Connects (and shakes hands) before `deadline`. The error names the
  // address and the cause: the system's reason, or the certificate check
  // that failed.
  static errors::Result<std::unique_ptr<Link>> Dial(const LinkOptions& opts,
                                                    std::chrono::steady_clock::time_point deadline);

  int fd() const { return fd_; }
  // Takes what is there, up to `len` bytes; kWouldBlock when nothing is.
  IoResult Read(char* buf, std::size_t len);
  // Writes what the socket takes now, up to `len` bytes.
  IoResult Write(const char* buf, std::size_t len);
  // Whether TLS holds what a poll would not show: records left when the
  // last read stopped with the buffer full, bytes the handshake read past
  // its end, or a failure that came after data.
  bool Pending();
  // Ends the stream for both directions (the peer sees the end).
  void Shutdown();

 private:
  Link() = default;
  // The result of a TLS read that failed, from the session's state.
  IoResult ReadFailure();
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;  // the buffer TLS reads from (owned by ssl_)
  std::mutex ssl_mu_;
  bool held_ = false;                 // see Pending
  std::optional<IoResult> deferred_;  // a failure after data, for the next read
};

}  // namespace service::init::mq
