#include "service/api/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>

#include "service/util/formatx/formatx.h"

namespace service::api {

namespace {

using std::chrono::milliseconds;

struct CurlDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

std::mutex g_override_mu;
std::optional<std::string> g_connect_override;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Go-style method word of a client error: "Get", "Post", ...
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

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> InvalidHeader(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); }))
      return util::formatx::Sprintf("net/http: invalid header field name %q", name);
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f)
        return util::formatx::Sprintf("net/http: invalid header field value for %q", name);
  }
  return std::nullopt;
}

struct Sink {
  Response* resp;
  const Context* ctx;
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  sink->resp->Body.append(data, size * n);
  return size * n;
}

size_t WriteHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    sink->resp->Header.clear();  // a new response (after an interim 1xx)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  sink->resp->Header.emplace_back(std::string(name), std::string(value));
  return size * n;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  return sink->ctx->Done() ? 1 : 0;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string_view MethodName(Method m) {
  switch (m) {
    case Method::kGet: return "GET";
    case Method::kPost: return "POST";
    case Method::kPut: return "PUT";
    case Method::kPatch: return "PATCH";
    case Method::kDelete: return "DELETE";
  }
  return "GET";
}

void SetConnectOverrideForTesting(std::optional<std::string> host_port) {
  std::lock_guard lock(g_override_mu);
  g_connect_override = std::move(host_port);
}

std::string Response::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : Header)
    if (EqualFold(k, name)) return v;
  return std::string();
}

bool Response::HasHeader(std::string_view name) const {
  return std::any_of(Header.begin(), Header.end(), [&](const auto& kv) { return EqualFold(kv.first, name); });
}

Result<Response> Exchange(const Context& ctx, const Request& req) {
  auto fail = [&](std::string_view reason, errors::Code code = errors::Code::kUnknown) {
    return errors::Fail(
        util::formatx::Sprintf("%s \"%s\": %s", MethodWord(req.method), req.url, std::string(reason)), code);
  };
  if (auto err = ctx.Err()) return fail(err->Text(), err->code());
  if (req.headers) {
    if (auto bad = InvalidHeader(*req.headers)) return errors::Fail(*bad);
  }

  // The total limit: the exchange's own, shortened to the context's time left.
  std::optional<milliseconds> limit;
  if (req.limit && *req.limit > std::chrono::nanoseconds::zero())
    limit = std::chrono::ceil<milliseconds>(*req.limit);
  bool ctx_bound = false;
  if (auto left = ctx.TimeLeft()) {
    auto l = std::chrono::ceil<milliseconds>(*left);
    if (!limit || l < *limit) {
      limit = l;
      ctx_bound = true;
    }
  }
  if (limit && *limit <= milliseconds::zero()) return fail("context deadline exceeded", errors::Code::kDeadlineExceeded);

  GlobalInit();
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return fail("cannot create an HTTP handle");
  CURL* c = h.get();

  Response resp;
  Sink sink{&resp, &ctx};
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
      (void)list.release();
      list.reset(next);
    }
    return next != nullptr;
  };
  bool ok = true;
  if (req.headers) {
    for (const auto& [name, value] : *req.headers)
      ok = ok && add(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip for large bodies.
  ok = ok && add("Expect:");
  if (!ok) return fail("out of memory building the headers");

  std::unique_ptr<curl_slist, SlistDeleter> connect_to;
  {
    std::lock_guard lock(g_override_mu);
    if (g_connect_override) connect_to.reset(curl_slist_append(nullptr, ("::" + *g_connect_override).c_str()));
  }

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &WriteHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  if (limit) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limit->count())));

  switch (req.method) {
    case Method::kGet: curl_easy_setopt(c, CURLOPT_HTTPGET, 1L); break;
    case Method::kPost: curl_easy_setopt(c, CURLOPT_POST, 1L); break;
    default: curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(MethodName(req.method)).c_str()); break;
  }
  if (req.body) {
    if (req.method != Method::kPost) curl_easy_setopt(c, CURLOPT_POST, 1L);
    if (req.method != Method::kPost)
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(MethodName(req.method)).c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
  } else if (req.method == Method::kPost) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK || (rc == CURLE_OPERATION_TIMEDOUT && ctx.Done())) {
      auto err = ctx.Err();
      if (err) return fail(err->Text(), err->code());
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      if (ctx_bound) return fail("context deadline exceeded", errors::Code::kDeadlineExceeded);
      return fail("context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                  errors::Code::kDeadlineExceeded);
    }
    std::string reason = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') reason += std::string(": ") + errbuf;
    return fail(reason);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.StatusCode = static_cast<int>(status);
  return resp;
}

bool IsJSONContentType(std::string_view ct) {
  std::string lower;
  for (char ch : ct) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string_view media = lower;
  if (auto semi = media.find(';'); semi != std::string_view::npos) media = media.substr(0, semi);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  std::string_view sub;
  if (media.starts_with("application/")) sub = media.substr(12);
  else if (media.starts_with("text/")) sub = media.substr(5);
  else return false;
  return sub.find("json") != std::string_view::npos;
}

std::string TrimSpace(std::string_view s) {
  // Length of a white-space character at the front (0 when none).
  auto lead = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    unsigned char c = t[0];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    static constexpr std::string_view kWide[] = {
        "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
        "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (auto w : kWide)
      if (t.starts_with(w)) return w.size();
    if (t.size() >= 3 && t.substr(0, 2) == "\xe2\x80" && static_cast<unsigned char>(t[2]) >= 0x80 &&
        static_cast<unsigned char>(t[2]) <= 0x8a)
      return 3;  // U+2000..U+200A
    return 0;
  };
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
