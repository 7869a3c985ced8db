// The HTTP side of the InfluxDB 1.x client. Its requests go through one
// pool of handles, so they reuse connections.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>

#include "service/errors/wrap.h"
#include "service/http/http.h"
#include "service/init/influxdb/client.h"
#include "service/metrics/servers/servers.h"
#include "service/util/formatx/formatx.h"
#include "service/util/stringx/stringx.h"

namespace service::init::influxdb {

using errors::Error;
using errors::Fail;
using util::formatx::Sprintf;

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Serves both URL query strings and the form body. Pairs keep their order, and keys and values are
// encoded separately so that the '&' and '=' added here remain the only separators.
// {"db","x"},{"rp","y"} gives db=x&rp=y; an empty list gives an empty string.
std::string EncodeParams(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += http::PercentEncode(k);
    out += '=';
    out += http::PercentEncode(v);
  }
  return out;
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
  // The cap counts bytes and applies to a raw body only; an "error" member is returned above at
  // full length.
  if (trimmed.size() > 512) trimmed.resize(512);
  return trimmed;
}

// Shared by Query and QueryRows so that both send the same statement. q and db are sent even when
// empty.
std::string QueryForm(const Query& q) {
  Params form{{"q", q.Command}, {"db", q.Database}};
  if (!q.RetentionPolicy.empty()) form.emplace_back("rp", q.RetentionPolicy);
  if (!q.Precision.empty()) form.emplace_back("epoch", q.Precision);
  return EncodeParams(form);
}

// The most of an answer that is no success kept for its error text.
constexpr std::size_t kErrorBodyLimit = 1 << 20;

// A whole query answer judged: a status other than 200 is a failure unless
// its JSON body carries the server's error text, which comes back in the
// Response for the caller.
errors::Result<Response> Judge(int status, const std::string& body, const std::string& content_type) {
  // A prefix test, because the header may go on with parameters such as "; charset=utf-8".
  const bool is_json = content_type.starts_with("application/json");
  // A failure that is not JSON, such as a proxy's HTML page, never reaches the decoder. A 200 is
  // decoded whatever its content type says.
  if (status != 200 && !is_json)
    return Fail(Sprintf("received status code %d from server: %s", status, AnswerErrorText(status, body)));
  auto resp = DecodeResponse(body);
  if (!resp) {
    if (status != 200)
      return Fail(errors::Wrapf(resp.error(), "received status code %d from server: %s", status, resp.error()));
    return Fail(errors::Wrapf(resp.error(), "unable to decode json: %s", resp.error()));
  }
  // Only the response-level text counts here. A 400 with {"error":"x"} comes back as a Response
  // whose Err is "x", while a 400 with {} fails with its status.
  if (status != 200 && resp->Err.empty()) return Fail(Sprintf("received status code %d from server", status));
  return resp;
}

// Ping, Query and Write go through Do and the pool; QueryRows builds its request with the same
// MakeRequest but reads the body from a stream. The configuration is const after construction, so
// closed_ and pool_ are the only members that change while calls run concurrently.
class HTTPClient final : public Client {
 public:
  HTTPClient(HTTPConfig cfg, std::string base, std::string shown)
      : cfg_(std::move(cfg)), base_(std::move(base)), shown_(std::move(shown)) {}

  // Runs Close again after an explicit Close, so closing has to stay repeatable.
  ~HTTPClient() override { (void)Close(); }

  errors::Status Ping(const context::Context& ctx, std::chrono::seconds wait) override {
    Params params;
    // The server gets a duration text: 10 seconds become wait_for_leader=10s. Zero or less leaves
    // the parameter out.
    if (wait.count() > 0) params.emplace_back("wait_for_leader", std::to_string(wait.count()) + "s");
    STATUS_TRY(Reply r, Do(ctx, http::Method::kGet, "/ping", params, "", nullptr));
    if (r.status != 204) return Fail(AnswerErrorText(r.status, r.body));
    return {};
  }

  errors::Result<Response> Query(const context::Context& ctx, const influxdb::Query& q) override {
    // A named local because the request built from it needs the text until the exchange is over.
    const std::string form = QueryForm(q);
    STATUS_TRY(Reply r, Do(ctx, http::Method::kPost, "/query", {}, form, "application/x-www-form-urlencoded"));
    return Judge(r.status, r.body, r.content_type);
  }

  errors::Result<Response> QueryRows(const context::Context& ctx, const influxdb::Query& q,
                                     RowVisitor& visitor) override {
    const std::string form = QueryForm(q);
    STATUS_TRY(http::Request req,
               MakeRequest(http::Method::kPost, "/query", {}, form, "application/x-www-form-urlencoded"));
    auto opened = http::OpenStream(ctx, req);
    // Has to come before the next statement, which moves `opened` and returns on failure. A stream
    // that could not be opened and a 5xx status both count.
    if (!opened || (*opened)->Head().StatusCode >= 500) metrics::CountServerError(metrics::Upstream::kInfluxDB);
    STATUS_TRY(std::unique_ptr<http::Stream> stream, std::move(opened));
    const int status = stream->Head().StatusCode;
    const std::string content_type = stream->Head().HeaderValue("Content-Type");
    if (status != 200) {
      // An answer that is no success is short: it is read whole and judged
      // as Query judges it.
      std::string body;
      char chunk[16 * 1024];
      for (;;) {
        STATUS_TRY(std::size_t n, stream->Read(chunk, sizeof chunk));
        if (n == 0) break;
        // Beyond the limit the loop still reads to the end but drops the bytes, so memory stays
        // bounded. With 1048000 bytes held and 16384 read, only 576 are appended.
        if (body.size() < kErrorBodyLimit) body.append(chunk, std::min(n, kErrorBodyLimit - body.size()));
      }
      return Judge(status, body, content_type);
    }
    // DecodeRows reports transfer and decoding failures through the same error result; this flag,
    // set by the reader below, tells them apart.
    bool read_failed = false;
    ReadFn read = [&](char* buf, std::size_t n) -> errors::Result<std::size_t> {
      auto got = stream->Read(buf, n);
      if (!got) read_failed = true;
      return got;
    };
    auto resp = DecodeRows(read, visitor);
    if (!resp) {
      // A broken transfer keeps its own error and is not labelled as a decoding problem.
      if (read_failed) return Fail(resp.error());
      return Fail(errors::Wrapf(resp.error(), "unable to decode json: %s", resp.error()));
    }
    return resp;
  }

  errors::Status Write(const context::Context& ctx, const BatchPoints& bp) override {
    // Comes before the precision check, so an empty batch succeeds without a request whatever its
    // precision.
    if (bp.Points.empty()) return {};
    if (!ValidPrecision(bp.Precision)) return Fail(Sprintf("unknown precision %q", bp.Precision));
    std::string body;
    for (const auto& p : bp.Points) {
      body += p.Line(bp.Precision);
      body += '\n';
    }
    Params params{{"db", bp.Database}};
    if (!bp.RetentionPolicy.empty()) params.emplace_back("rp", bp.RetentionPolicy);
    // Must name the unit the lines above were rendered in, or the server would misread the
    // timestamps. An empty precision is sent as ns.
    params.emplace_back("precision", bp.Precision.empty() ? "ns" : bp.Precision);
    STATUS_TRY(Reply r, Do(ctx, http::Method::kPost, "/write", params, body, "text/plain; charset=utf-8"));
    if (r.status != 204 && r.status != 200) return Fail(AnswerErrorText(r.status, r.body));
    return {};
  }

  errors::Status Close() override {
    // Set before the pool closes, so that requests built from now on are refused in MakeRequest
    // with a clear message.
    closed_ = true;
    pool_.Close();
    return {};
  }

 private:
  struct Reply {
    int status = 0;
    std::string body;
    std::string content_type;
  };

  // The request to `path`, with the client's address, limits, identity and
  // headers; `body` must outlive the exchange.
  errors::Result<http::Request> MakeRequest(http::Method method, std::string_view path, const Params& params,
                                            const std::string& body, const char* content_type) const {
    std::string url = base_ + std::string(path);
    // Built in step with `url` but from the masked address; it is used for messages only.
    std::string shown = shown_ + std::string(path);
    if (!params.empty()) {
      url += '?' + EncodeParams(params);
      shown += '?' + EncodeParams(params);
    }
    const std::string prefix = Sprintf("%s %q: ", method == http::Method::kGet ? "Get" : "Post", shown);
    // Checked here because pooled and streamed requests both pass through this method.
    if (closed_) return Fail(prefix + "client is closed");

    http::Request req{.method = method, .url = std::move(url)};
    if (content_type) req.headers.emplace_back("Content-Type", content_type);
    for (const auto& h : cfg_.Headers) req.headers.push_back(h);
    if (method == http::Method::kPost) req.body = body;
    // The request may take what is left of the context and no more than the
    // client's own limit.
    if (cfg_.Timeout && cfg_.Timeout->count() > 0) req.limit = *cfg_.Timeout;
    // The user name decides: a password without one is not sent.
    if (!cfg_.Username.empty()) req.auth = http::BasicAuth{cfg_.Username, cfg_.Password};
    req.user_agent = cfg_.UserAgent;
    req.connection.tcp_keepalive = true;
    req.error_prefix = prefix;
    return req;
  }

  errors::Result<Reply> Do(const context::Context& ctx, http::Method method, std::string_view path,
                           const Params& params, const std::string& body, const char* content_type) {
    STATUS_TRY(http::Request req, MakeRequest(method, path, params, body, content_type));
    auto exchanged = pool_.Exchange(ctx, req);
    if (!exchanged || exchanged->StatusCode >= 500) metrics::CountServerError(metrics::Upstream::kInfluxDB);
    STATUS_TRY(http::Response resp, std::move(exchanged));
    // Members are initialised left to right, so the body is moved out before the header is looked
    // up; the lookup must not depend on the body.
    return Reply{resp.StatusCode, std::move(resp.Body), resp.HeaderValue("Content-Type")};
  }

  const HTTPConfig cfg_;
  const std::string base_;   // scheme://[userinfo@]host[:port][/path], no trailing slash
  const std::string shown_;  // base_ with any password masked, for error texts
  // Atomic because Close may run on one thread while another is building a request.
  std::atomic<bool> closed_{false};
  http::Pool pool_;
};

}  // namespace

errors::Result<std::shared_ptr<Client>> NewHTTPClient(HTTPConfig cfg) {
  // Refers into cfg, so cfg may be moved only after the last use of addr, in the return statement.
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
  // The last '@' ends the user info, so a password may itself contain one; the first ':' then
  // separates name from password.
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    std::string userinfo = authority.substr(0, at);
    if (auto colon = userinfo.find(':'); colon != std::string::npos)
      shown_authority = userinfo.substr(0, colon) + ":xxxxx" + authority.substr(at);
    if (at + 1 == authority.size()) authority.clear();
  }
  if (authority.empty()) return Fail(Sprintf("address %q has no host", addr));
  if (authority.find_first_of(" \t\r\n") != std::string::npos) return Fail(Sprintf("address %q contains blanks", addr));
  std::string base = scheme + "://" + authority + path;
  std::string shown = scheme + "://" + shown_authority + path;
  return std::shared_ptr<Client>(std::make_shared<HTTPClient>(std::move(cfg), std::move(base), std::move(shown)));
}

}  // namespace service::init::influxdb
