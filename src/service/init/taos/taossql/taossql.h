// The SQL driver "taosSql": TDengine over its REST interface.
//
// Every statement is POSTed as text to http://host:port/rest/sql (or
// /rest/sql/<database> when the data source name names a database) with
// HTTP basic authentication. An answer carries "code" (0 on success), "desc"
// (the error text), "column_meta" ([name, type, length] per column), "data"
// (rows of cells) and "rows". A failed statement comes back as an error whose
// text is "[0x<code>] <desc>", so callers can look for the server's own
// texts such as "Table does not exist".
//
// Data source name: user:password@http(host:port)/[database]
// (https( for TLS; an empty address means 127.0.0.1:6041). The password runs
// from the first ':' to the '@' before the protocol, so it may hold ':' and
// '@'; it is never shown in errors.
//
// A connection is one reusable HTTP handle; opening one contacts nobody.
#pragma once

#include <string>

#include "service/errors/error.h"

namespace service::init::taos::taossql {

inline constexpr const char* kDriverName = "taosSql";
inline constexpr const char* kDefaultAddress = "127.0.0.1:6041";

// Registers the driver under "taosSql" with the SQL layer (idempotent).
void Register();

struct DSN {
  std::string User;
  std::string Password;
  std::string Scheme;    // "http" or "https"
  std::string Address;   // host:port
  std::string Database;  // may be empty
};

// Reads a data source name of the form above.
errors::Result<DSN> ParseDSN(const std::string& dsn);

}  // namespace service::init::taos::taossql
