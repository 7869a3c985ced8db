// Private header of service/init/redisdb: the package's own, not for other
// packages, which use client.h (NewRedisDB and the Client interface).
//
// One TCP connection to a Redis node and the I/O loop that drives several of
// them at once.
//
// The socket is ours (non-blocking, so every wait is a poll() bounded by the
// caller's deadline and the 10-second I/O timeout); hiredis parses the RESP
// replies. A connection that saw any transport or protocol failure, or that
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

struct redisReader;
struct redisReply;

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

  // Connects within min(dial_timeout, ctx's time left).
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const Addr& addr, Clock::duration dial_timeout);

  const Addr& addr() const { return addr_; }
  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }
  // True when the idle connection has something to read (the server closed
  // it or sent data nobody asked for): it cannot serve a new command.
  bool Stale() const;
  // Closes the socket; the error text when close(2) fails.
  std::optional<std::string> Close();

 private:
  friend class Exchange;
  Conn(int fd, Addr addr);
  int fd_ = -1;
  Addr addr_;
  redisReader* reader_ = nullptr;
  bool broken_ = false;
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
