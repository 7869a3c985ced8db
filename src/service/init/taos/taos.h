// Connection constructor of the TDengine back end.
//
// NewTaosDB opens a pooled SQL connection through the driver registered as
// "taosSql" with the data source name Taos.Addr and limits the pool to
// Taos.MaxConn open connections (no limit when 0 or below). Opening contacts
// nobody: the first statement does. Fails with "创建TaosDB客户端错误: ..."
// when no such driver is registered or it refuses the data source name, and
// then leaves nothing open. The clean-up closes the pool and logs, never
// returns, a failure to close.
#pragma once

#include <memory>

#include "service/config/config.h"
#include "service/errors/error.h"
#include "service/init/taos/sql/sql.h"

namespace service::init::taos {

inline constexpr const char* kDriverName = "taosSql";

errors::Constructed<std::shared_ptr<sql::DB>> NewTaosDB(const config::Taos& cfg);

}  // namespace service::init::taos
