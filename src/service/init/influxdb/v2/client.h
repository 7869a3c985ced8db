// A small InfluxDB 2.x client over HTTP: created from the server address,
// an access token and options, without contacting the server; requests
// carry "Authorization: Token <token>". The token is never shown in errors.
// Writes are blocking: one request per call, answered before it returns.
//
//   auto http = std::make_shared<HTTPClient>(HTTPClient::Settings{.Timeout = 10s});
//   auto cli = NewClientWithOptions("http://127.0.0.1:8086", token,
//                                   DefaultOptions().SetHTTPClient(http).SetUseGZip(true));
//   STATUS_RETURN_IF_ERROR(cli->Ping(ctx));
//   STATUS_RETURN_IF_ERROR(cli->WriteRecord(ctx, "org", "bucket", {"cpu,host=a v=1 1700000000000000000"}));
//   cli->Close();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/http/http.h"
#include "service/init/influxdb/point.h"

namespace service::init::influxdb::v2 {

// The HTTP transport a client uses: request and connection settings and a
// pool of reusable handles (each keeps its connections alive). It may be
// shared by several clients; closing a client does not close it.
class HTTPClient {
 public:
  struct Settings {
    std::optional<std::chrono::seconds> Timeout;              // whole request
    std::optional<std::chrono::seconds> DialTimeout;          // TCP connect
    std::optional<std::chrono::seconds> TLSHandshakeTimeout;  // added to the connect limit (libcurl's
                                                              // connect limit covers the handshake)
    std::optional<unsigned> MaxIdleConns;                     // connections kept per handle
    std::optional<unsigned> MaxIdleConnsPerHost;              // the smaller of the two applies
    std::optional<std::chrono::seconds> IdleConnTimeout;      // idle connections older are not reused
  };

  explicit HTTPClient(Settings s = {});
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  const Settings& settings() const { return settings_; }

  struct Reply {
    long Status = 0;
    std::string Body;
  };
  // One request. `timeout` bounds it together with the transport's own limit
  // and the context's deadline (the smallest applies). Errors read
  // "<METHOD> \"<shown_url>\": <reason>".
  errors::Result<Reply> Do(const context::Context& ctx, http::Method method, const std::string& url,
                           http::HeaderList headers, const std::string& body, std::chrono::seconds timeout,
                           const std::string& shown_url);

 private:
  const Settings settings_;
  http::Pool pool_;
};

struct WriteOptions {
  unsigned BatchSize = 5000;
  std::chrono::milliseconds FlushInterval{1000};
  std::chrono::milliseconds RetryInterval{5000};
  unsigned MaxRetries = 5;
  std::chrono::milliseconds MaxRetryInterval{125000};
  std::chrono::milliseconds MaxRetryTime{180000};
  unsigned ExponentialBase = 2;
  std::string Precision = "ns";
  bool UseGZip = false;
};

// Log levels: 0 none, 1 error, 2 warning, 3 info, 4 debug.
struct Options {
  WriteOptions Write;
  std::chrono::seconds HTTPRequestTimeout{20};
  std::shared_ptr<HTTPClient> HTTP;  // the client's own when empty
  unsigned LogLevel = 1;

  Options& SetHTTPRequestTimeout(unsigned seconds) {
    HTTPRequestTimeout = std::chrono::seconds(seconds);
    return *this;
  }
  Options& SetHTTPClient(std::shared_ptr<HTTPClient> c) {
    HTTP = std::move(c);
    return *this;
  }
  Options& SetUseGZip(bool on) {
    Write.UseGZip = on;
    return *this;
  }
  Options& SetLogLevel(unsigned l) {
    LogLevel = l;
    return *this;
  }
  // "ns", "us", "ms" or "s": the unit of the timestamps that writes send.
  Options& SetPrecision(std::string p) {
    Write.Precision = std::move(p);
    return *this;
  }
  Options& SetMaxRetries(unsigned n) {
    Write.MaxRetries = n;
    return *this;
  }
};

Options DefaultOptions();

class Client {
 public:
  Client(std::string server_url, std::string token, Options opts);
  ~Client();

  const std::string& ServerURL() const { return server_url_; }
  const Options& options() const { return opts_; }
  // Checks the server (GET /ping, 204 expected).
  errors::Status Ping(const context::Context& ctx);
  // Writes line-protocol lines (without line breaks) to `bucket` of `org`
  // in one request (POST /api/v2/write with the options' precision, the
  // body gzip-compressed when UseGZip is set). An empty list sends nothing.
  // A refused write fails with "POST \"<url>\": <status> <code>: <message>"
  // from the server's answer. It is not retried: MaxRetries is kept in the
  // options only.
  errors::Status WriteRecord(const context::Context& ctx, const std::string& org, const std::string& bucket,
                             const std::vector<std::string>& lines);
  // The points as lines with timestamps in the options' precision.
  errors::Status WritePoint(const context::Context& ctx, const std::string& org, const std::string& bucket,
                            const std::vector<influxdb::Point>& points);
  // Releases the client; later requests fail. Closing twice is harmless.
  void Close();
  bool Closed() const { return closed_; }

 private:
  const std::string server_url_;  // no trailing slash
  const std::string token_;
  const Options opts_;
  std::atomic<bool> closed_{false};
};

// Creates a client; contacts nobody.
std::shared_ptr<Client> NewClientWithOptions(std::string server_url, std::string token, Options opts);

}  // namespace service::init::influxdb::v2
