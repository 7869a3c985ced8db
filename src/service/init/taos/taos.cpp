/*
 * Opens the pool, caps its connections and pairs it with its closer; a refused open returns first.
 */
#include "service/init/taos/taos.h"

#include "service/errors/wrap.h"
#include "service/logger/logger.h"
#include "service/util/formatx/formatx.h"

namespace service::init::taos {

using errors::Fail;

errors::Constructed<std::shared_ptr<sql::DB>> NewTaosDB(const config::Taos& cfg) {
  STATUS_TRY(auto db, errors::Wrappedf(sql::Open(kDriverName, cfg.Addr), "创建TaosDB客户端错误: %+v"));
  db->SetMaxOpenConns(cfg.MaxConn);
  // The lambda copies the shared pointer, because db itself is moved into the result.
  errors::CleanupFunc cleanup = [pool = db] {
    if (auto st = pool->Close(); !st) logger::Errorf("taos close error: %s", st.error().Text());
  };
  return std::pair{std::move(db), std::move(cleanup)};
}

}  // namespace service::init::taos
