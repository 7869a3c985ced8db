/*
 * Builds a client in two layers: the connection settings go into an HTTPClient, which then travels
 * inside Options to NewClientWithOptions. Unset gzip, log level and retry settings leave the
 * values of DefaultOptions in place.
 */
#include "service/init/influxdb/v2/influxdb.h"

namespace service::init::influxdb::v2 {

errors::Constructed<std::shared_ptr<Client>> NewInfluxDB(const config::Influx2& cfg) {
  auto seconds = [](const std::optional<unsigned>& v) -> std::optional<std::chrono::seconds> {
    if (!v) return std::nullopt;
    return std::chrono::seconds(*v);
  };
  HTTPClient::Settings s;
  if (cfg.Timeout) s.Timeout = std::chrono::seconds(*cfg.Timeout);
  s.DialTimeout = seconds(cfg.DialTimeout);
  s.MaxIdleConns = cfg.MaxIdleConns;
  s.MaxIdleConnsPerHost = cfg.MaxIdleConnsPerHost;
  s.IdleConnTimeout = seconds(cfg.IdleConnTimeout);
  s.TLSHandshakeTimeout = seconds(cfg.TLSHandshakeTimeout);
  auto http = std::make_shared<HTTPClient>(s);

  Options opts = DefaultOptions();
  opts.SetHTTPRequestTimeout(cfg.Timeout ? *cfg.Timeout : kDefaultRequestTimeout).SetHTTPClient(http);
  if (cfg.UseGZip) opts.SetUseGZip(*cfg.UseGZip);
  if (cfg.LogLevel) opts.SetLogLevel(*cfg.LogLevel);
  if (cfg.MaxRetries) opts.SetMaxRetries(*cfg.MaxRetries);

  auto cli = NewClientWithOptions(cfg.Addr, cfg.Token, std::move(opts));
  // The lambda copies the shared_ptr before the next line moves cli away, so the client stays
  // alive as long as the clean-up does.
  errors::CleanupFunc cleanup = [cli] { cli->Close(); };
  return std::pair{std::move(cli), std::move(cleanup)};
}

}  // namespace service::init::influxdb::v2
