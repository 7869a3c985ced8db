#include "service/init/influxdb/v2/client.h"

#include <curl/curl.h>

#include <algorithm>

#include "service/util/formatx/formatx.h"

namespace service::init::influxdb::v2 {

using errors::Fail;
using util::formatx::Sprintf;

namespace {

std::size_t WriteBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const context::Context*>(user)->Done() ? 1 : 0;
}

}  // namespace

HTTPClient::HTTPClient(Settings s) : settings_(std::move(s)) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HTTPClient::~HTTPClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HTTPClient::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HTTPClient::Release(void* h) {
  std::lock_guard lock(mu_);
  idle_.push_back(h);
}

errors::Result<HTTPClient::Reply> HTTPClient::Do(const context::Context& ctx, const std::string& method,
                                                 const std::string& url, const std::vector<std::string>& headers,
                                                 const std::string& body, std::chrono::seconds timeout,
                                                 const std::string& shown_url) {
  const std::string prefix = Sprintf("%s %q: ", method, shown_url);
  if (auto err = ctx.Err()) return Fail(err->Wrap(prefix));
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  if (settings_.Timeout && settings_.Timeout->count() > 0 && (limit.count() <= 0 || *settings_.Timeout < limit))
    limit = *settings_.Timeout;
  bool ctx_limits = false;
  if (auto left = ctx.TimeLeft()) {
    auto l = std::chrono::duration_cast<std::chrono::milliseconds>(*left);
    if (limit.count() <= 0 || l < limit) {
      limit = std::max(l, std::chrono::milliseconds(1));
      ctx_limits = true;
    }
  }

  CURL* c = static_cast<CURL*>(Acquire());
  if (!c) return Fail(prefix + "cannot create an HTTP handle");
  curl_easy_reset(c);
  Reply reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.Body);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (limit.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  long connect_s = 0;
  if (settings_.DialTimeout) connect_s += static_cast<long>(settings_.DialTimeout->count());
  if (settings_.TLSHandshakeTimeout) connect_s += static_cast<long>(settings_.TLSHandshakeTimeout->count());
  if (connect_s > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, connect_s);
  std::optional<unsigned> keep = settings_.MaxIdleConns;
  if (settings_.MaxIdleConnsPerHost && (!keep || *settings_.MaxIdleConnsPerHost < *keep))
    keep = settings_.MaxIdleConnsPerHost;
  if (keep && *keep > 0) curl_easy_setopt(c, CURLOPT_MAXCONNECTS, static_cast<long>(*keep));
  if (keep && *keep == 0) curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  if (settings_.IdleConnTimeout && settings_.IdleConnTimeout->count() > 0)
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.IdleConnTimeout->count()));

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.Status);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, nullptr);
  curl_slist_free_all(list);
  Release(c);
  if (rc == CURLE_OK) return reply;
  if (auto err = ctx.Err()) return Fail(err->Wrap(prefix));
  if (rc == CURLE_OPERATION_TIMEDOUT && ctx_limits)
    return Fail(prefix + "context deadline exceeded", errors::Code::kDeadlineExceeded);
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return Fail(prefix + Sprintf("request timed out after %dms", static_cast<int64_t>(limit.count())),
                errors::Code::kDeadlineExceeded);
  return Fail(prefix + (errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
}

Options DefaultOptions() { return Options{}; }

Client::Client(std::string server_url, std::string token, Options opts)
    : server_url_([&] {
        while (!server_url.empty() && server_url.back() == '/') server_url.pop_back();
        return server_url;
      }()),
      token_(std::move(token)),
      opts_([&] {
        if (!opts.HTTP) opts.HTTP = std::make_shared<HTTPClient>();
        return std::move(opts);
      }()) {}

Client::~Client() { Close(); }

void Client::Close() { closed_ = true; }

errors::Status Client::Ping(const context::Context& ctx) {
  const std::string url = server_url_ + "/ping";
  if (closed_) return Fail(Sprintf("GET %q: client is closed", url));
  std::vector<std::string> headers;
  if (!token_.empty()) headers.push_back("Authorization: Token " + token_);
  STATUS_TRY(auto r, opts_.HTTP->Do(ctx, "GET", url, headers, "", opts_.HTTPRequestTimeout, url));
  if (r.Status != 204 && r.Status != 200) return Fail(Sprintf("GET %q: unexpected status %d", url, r.Status));
  return {};
}

std::shared_ptr<Client> NewClientWithOptions(std::string server_url, std::string token, Options opts) {
  return std::make_shared<Client>(std::move(server_url), std::move(token), std::move(opts));
}

}  // namespace service::init::influxdb::v2
