// One HTTP exchange of the platform REST client, over libcurl.
//
// Each call uses a handle of its own (its own connection and cookie store);
// nothing is reused between requests and nothing is retried. Redirects are
// not followed: a 3xx answer is handed back like any other status.
#pragma once

#include <chrono>
#include <cstddef>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/api/api.h"

namespace service::api {

enum class Method { kGet, kPost, kPut, kPatch, kDelete };

// "GET", "POST", ...
std::string_view MethodName(Method m);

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

struct Request {
  Method method = Method::kGet;
  std::string url;
  const Headers* headers = nullptr;   // sent as they are; none when null
  const std::string* body = nullptr;  // none when null
  // The exchange's own total time limit; nullopt or a value <= 0: none. The
  // context's time left bounds the exchange in every case.
  std::optional<std::chrono::nanoseconds> limit;
  const FilePart* file = nullptr;  // a multipart body instead of `body`
};

// Sends the request and reads the whole answer. A header name that is not a
// valid token, or a value holding a control character (CR, LF, NUL, ...),
// fails before anything is sent. Transport failures, the time limit and the
// context's end give an error "<Method> \"<url>\": <reason>"; a reached time
// limit has Code::kDeadlineExceeded, a cancelled context Code::kCanceled.
Result<Response> Exchange(const Context& ctx, const Request& req);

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
  Result<size_t> Read(char* buf, size_t n);
  // Ends the exchange and releases the connection; further calls do nothing.
  void Close();

 private:
  std::unique_ptr<State> s_;
};

// Sends the request and returns once the status and headers have arrived,
// the body unread. Errors as for Exchange.
Result<std::unique_ptr<Stream>> OpenStream(const Context& ctx, const Request& req);

// Whether a Content-Type names JSON: (application|text)/...json...
bool IsJSONContentType(std::string_view content_type);

// `s` without leading and trailing white space (ASCII and Unicode spaces).
std::string TrimSpace(std::string_view s);

// Test support: connects every exchange to `host_port` ("127.0.0.1:8080")
// instead of the URL's host, keeping the URL and its Host header as they
// are. nullopt restores normal name resolution.
void SetConnectOverrideForTesting(std::optional<std::string> host_port);

}  // namespace service::api
