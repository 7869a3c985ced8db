/*
 * Sends requests to an InfluxDB 2.x server through a transport that several clients can share.
 * Client holds the address, token and closed flag and builds the request; HTTPClient::Do merges
 * the caller's time limit with the transport settings and passes the request to its pool. Do
 * returns the status code without judging it, so callers such as Ping must check it themselves.
 */
#include "service/init/influxdb/v2/client.h"

#include "service/util/formatx/formatx.h"

namespace service::init::influxdb::v2 {

using errors::Fail;
using util::formatx::Sprintf;

HTTPClient::HTTPClient(Settings s) : settings_(std::move(s)) {}

HTTPClient::~HTTPClient() = default;

errors::Result<HTTPClient::Reply> HTTPClient::Do(const context::Context& ctx, http::Method method,
                                                 const std::string& url, http::HeaderList headers,
                                                 const std::string& body, std::chrono::seconds timeout,
                                                 const std::string& shown_url) {
  http::Request req{.method = method, .url = url, .headers = std::move(headers)};
  // Errors show shown_url instead of url, so a caller can keep parts of the real address out of
  // them.
  req.error_prefix = Sprintf("%s %q: ", std::string(http::MethodName(method)), shown_url);
  if (!body.empty()) req.body = body;
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  // The smaller positive limit wins: 20 s from the caller and 10 s in the settings give 10 s. If
  // the caller passes zero, the setting applies alone; with neither, no limit is set here.
  if (settings_.Timeout && settings_.Timeout->count() > 0 && (limit.count() <= 0 || *settings_.Timeout < limit))
    limit = *settings_.Timeout;
  if (limit.count() > 0) req.limit = limit;

  http::ConnectionOptions& conn = req.connection;
  conn.tcp_keepalive = true;
  // One limit covers both phases, so 5 s for dialling and 10 s for the handshake allow 15 s in
  // total, however they are divided.
  std::chrono::seconds connect{0};
  if (settings_.DialTimeout) connect += *settings_.DialTimeout;
  if (settings_.TLSHandshakeTimeout) connect += *settings_.TLSHandshakeTimeout;
  if (connect.count() > 0) conn.connect_limit = connect;
  std::optional<unsigned> keep = settings_.MaxIdleConns;
  if (settings_.MaxIdleConnsPerHost && (!keep || *settings_.MaxIdleConnsPerHost < *keep))
    keep = settings_.MaxIdleConnsPerHost;
  if (keep && *keep > 0) conn.max_connections = static_cast<long>(*keep);
  // Zero idle connections means no reuse at all, whereas an unset value leaves the connection
  // defaults alone.
  if (keep && *keep == 0) conn.forbid_reuse = true;
  if (settings_.IdleConnTimeout && settings_.IdleConnTimeout->count() > 0)
    conn.max_idle_age = *settings_.IdleConnTimeout;

  STATUS_TRY(http::Response resp, pool_.Exchange(ctx, req));
  return Reply{resp.StatusCode, std::move(resp.Body)};
}

Options DefaultOptions() { return Options{}; }

// Trailing slashes are removed so that appending "/ping" gives exactly one. A transport is created
// when the options bring none, so opts_.HTTP can be used without a null check.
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

// Only sets the flag: a request already running continues, and the transport stays usable for
// others that share it.
void Client::Close() { closed_ = true; }

errors::Status Client::Ping(const context::Context& ctx) {
  const std::string url = server_url_ + "/ping";
  if (closed_) return Fail(Sprintf("GET %q: client is closed", url));
  http::HeaderList headers;
  // With an empty token the request goes out without an Authorization header.
  if (!token_.empty()) headers.emplace_back("Authorization", "Token " + token_);
  STATUS_TRY(auto r,
             opts_.HTTP->Do(ctx, http::Method::kGet, url, std::move(headers), "", opts_.HTTPRequestTimeout, url));
  // A plain 200 is accepted as well as the usual 204.
  if (r.Status != 204 && r.Status != 200) return Fail(Sprintf("GET %q: unexpected status %d", url, r.Status));
  return {};
}

std::shared_ptr<Client> NewClientWithOptions(std::string server_url, std::string token, Options opts) {
  return std::make_shared<Client>(std::move(server_url), std::move(token), std::move(opts));
}

}  // namespace service::init::influxdb::v2
