// The HTTP side of the InfluxDB 1.x client, on libcurl.
//
// Easy handles are pooled: a handle keeps its open connections between
// requests, so reusing handles reuses connections. Every request sets all of
// its options afresh after a reset, so nothing of one request leaks into the
// next.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "service/init/influxdb/client.h"
#include "service/util/formatx/formatx.h"
#include "service/util/stringx/stringx.h"

namespace service::init::influxdb {

using errors::Error;
using errors::Fail;
using util::formatx::Sprintf;

namespace {

void EnsureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

std::string URLEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

using Params = std::vector<std::pair<std::string, std::string>>;

std::string EncodeParams(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += URLEncode(k);
    out += '=';
    out += URLEncode(v);
  }
  return out;
}

std::size_t WriteBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero answer aborts the transfer: the caller gave up.
  return static_cast<const context::Context*>(user)->Done() ? 1 : 0;
}

// The text of an error answer: the "error" member of a JSON body, else the
// body itself, else the status.
std::string AnswerErrorText(long status, const std::string& body) {
  if (auto v = util::json::Parse(body); v && v->is_object()) {
    if (const auto* e = util::json::Find(*v, "error"); e && e->is_string()) return e->get<std::string>();
  }
  std::string trimmed = body;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
  if (trimmed.empty()) return Sprintf("received status code %d from server", status);
  if (trimmed.size() > 512) trimmed.resize(512);
  return trimmed;
}

class HTTPClient final : public Client {
 public:
  HTTPClient(HTTPConfig cfg, std::string base, std::string shown)
      : cfg_(std::move(cfg)), base_(std::move(base)), shown_(std::move(shown)) {}

  ~HTTPClient() override { (void)Close(); }

  errors::Status Ping(const context::Context& ctx, std::chrono::seconds wait) override {
    Params params;
    if (wait.count() > 0) params.emplace_back("wait_for_leader", std::to_string(wait.count()) + "s");
    STATUS_TRY(Reply r, Do(ctx, "GET", "/ping", params, "", nullptr));
    if (r.status != 204) return Fail(AnswerErrorText(r.status, r.body));
    return {};
  }

  errors::Result<Response> Query(const context::Context& ctx, const influxdb::Query& q) override {
    Params form{{"q", q.Command}, {"db", q.Database}};
    if (!q.RetentionPolicy.empty()) form.emplace_back("rp", q.RetentionPolicy);
    if (!q.Precision.empty()) form.emplace_back("epoch", q.Precision);
    STATUS_TRY(Reply r, Do(ctx, "POST", "/query", {}, EncodeParams(form), "application/x-www-form-urlencoded"));
    const bool is_json = r.content_type.starts_with("application/json");
    if (r.status != 200 && !is_json)
      return Fail(Sprintf("received status code %d from server: %s", r.status, AnswerErrorText(r.status, r.body)));
    auto resp = DecodeResponse(r.body);
    if (!resp) {
      if (r.status != 200)
        return Fail(Sprintf("received status code %d from server: %s", r.status, resp.error().Text()));
      return Fail(Sprintf("unable to decode json: %s", resp.error().Text()));
    }
    if (r.status != 200 && resp->Err.empty()) return Fail(Sprintf("received status code %d from server", r.status));
    return resp;
  }

  errors::Status Write(const context::Context& ctx, const BatchPoints& bp) override {
    if (bp.Points.empty()) return {};
    if (!ValidPrecision(bp.Precision)) return Fail(Sprintf("unknown precision %q", bp.Precision));
    std::string body;
    for (const auto& p : bp.Points) {
      body += p.Line(bp.Precision);
      body += '\n';
    }
    Params params{{"db", bp.Database}};
    if (!bp.RetentionPolicy.empty()) params.emplace_back("rp", bp.RetentionPolicy);
    params.emplace_back("precision", bp.Precision.empty() ? "ns" : bp.Precision);
    STATUS_TRY(Reply r, Do(ctx, "POST", "/write", params, body, "text/plain; charset=utf-8"));
    if (r.status != 204 && r.status != 200) return Fail(AnswerErrorText(r.status, r.body));
    return {};
  }

  errors::Status Close() override {
    closed_ = true;
    std::lock_guard lock(mu_);
    idle_.clear();
    return {};
  }

 private:
  struct Reply {
    long status = 0;
    std::string body;
    std::string content_type;
  };

  CurlHandle Acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CurlHandle h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return CurlHandle(curl_easy_init());
  }

  void Release(CurlHandle h) {
    std::lock_guard lock(mu_);
    if (!closed_) idle_.push_back(std::move(h));
  }

  errors::Result<Reply> Do(const context::Context& ctx, const char* method, std::string_view path, const Params& params,
                           const std::string& body, const char* content_type) {
    std::string url = base_ + std::string(path);
    std::string shown = shown_ + std::string(path);
    if (!params.empty()) {
      url += '?' + EncodeParams(params);
      shown += '?' + EncodeParams(params);
    }
    const std::string prefix = Sprintf("%s %q: ", method[0] == 'G' ? "Get" : "Post", shown);
    if (closed_) return Fail(prefix + "client is closed");
    if (auto err = ctx.Err()) return Fail(err->Wrap(prefix));

    // The request may take what is left of the context and no more than the
    // client's own limit.
    long timeout_ms = 0;
    bool ctx_limits = false;
    if (cfg_.Timeout && cfg_.Timeout->count() > 0) timeout_ms = static_cast<long>(cfg_.Timeout->count());
    if (auto left = ctx.TimeLeft()) {
      long left_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count());
      if (timeout_ms == 0 || left_ms < timeout_ms) {
        timeout_ms = std::max(left_ms, 1L);
        ctx_limits = true;
      }
    }

    CurlHandle h = Acquire();
    if (!h) return Fail(prefix + "cannot create an HTTP handle");
    CURL* c = h.get();
    curl_easy_reset(c);
    Reply reply;
    char errbuf[CURL_ERROR_SIZE] = {0};
    Slist headers;
    auto add_header = [&](const std::string& line) {
      curl_slist* l = curl_slist_append(headers.get(), line.c_str());
      if (l) {
        (void)headers.release();
        headers.reset(l);
      }
    };
    add_header("Expect:");
    if (content_type) add_header(std::string("Content-Type: ") + content_type);

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_USERAGENT, cfg_.UserAgent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    if (timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    if (!cfg_.Username.empty()) {
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(c, CURLOPT_USERNAME, cfg_.Username.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, cfg_.Password.c_str());
    }
    if (method[0] == 'P') {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) {
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
      char* ct = nullptr;
      if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) reply.content_type = ct;
    }
    // Options that point at this call's locals must not outlive it.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, nullptr);
    Release(std::move(h));

    if (rc == CURLE_OK) return reply;
    if (auto err = ctx.Err()) return Fail(err->Wrap(prefix));
    if (rc == CURLE_OPERATION_TIMEDOUT && ctx_limits)
      return Fail(prefix + "context deadline exceeded", errors::Code::kDeadlineExceeded);
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return Fail(prefix + Sprintf("request timed out after %dms", timeout_ms), errors::Code::kDeadlineExceeded);
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Fail(prefix + why);
  }

  const HTTPConfig cfg_;
  const std::string base_;   // scheme://[userinfo@]host[:port][/path], no trailing slash
  const std::string shown_;  // base_ with any password masked, for error texts
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::vector<CurlHandle> idle_;
};

}  // namespace

errors::Result<std::shared_ptr<Client>> NewHTTPClient(HTTPConfig cfg) {
  const std::string& addr = cfg.Addr;
  auto scheme_end = addr.find("://");
  if (scheme_end == std::string::npos)
    return Fail(Sprintf("unsupported address %q: it must begin with http:// or https://", addr));
  const std::string scheme = util::stringx::ToLower(addr.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https")
    return Fail(Sprintf("unsupported protocol scheme %q: the address must begin with http:// or https://", scheme));
  std::string rest = addr.substr(scheme_end + 3);
  if (rest.find_first_of("?#") != std::string::npos)
    return Fail(Sprintf("address %q must not carry a query or fragment", addr));
  std::size_t host_end = rest.find('/');
  std::string authority = rest.substr(0, host_end);
  std::string path = host_end == std::string::npos ? "" : rest.substr(host_end);
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string shown_authority = authority;
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    std::string userinfo = authority.substr(0, at);
    if (auto colon = userinfo.find(':'); colon != std::string::npos)
      shown_authority = userinfo.substr(0, colon) + ":xxxxx" + authority.substr(at);
    if (at + 1 == authority.size()) authority.clear();
  }
  if (authority.empty()) return Fail(Sprintf("address %q has no host", addr));
  if (authority.find_first_of(" \t\r\n") != std::string::npos) return Fail(Sprintf("address %q contains blanks", addr));
  EnsureCurlGlobal();
  std::string base = scheme + "://" + authority + path;
  std::string shown = scheme + "://" + shown_authority + path;
  return std::shared_ptr<Client>(std::make_shared<HTTPClient>(std::move(cfg), std::move(base), std::move(shown)));
}

}  // namespace service::init::influxdb
