/*
 * Speaks RESP to Redis servers over non-blocking sockets: it resolves and connects an address,
 * encodes commands as length-prefixed arrays and turns the returning bytes into Reply values. Dial
 * yields a Conn that owns one descriptor and one hiredis reader. Callers fill a Batch through
 * AppendCommand and set its expected reply count, then Exchange::Run drives the batches together
 * with poll(). Received bytes go into the connection's reader, which keeps a partial reply between
 * reads, and complete ones pass through ConvertReply. Run can return Ok while single batches
 * failed, so callers must check each batch's err.
 */
#include "service/init/redisdb/conn.h"

#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

// Rounds up, so 300 microseconds left become 1 ms instead of a 0 that would spin; 5 s become one
// 50 ms slice. Negative durations become 0, because poll() takes a negative timeout as "wait
// forever".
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
  // Copied from a throwaway reader. If that reader cannot be allocated the table stays empty,
  // which NewReader reports as nullptr.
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

// Runs when an array header is parsed, before room for its elements is reserved. 16777216 elements
// still pass, 16777217 are refused; the count is kept in the reader's state so that ReaderError
// can name it.
void* CreateBoundedArray(const redisReadTask* task, int elements) {
  if (elements > detail::kMaxReplyElements) {
    if (auto* state = static_cast<ReaderState*>(task->privdata)) state->refused = elements;
    return nullptr;  // hiredis stops with an error
  }
  return LibraryFunctions().createArray(task, elements);
}

}  // namespace

redisReader* detail::NewReader() {
  // Static because the reader keeps a pointer to this table, not a copy. Only array creation
  // differs from the library's, so replies are still ordinary ones that freeReplyObject can
  // release.
  static redisReplyObjectFunctions fns = [] {
    redisReplyObjectFunctions f = LibraryFunctions();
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
  // hiredis hands privdata on to each parse task, which is how CreateBoundedArray finds this
  // state; it must be set before the first bytes are fed.
  r->privdata = state;
  return r;
}

void detail::FreeReader(redisReader* r) {
  if (r == nullptr) return;
  // hiredis does not own privdata, so it is deleted here, while the reader that points to it still
  // exists.
  delete static_cast<ReaderState*>(r->privdata);
  redisReaderFree(r);
}

std::string detail::ReaderError(const redisReader* r) {
  if (const auto* state = static_cast<const ReaderState*>(r->privdata); state && state->refused > 0)
    return "reply of " + std::to_string(state->refused) + " elements, more than the " +
           std::to_string(kMaxReplyElements) + " accepted";
  return r->errstr;
}

// Copies recursively, so the result outlives the hiredis reply. Strings are taken by length and
// may contain NUL bytes; a type without a case of its own becomes nil.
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

// "PING" becomes "$4\r\nPING\r\n". The length counts bytes, so an argument may itself contain line
// breaks or NULs without escaping.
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

Result<Addr> ParseAddr(std::string_view text) {
  Addr a;
  a.text = std::string(text);
  std::string_view host, port;
  // For "[::1]:6379" the bracket closes at index 4, giving host "::1" and port "6379". Without
  // brackets the last colon divides the text, and ":6379" means localhost.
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
  // The whole port must be a number from 1 to 65535: "6379x" fails because parsing stops early,
  // "-1" because of the range.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p <= 0 || p > 65535)
    return Fail("redis: invalid port in address \"" + a.text + "\"");
  a.host = host.empty() ? "localhost" : std::string(host);
  a.port = std::string(port);
  return a;
}

void AppendCommand(std::string& out, std::span<const std::string> args) {
  AppendHeader(out, args.size());
  for (const auto& a : args) AppendBulk(out, a);
}

void AppendCommand(std::string& out, std::initializer_list<std::string_view> args) {
  AppendHeader(out, args.size());
  for (auto a : args) AppendBulk(out, a);
}

// Takes ownership of fd. The reader may be null when memory runs out, so Dial checks it before
// using the connection.
Conn::Conn(int fd, Addr addr) : fd_(fd), addr_(std::move(addr)), reader_(detail::NewReader()) {}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
  detail::FreeReader(reader_);
}

std::optional<std::string> Conn::Close() {
  if (fd_ < 0) return std::nullopt;
  int fd = fd_;
  // Cleared before closing, so that neither a second Close nor the destructor closes a descriptor
  // number that may by then belong to something else.
  fd_ = -1;
  if (::close(fd) != 0) return "close " + addr_.text + ": " + ErrnoText(errno);
  return std::nullopt;
}

bool Conn::Stale() const {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  // A zero timeout makes this a peek that neither waits nor consumes data.
  int rc = ::poll(&p, 1, 0);
  return rc != 0;  // readable (EOF or unsolicited data), hung up, or poll failed
}

// Tries the resolved addresses in order under one shared deadline and returns the first that
// connects. If none does, the error carries the last failure; a context that ends gives its own
// error instead.
Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, const Addr& addr, Clock::duration dial_timeout) {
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
    // The Conn owns the descriptor from here on, so every continue, break or return below closes
    // it.
    std::unique_ptr<Conn> c(new Conn(fd, addr));
    if (!c->reader_) return Fail(what + "out of memory");
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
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
        // Only a slice ran out: go round again to check the context and the deadline.
        if (rc == 0) continue;
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // Writability only says that the attempt has ended; a refused connection also wakes
        // poll(). SO_ERROR holds the actual outcome.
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
    // Sends small commands at once instead of letting the kernel hold them back to merge with
    // later data.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return c;
  }
  return Fail(what + last, errors::Code::kTransport);
}

// Each round drops finished and failed batches, polls the rest, then moves whatever bytes are
// ready. One failed batch does not stop the others.
Status Exchange::Run(const Context& ctx, std::span<Batch> batches, Clock::duration io_timeout) {
  const auto start = Clock::now();
  // Time of the last byte moved per batch, in either direction. The I/O timeout therefore limits
  // silence, not total duration: with 10 s, a transfer that moves at second 9 may go on until
  // second 19.
  std::vector<Clock::time_point> progress(batches.size(), start);
  std::vector<pollfd> pfds;
  // Maps a pollfd position back to its batch: when batch 0 of three is finished, index is {1, 2}.
  std::vector<std::size_t> index;
  pfds.reserve(batches.size());
  index.reserve(batches.size());
  // One buffer per thread serves all connections, since the reader copies what it is fed.
  static thread_local std::vector<char> buf(64 * 1024);

  auto fail = [](Batch& b, std::string text) {
    b.err = errors::Error(std::move(text), errors::Code::kTransport);
    b.conn->MarkBroken();
  };
  // Setting err also ends a batch, so the loop cannot touch a connection again after its failure.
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
      wait = std::min(wait, progress[i] + io_timeout - now);
      short ev = 0;
      if (b.written < b.out.size()) ev |= POLLOUT;
      // Replies are read even while commands are still being sent. Otherwise a large pipeline
      // could stall, with the server blocked on unread replies and this side blocked on sending.
      if (b.replies.size() < b.expect) ev |= POLLIN;
      pfds.push_back(pollfd{b.conn->fd_, ev, 0});
      index.push_back(i);
    }
    // Checked before the context, so an exchange that has just completed succeeds even if the
    // deadline passed meanwhile.
    if (pfds.empty()) return Ok();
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
      continue;
    }
    if (rc == 0) continue;

    for (std::size_t k = 0; k < pfds.size(); ++k) {
      const short re = pfds[k].revents;
      if (re == 0) continue;
      Batch& b = batches[index[k]];
      Conn& c = *b.conn;
      // Errors and hang-ups also lead to send(), whose errno gives the cause. A partial send just
      // advances written, and the next round continues from there.
      if ((re & (POLLOUT | POLLERR | POLLHUP)) && b.written < b.out.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could
        // end the process.
        ssize_t n = ::send(c.fd_, b.out.data() + b.written, b.out.size() - b.written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          b.written += static_cast<std::size_t>(n);
          progress[index[k]] = Clock::now();
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          fail(b, "write " + c.addr().text + ": " + ErrnoText(errno));
          continue;
        }
      }
      if ((re & (POLLIN | POLLERR | POLLHUP)) && b.replies.size() < b.expect) {
        ssize_t n = ::recv(c.fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n == 0) {
          fail(b, "read " + c.addr().text + ": connection closed by the server");
          continue;
        }
        if (n < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            fail(b, "read " + c.addr().text + ": " + ErrnoText(errno));
          continue;
        }
        progress[index[k]] = Clock::now();
        if (redisReaderFeed(c.reader_, buf.data(), static_cast<size_t>(n)) != REDIS_OK) {
          fail(b, "redis: protocol error from " + c.addr().text + ": " + detail::ReaderError(c.reader_));
          continue;
        }
        // One read may hold several replies or only part of one. A null reply means that more
        // bytes are needed; the reader keeps the fragment for the next round.
        while (true) {
          void* raw = nullptr;
          if (redisReaderGetReply(c.reader_, &raw) != REDIS_OK) {
            fail(b, "redis: protocol error from " + c.addr().text + ": " + detail::ReaderError(c.reader_));
            break;
          }
          if (!raw) break;
          std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw), freeReplyObject);
          // With one reply expected and two in the same read, the first is stored and the second
          // fails the batch, as requests and replies no longer match.
          if (b.replies.size() >= b.expect) {
            fail(b, "redis: unexpected extra reply from " + c.addr().text);
            break;
          }
          b.replies.push_back(detail::ConvertReply(reply.get()));
        }
      }
    }
  }
}

}  // namespace service::init::redisdb
