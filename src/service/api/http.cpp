/*
 * Adapts the platform client's requests to the shared HTTP package. Exchange and OpenStream both
 * pass through ToHTTP, so a whole answer and a streamed one are asked for with the same headers,
 * limit, connection override and error text. The file holds no state. The two text helpers at the
 * end classify a Content-Type and trim white space from text.
 */
#include "service/api/http.h"

#include "service/util/stringx/stringx.h"

namespace service::api {

namespace {

// The method as a client error's text begins with it: "Get", "Post", ...
// (first letter upper case, the rest lower case).
std::string_view MethodWord(Method m) {
  switch (m) {
    case Method::kGet: return "Get";
    case Method::kPost: return "Post";
    case Method::kPut: return "Put";
    case Method::kPatch: return "Patch";
    case Method::kDelete: return "Delete";
  }
  return "Get";
}

http::Request ToHTTP(const Request& req) {
  http::Request out;
  out.method = req.method;
  out.url = req.url;
  if (req.headers) out.headers.assign(req.headers->begin(), req.headers->end());
  if (req.body) out.body = *req.body;
  out.file = req.file;
  out.limit = req.limit;
  out.connection.connect_to = req.connect_to;
  out.error_prefix = std::string(MethodWord(req.method)) + " \"" + req.url + "\": ";
  out.wording = http::Wording::kPhase;
  return out;
}

}  // namespace

Result<Response> Exchange(const Context& ctx, const Request& req) { return http::Exchange(ctx, ToHTTP(req)); }

Result<std::unique_ptr<Stream>> OpenStream(const Context& ctx, const Request& req) {
  return http::OpenStream(ctx, ToHTTP(req));
}

// Parameters are cut at the first ";" before the test: "Application/JSON ; charset=utf-8" becomes
// "application/json" and passes. So does "application/problem+json", since "json" may stand
// anywhere in the subtype; "image/json" fails on its main type.
bool IsJSONContentType(std::string_view ct) {
  const std::string lower = util::stringx::ToLower(ct);
  std::string_view media = lower;
  if (auto semi = media.find(';'); semi != std::string_view::npos) media = media.substr(0, semi);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  std::string_view sub;
  if (media.starts_with("application/"))
    sub = media.substr(12);
  else if (media.starts_with("text/"))
    sub = media.substr(5);
  else
    return false;
  return sub.find("json") != std::string_view::npos;
}

std::string TrimSpace(std::string_view s) {
  // Length of a white-space character at the front (0 when none).
  auto lead = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    unsigned char c = t[0];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    static constexpr std::string_view kWide[] = {"\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\xa8",
                                                 "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (auto w : kWide)
      if (t.starts_with(w)) return w.size();
    if (t.size() >= 3 && t.substr(0, 2) == "\xe2\x80" && static_cast<unsigned char>(t[2]) >= 0x80 &&
        static_cast<unsigned char>(t[2]) <= 0x8a)
      return 3;  // U+2000..U+200A
    return 0;
  };
  // Tries tails of one to three bytes and accepts one that is a single space character in full.
  // For "a\xc2\xa0" the tail "\xa0" alone matches nothing, then "\xc2\xa0" matches with length 2.
  auto trail = [&](std::string_view t) -> size_t {
    for (size_t n = 1; n <= 3 && n <= t.size(); ++n) {
      std::string_view tail = t.substr(t.size() - n);
      if (lead(tail) == n) return n;
    }
    return 0;
  };
  while (size_t n = lead(s)) s.remove_prefix(n);
  while (size_t n = trail(s)) s.remove_suffix(n);
  return std::string(s);
}

}  // namespace service::api
