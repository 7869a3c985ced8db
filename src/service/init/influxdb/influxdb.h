// Connection constructor of the InfluxDB 1.x back end.
//
// NewInfluxDB builds the writer client and the HTTP client from the Influx
// settings and pings them:
//   - protocol "UDP" (any case): writes go as datagrams to Addr, queries over
//     HTTP to HttpAddr; the configured Timeout is not applied;
//   - anything else: one HTTP client on Addr (with Timeout seconds as request
//     limit when set) is both the writer and the HTTP client.
// On success it returns both clients and the clean-up that closes them
// (logging, never returning, a failure to close). On any failure it returns
// the error and leaves nothing open.
#pragma once

#include <memory>

#include "service/config/config.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/init/influxdb/client.h"

namespace service::init::influxdb {

inline constexpr std::chrono::seconds kPingWait{10};

struct Clients {
  std::shared_ptr<Client> Writer;  // the HTTP client, or the UDP writer
  std::shared_ptr<Client> HTTP;    // the same object as Writer unless UDP
};

// Pings within `ctx` (its deadline bounds the ping requests).
errors::Constructed<Clients> NewInfluxDB(const context::Context& ctx, const config::Influx& cfg);
errors::Constructed<Clients> NewInfluxDB(const config::Influx& cfg);

}  // namespace service::init::influxdb
