#include "service/init/influxdb/v2/client.h"

#include <zlib.h>

#include "service/util/formatx/formatx.h"
#include "service/util/json/json.h"

namespace service::init::influxdb::v2 {

using errors::Fail;
using util::formatx::Sprintf;

namespace {

// The body as one gzip member.
errors::Result<std::string> Gzip(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Fail("gzip: cannot start the compressor");
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail("gzip: the body did not fit its bound");
  return out;
}

// "<status> <code>: <message>" from an error answer ({"code": ..., "message": ...}),
// else the status and the start of the body.
std::string AnswerError(long status, const std::string& body) {
  std::string code, message;
  if (auto v = util::json::Parse(body); v && v->is_object()) {
    if (const auto* c = util::json::Find(*v, "code"); c && c->is_string()) code = c->get<std::string>();
    if (const auto* m = util::json::Find(*v, "message"); m && m->is_string()) message = m->get<std::string>();
  }
  if (code.empty() && message.empty()) {
    message = body.substr(0, 512);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  }
  return Sprintf("%d %s: %s", status, code.empty() ? std::string("error") : code, message);
}

bool KnownPrecision(const std::string& p) { return p == "ns" || p == "us" || p == "ms" || p == "s"; }

}  // namespace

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

errors::Status Client::WriteRecord(const context::Context& ctx, const std::string& org, const std::string& bucket,
                                   const std::vector<std::string>& lines) {
  const std::string& precision = opts_.Write.Precision;
  const std::string url = server_url_ + "/api/v2/write?org=" + http::PercentEncode(org) +
                          "&bucket=" + http::PercentEncode(bucket) + "&precision=" + http::PercentEncode(precision);
  if (closed_) return Fail(Sprintf("POST %q: client is closed", url));
  if (!KnownPrecision(precision)) return Fail(Sprintf("POST %q: unknown precision %q", url, precision));
  if (lines.empty()) return {};
  std::string body;
  for (const auto& l : lines) {
    body += l;
    body += '\n';
  }
  http::HeaderList headers{{"Content-Type", "text/plain; charset=utf-8"}};
  if (!token_.empty()) headers.emplace_back("Authorization", "Token " + token_);
  if (opts_.Write.UseGZip) {
    auto packed = Gzip(body);
    if (!packed) return Fail(Sprintf("POST %q: %s", url, packed.error().Text()));
    body = std::move(*packed);
    headers.emplace_back("Content-Encoding", "gzip");
  }
  STATUS_TRY(auto r,
             opts_.HTTP->Do(ctx, http::Method::kPost, url, std::move(headers), body, opts_.HTTPRequestTimeout, url));
  if (r.Status != 204 && r.Status != 200) return Fail(Sprintf("POST %q: %s", url, AnswerError(r.Status, r.Body)));
  return {};
}

errors::Status Client::WritePoint(const context::Context& ctx, const std::string& org, const std::string& bucket,
                                  const std::vector<influxdb::Point>& points) {
  // The line protocol's own name of microseconds is "u".
  const std::string unit = opts_.Write.Precision == "us" ? "u" : opts_.Write.Precision;
  std::vector<std::string> lines;
  lines.reserve(points.size());
  for (const auto& p : points) lines.push_back(p.Line(unit));
  return WriteRecord(ctx, org, bucket, lines);
}

std::shared_ptr<Client> NewClientWithOptions(std::string server_url, std::string token, Options opts) {
  return std::make_shared<Client>(std::move(server_url), std::move(token), std::move(opts));
}

}  // namespace service::init::influxdb::v2
