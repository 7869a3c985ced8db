// HTTP exchanges for every client of the service library, over libcurl.
//
// The only place that talks to libcurl: the library is initialised once,
// handles live in owning pointers, and every failure comes back as an
// error value whose code tells the caller what happened:
//   Code::kDeadlineExceeded  the request's own time limit or the context's
//                            deadline was reached,
//   Code::kCanceled          the context was cancelled,
//   Code::kTransport         the server could not be reached or the
//                            connection failed on the way.
// Redirects are not followed: a 3xx answer is handed back like any other.
//
//   http::Request req{.method = http::Method::kPost, .url = url, .body = text};
//   req.headers = {{"Content-Type", "application/json"}};
//   STATUS_TRY(http::Response resp, http::Exchange(ctx, req));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/errors/error.h"

namespace service::http {

enum class Method { kGet, kPost, kPut, kPatch, kDelete };

// "GET", "POST", ...
std::string_view MethodName(Method m);
// The method of a name in capitals ("GET"); nullopt for any other.
std::optional<Method> ParseMethod(std::string_view name);

// Header lines in the order they are sent (or were received).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A multipart/form-data body of one file part. The content is `head`
// followed by the rest of `reader`, read while the request is sent (the
// body goes out chunked, its length unknown beforehand). The request's
// Content-Type is the multipart one with its boundary: a "Content-Type" in
// the request's headers is not sent.
struct FilePart {
  std::string field;         // the form field name
  std::string filename;      // the part's file name
  std::string content_type;  // the part's Content-Type
  std::string head;          // bytes already taken from `reader`
  std::istream* reader = nullptr;
};

// How the texts of a transport failure and of a reached own time limit read.
enum class Wording {
  // The library's own message; "request timed out after 250ms".
  kPlain,
  // "<summary>: <message>"; "context deadline exceeded (Client.Timeout
  // exceeded while awaiting headers)" (or "while reading body").
  kPhase,
};

struct BasicAuth {
  std::string user;
  std::string password;
};

// How a handle treats its connections (it keeps them between the requests
// of a Pool).
struct ConnectionOptions {
  std::optional<std::chrono::milliseconds> connect_limit;  // TCP connect and TLS handshake
  std::optional<long> max_connections;                     // connections a handle keeps
  bool forbid_reuse = false;                               // close each connection after use
  std::optional<std::chrono::seconds> max_idle_age;        // older idle connections are not reused
  bool tcp_keepalive = false;
  // "host:port" that every connection of the exchange goes to instead of
  // the URL's host and port; the URL and its Host header stay as they are.
  std::optional<std::string> connect_to;
};

struct Request {
  Method method = Method::kGet;
  std::string url;
  // Sent as they are, in order; an empty value sends the header empty.
  HeaderList headers;
  // The body; none when nullopt (a POST without one sends an empty body).
  // The text must outlive the exchange.
  std::optional<std::string_view> body;
  // A multipart body instead of `body`; must outlive the exchange.
  const FilePart* file = nullptr;
  // The exchange's own total time limit; nullopt or a value <= 0: none. The
  // context's time left bounds the exchange in every case.
  std::optional<std::chrono::nanoseconds> limit;
  std::optional<BasicAuth> auth;
  std::optional<std::string> user_agent;  // the library's default when nullopt
  ConnectionOptions connection;
  // Put before the text of every error of the exchange (a header refused
  // before sending excepted), e.g. "Get \"http://h/p\": ".
  std::string error_prefix;
  Wording wording = Wording::kPlain;
};

// One answer: status, headers as received (of the last response after any
// interim 1xx), body bytes.
struct Response {
  int StatusCode = 0;
  HeaderList Header;
  std::string Body;

  // The first value of the header `name` (any case), "" when absent.
  std::string HeaderValue(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Sends the request on a handle of its own (its own connection) and reads
// the whole answer. A header name that is not a valid token, or a value
// holding a control character (CR, LF, NUL, ...), fails before anything is
// sent. Nothing is retried.
errors::Result<Response> Exchange(const context::Context& ctx, const Request& req);

// Reusable handles: each keeps its open connections between requests, so
// the requests of one pool reuse connections. Every request sets all of its
// options afresh, so nothing of one request leaks into the next. Safe for
// concurrent use (a request takes an idle handle or a new one).
class Pool {
 public:
  Pool() = default;
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // As http::Exchange, on a handle of the pool.
  errors::Result<Response> Exchange(const context::Context& ctx, const Request& req);
  // Releases the idle handles and their connections; handles in use are
  // released when their request ends. Requests still work, each on a new
  // handle that is not kept.
  void Close();

  struct HandleDeleter {
    void operator()(void* h) const noexcept;
  };
  using Handle = std::unique_ptr<void, HandleDeleter>;

 private:
  std::mutex mu_;  // guards closed_ and idle_
  bool closed_ = false;
  std::vector<Handle> idle_;
};

// An answer whose body is read as it arrives. The time limit of the request
// covers the whole exchange, reading of the body included; the context is
// watched while reading too. At most a small window of the body (some tens
// of kilobytes) is held between two reads: the transfer pauses until the
// reader takes it. One reader at a time.
class Stream {
 public:
  struct State;
  explicit Stream(std::unique_ptr<State> s);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Status code and headers (Body stays empty).
  const Response& Head() const;
  // The length the answer announced, -1 when it announced none.
  int64_t ContentLength() const;
  // Up to `n` bytes of the body into `buf`: the count, 0 at the end of the
  // body (and for n == 0), or the transfer's error (then again on every
  // later call). Reading after Close gives 0.
  errors::Result<size_t> Read(char* buf, size_t n);
  // Ends the exchange and releases the connection; further calls do nothing.
  void Close();

 private:
  std::unique_ptr<State> s_;
};

// Sends the request and returns once the status and headers have arrived,
// the body unread. Errors as for Exchange.
errors::Result<std::unique_ptr<Stream>> OpenStream(const context::Context& ctx, const Request& req);

// `s` with every byte but the unreserved ones (letters, digits, "-._~")
// written as %XX (capital hex digits): fit for a query value or a path
// segment.
std::string PercentEncode(std::string_view s);

}  // namespace service::http
