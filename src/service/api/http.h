// One HTTP exchange of the platform REST client, on the shared HTTP package.
//
// Each call uses a handle of its own (its own connection and cookie store);
// nothing is reused between requests and nothing is retried. Redirects are
// not followed: a 3xx answer is handed back like any other status.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/api/api.h"
#include "service/http/http.h"

namespace service::api {

using http::FilePart;
using http::Method;
using http::Stream;

struct Request {
  Method method = Method::kGet;
  std::string url;
  const Headers* headers = nullptr;   // sent as they are; none when null
  const std::string* body = nullptr;  // none when null
  // The exchange's own total time limit; nullopt or a value <= 0: none. The
  // context's time left bounds the exchange in every case.
  std::optional<std::chrono::nanoseconds> limit;
  const FilePart* file = nullptr;  // a multipart body instead of `body`
  // "host:port" the exchange connects to instead of the URL's host; the URL
  // and its Host header stay. None: the URL's host.
  std::optional<std::string> connect_to;
};

// Sends the request and reads the whole answer. A header name that is not a
// valid token, or a value holding a control character (CR, LF, NUL, ...),
// fails before anything is sent. Transport failures, the time limit and the
// context's end give an error "<Method> \"<url>\": <reason>"; a reached time
// limit has Code::kDeadlineExceeded, a cancelled context Code::kCanceled, a
// failed connection Code::kTransport.
Result<Response> Exchange(const Context& ctx, const Request& req);

// Sends the request and returns once the status and headers have arrived,
// the body unread (see http::Stream). Errors as for Exchange.
Result<std::unique_ptr<Stream>> OpenStream(const Context& ctx, const Request& req);

// Whether a Content-Type names JSON: (application|text)/...json...
bool IsJSONContentType(std::string_view content_type);

// `s` without leading and trailing white space (ASCII and Unicode spaces).
std::string TrimSpace(std::string_view s);

}  // namespace service::api
