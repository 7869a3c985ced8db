// A small InfluxDB 1.x client: the HTTP API (ping, query, write) and the
// UDP line-protocol channel (write only).
//
// Every call takes a Context: its deadline shortens the client's own
// request time-out and its cancellation aborts a request in flight. Errors
// come back as values; the client logs nothing. Clients are safe for
// concurrent use; the HTTP client keeps its connections for reuse.
//
//   STATUS_TRY(auto cli, NewHTTPClient({.Addr = "http://127.0.0.1:8086"}));
//   STATUS_RETURN_IF_ERROR(cli->Ping(ctx, std::chrono::seconds(10)));
//   STATUS_TRY(auto resp, cli->Query(ctx, {.Command = "SHOW DATABASES"}));
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/init/influxdb/answer.h"
#include "service/init/influxdb/point.h"
#include "service/init/influxdb/rows.h"

namespace service::init::influxdb {

inline constexpr const char* kUserAgent = "InfluxDBClient";
inline constexpr std::size_t kUDPPayloadSize = 512;

struct HTTPConfig {
  std::string Addr;  // http://host:port or https://host:port, optionally with a path
  std::string Username;
  std::string Password;
  std::string UserAgent = kUserAgent;
  // Sent with every request, after the client's own headers (for example
  // {"Authorization", "Token ..."} for a server that takes a token instead
  // of basic authentication).
  std::vector<std::pair<std::string, std::string>> Headers;
  // Whole-request limit; none when empty or zero.
  std::optional<std::chrono::milliseconds> Timeout;
};

struct UDPConfig {
  std::string Addr;                           // host:port ([v6]:port for IPv6 literals)
  std::size_t PayloadSize = kUDPPayloadSize;  // largest datagram payload
};

// One query statement.
struct Query {
  std::string Command;
  std::string Database;
  std::string RetentionPolicy;  // sent only when set
  std::string Precision;        // "epoch" parameter, sent only when set
};

class Client {
 public:
  virtual ~Client() = default;

  // Checks the server. The HTTP client asks its ping endpoint to wait up to
  // `wait` for the cluster leader and fails on any answer but 204 or when it
  // cannot connect; the UDP writer succeeds at once without sending.
  virtual errors::Status Ping(const context::Context& ctx, std::chrono::seconds wait) = 0;
  // Runs a query. Fails when the request fails on its way, when the answer
  // cannot be decoded, or with the status when a non-200 answer carries no
  // error text. Server error texts (whole request or per statement) come back
  // inside the Response for the caller to judge.
  virtual errors::Result<Response> Query(const context::Context& ctx, const influxdb::Query& q) = 0;
  // Runs a query whose answer is read as it arrives: the rows of its series
  // go to `visitor` while the answer is read (see rows.h), and what comes
  // back is the answer without them. Fails as Query does; an answer cut
  // off on its way fails with the transfer's error. Rows handed over before
  // a failure belong to an answer that failed.
  virtual errors::Result<Response> QueryRows(const context::Context& ctx, const influxdb::Query& q,
                                             RowVisitor& visitor) = 0;
  // Writes the batch in line protocol. HTTP: one request with the batch's
  // precision, database and retention policy. UDP: datagrams of at most the
  // payload size, split between lines (a line that alone is too long is split
  // between fields); the listener's own database applies and timestamps are
  // sent in nanoseconds after truncation to the batch's precision.
  virtual errors::Status Write(const context::Context& ctx, const BatchPoints& bp) = 0;
  // Releases the client's connections or socket. Later calls fail.
  virtual errors::Status Close() = 0;
};

// Fails when the address is not an http:// or https:// URL with a host.
errors::Result<std::shared_ptr<Client>> NewHTTPClient(HTTPConfig cfg);
// Fails when the address cannot be resolved or the socket not connected.
errors::Result<std::shared_ptr<Client>> NewUDPClient(UDPConfig cfg);

// Packs lines into datagram payloads of at most `payload_size` bytes, lines
// separated by line breaks and never cut. Fails when one line alone is too
// long.
errors::Result<std::vector<std::string>> PackDatagrams(const std::vector<std::string>& lines, std::size_t payload_size);

}  // namespace service::init::influxdb
