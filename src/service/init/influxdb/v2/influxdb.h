// Connection constructor of the InfluxDB 2.x back end.
//
// NewInfluxDB builds the HTTP transport and the client from the Influx2
// settings (Addr, Token and the optional Timeout, UseGZip, LogLevel,
// MaxRetries, MaxIdleConns, MaxIdleConnsPerHost, IdleConnTimeout,
// DialTimeout, TLSHandshakeTimeout; durations in whole seconds). It contacts
// nobody and never fails; the clean-up closes the client.
#pragma once

#include <memory>

#include "service/config/config.h"
#include "service/errors/error.h"
#include "service/init/influxdb/v2/client.h"

namespace service::init::influxdb::v2 {

inline constexpr unsigned kDefaultRequestTimeout = 20;  // seconds

errors::Constructed<std::shared_ptr<Client>> NewInfluxDB(const config::Influx2& cfg);

}  // namespace service::init::influxdb::v2
