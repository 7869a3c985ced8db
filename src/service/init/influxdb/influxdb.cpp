/*
 * Opens the clients, builds one clean-up from copies of their pointers, and only then pings, so a
 * failed ping runs the same clean-up that a successful caller receives. In UDP mode Writer and
 * HTTP are two objects; otherwise both point to one, and the udp flag decides whether the second
 * is pinged and closed as well.
 */
#include "service/init/influxdb/influxdb.h"

#include <algorithm>
#include <cctype>

#include "service/errors/wrap.h"
#include "service/logger/logger.h"
#include "service/util/formatx/formatx.h"
#include "service/util/stringx/stringx.h"

namespace service::init::influxdb {

using errors::Fail;
using util::formatx::Sprintf;

namespace {

bool IsUDP(std::string_view protocol) { return util::stringx::EqualFold(protocol, "UDP"); }

}  // namespace

errors::Constructed<Clients> NewInfluxDB(const context::Context& ctx, const config::Influx& cfg) {
  const bool udp = IsUDP(cfg.Protocol);
  Clients clients;
  if (udp) {
    auto http = NewHTTPClient({.Addr = cfg.HttpAddr, .Username = cfg.Username, .Password = cfg.Password});
    if (!http) return Fail(errors::Wrapf(http.error(), "创建Influx http 客户端错误: %+v", http.error()));
    auto writer = NewUDPClient({.Addr = cfg.Addr});
    // The clean-up does not exist yet at this point, so the HTTP client opened above has to be
    // closed by hand.
    if (!writer) {
      (void)(*http)->Close();
      return Fail(errors::Wrapf(writer.error(), "创建Influx udp客户端错误: %+v", writer.error()));
    }
    clients.Writer = std::move(*writer);
    clients.HTTP = std::move(*http);
  } else {
    HTTPConfig hc{.Addr = cfg.Addr, .Username = cfg.Username, .Password = cfg.Password};
    // An unset, zero or negative Timeout leaves the default of HTTPConfig in place.
    if (cfg.Timeout && *cfg.Timeout > 0) hc.Timeout = std::chrono::seconds(*cfg.Timeout);
    auto http = NewHTTPClient(std::move(hc));
    if (!http) return Fail(errors::Wrapf(http.error(), "创建Influx客户端错误: %+v", http.error()));
    // Copied rather than moved, because the next line still needs the pointer.
    clients.Writer = *http;
    clients.HTTP = std::move(*http);
  }

  // The captured copies keep the clients alive for as long as the clean-up exists, even if the
  // caller drops Clients first.
  errors::CleanupFunc cleanup = [writer = clients.Writer, http = clients.HTTP, udp] {
    if (auto st = writer->Close(); !st) logger::Errorf("influxdb close error: %s", st.error().Text());
    if (udp) {
      if (auto st = http->Close(); !st) logger::Errorf("influxdb http close error: %s", st.error().Text());
    }
  };

  // A failed ping closes what was opened: the caller gets the error only.
  if (auto st = clients.Writer->Ping(ctx, kPingWait); !st) {
    cleanup();
    return Fail(errors::Wrapf(st.error(), "Influx客户端Ping错误: %+v", st.error()));
  }
  // The UDP writer's Ping succeeds without sending anything, so in this mode only the HTTP ping
  // contacts a server.
  if (udp) {
    if (auto st = clients.HTTP->Ping(ctx, kPingWait); !st) {
      cleanup();
      return Fail(errors::Wrapf(st.error(), "Influx的http客户端Ping错误: %+v", st.error()));
    }
  }
  return std::pair{std::move(clients), std::move(cleanup)};
}

errors::Constructed<Clients> NewInfluxDB(const config::Influx& cfg) {
  return NewInfluxDB(context::Context::Background(), cfg);
}

}  // namespace service::init::influxdb
