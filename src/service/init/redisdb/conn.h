// Private header of service/init/redisdb: the package's own, not for other
// packages, which use client.h (NewRedisDB and the Client interface).
//
// One TCP connection to a Redis node, plain or in TLS, and the I/O loop that
// drives several of them at once.
//
// The socket is ours (non-blocking, so every wait is a poll() bounded by the
// caller's deadline and the 10-second I/O timeout); hiredis parses the RESP
// replies. With TLS, OpenSSL runs on the same non-blocking socket: the
// handshake verifies the server's certificate and name within the dial
// timeout, and a read or write that needs the other direction first (a
// post-handshake message) waits for that. A connection that saw any transport or protocol failure, or that
// still has replies in flight when a call gives up, is marked broken and must
// not be reused: its next reply would belong to someone else's command.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/init/redisdb/client.h"
#include "service/init/redisdb/tls.h"

struct redisReader;
struct redisReply;
struct ssl_st;

namespace service::init::redisdb {

using Clock = std::chrono::steady_clock;
using errors::Fail;
using errors::Ok;

// "host:port" or "[v6]:port".
struct Addr {
  std::string host;
  std::string port;
  std::string text;  // as given, used in error texts and as the node's name
};
Result<Addr> ParseAddr(std::string_view text);

// Appends one command in RESP form ("*N\r\n$len\r\narg\r\n...").
void AppendCommand(std::string& out, std::span<const std::string> args);
void AppendCommand(std::string& out, std::initializer_list<std::string_view> args);

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects within min(dial_timeout, ctx's time left); with `tls`, the TLS
  // handshake (server verified) is part of the dial.
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const Addr& addr, Clock::duration dial_timeout,
                                            const TlsContext* tls = nullptr);

  const Addr& addr() const { return addr_; }
  bool broken() const { return broken_; }
  bool tls() const { return ssl_ != nullptr; }
  void MarkBroken() { broken_ = true; }
  // True when the idle connection has something to read (the server closed
  // it or sent data nobody asked for): it cannot serve a new command.
  bool Stale() const;
  // Closes the socket; the error text when close(2) fails.
  std::optional<std::string> Close();

 private:
  friend class Exchange;
  Conn(int fd, Addr addr);
  Status Handshake(const Context& ctx, const TlsContext& tls, Clock::time_point deadline);

  // One non-blocking send or receive, plain or through TLS: kDone with the
  // byte count, kWait when the socket is not ready (with TLS, possibly for
  // the other direction: see wants_), kClosed at the end of the stream,
  // kFailed with the error text.
  enum class Io { kDone, kWait, kClosed, kFailed };
  Io Send(const char* data, std::size_t len, std::size_t& n, std::string& err);
  Io Recv(char* buf, std::size_t len, std::size_t& n, std::string& err);
  // Bytes OpenSSL has decrypted and not handed out yet (poll cannot see them).
  bool Buffered() const;
  // The poll events the next Send / Recv waits for.
  short SendEvents() const;
  short RecvEvents() const;

  int fd_ = -1;
  Addr addr_;
  redisReader* reader_ = nullptr;
  ssl_st* ssl_ = nullptr;
  bool broken_ = false;
  bool send_wants_read_ = false;   // TLS: the last Send waits for input
  bool recv_wants_write_ = false;  // TLS: the last Recv waits to write
};

// Requests for one connection within an exchange: the encoded commands and
// how many replies they produce.
struct Batch {
  Conn* conn = nullptr;
  std::string out;
  std::size_t expect = 0;
  std::vector<Reply> replies;
  std::optional<errors::Error> err;  // transport failure of this batch (Code::kTransport)
  std::size_t written = 0;
};

// Sends every batch and reads its replies, all connections side by side.
// A connection that stays silent for `io_timeout` fails its batch with an
// i/o timeout; the context's deadline or cancellation ends the whole exchange
// (returned as the context's error). Failed batches mark their connection
// broken.
class Exchange {
 public:
  static Status Run(const Context& ctx, std::span<Batch> batches, Clock::duration io_timeout);
};

namespace detail {
// A reply as hiredis read it, in our form (what the exchange hands back).
Reply ConvertReply(const redisReply* r);

// Most elements one array reply may announce. hiredis reserves room for the
// announced count as soon as it reads the header, so a few bytes could
// otherwise make it reserve gigabytes; the service's replies hold thousands.
inline constexpr int kMaxReplyElements = 1 << 24;
// hiredis's reply reader, refusing arrays longer than kMaxReplyElements
// (nullptr when out of memory); freed with FreeReader.
redisReader* NewReader();
void FreeReader(redisReader* r);
// The reader's error text, naming the count of a refused array.
std::string ReaderError(const redisReader* r);
}  // namespace detail

}  // namespace service::init::redisdb
