// One HTTP exchange of the platform REST client, over libcurl.
//
// Each call uses a handle of its own (its own connection and cookie store);
// nothing is reused between requests and nothing is retried. Redirects are
// not followed: a 3xx answer is handed back like any other status.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "service/api/api.h"

namespace service::api {

enum class Method { kGet, kPost, kPut, kPatch, kDelete };

// "GET", "POST", ...
std::string_view MethodName(Method m);

struct Request {
  Method method = Method::kGet;
  std::string url;
  const Headers* headers = nullptr;   // sent as they are; none when null
  const std::string* body = nullptr;  // none when null
  // The exchange's own total time limit; nullopt or a value <= 0: none. The
  // context's time left bounds the exchange in every case.
  std::optional<std::chrono::nanoseconds> limit;
};

// Sends the request and reads the whole answer. A header name that is not a
// valid token, or a value holding a control character (CR, LF, NUL, ...),
// fails before anything is sent. Transport failures, the time limit and the
// context's end give an error "<Method> \"<url>\": <reason>"; a reached time
// limit has Code::kDeadlineExceeded, a cancelled context Code::kCanceled.
Result<Response> Exchange(const Context& ctx, const Request& req);

// Whether a Content-Type names JSON: (application|text)/...json...
bool IsJSONContentType(std::string_view content_type);

// `s` without leading and trailing white space (ASCII and Unicode spaces).
std::string TrimSpace(std::string_view s);

// Test support: connects every exchange to `host_port` ("127.0.0.1:8080")
// instead of the URL's host, keeping the URL and its Host header as they
// are. nullopt restores normal name resolution.
void SetConnectOverrideForTesting(std::optional<std::string> host_port);

}  // namespace service::api
