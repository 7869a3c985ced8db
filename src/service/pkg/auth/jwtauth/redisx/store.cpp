/*
 * Keeps one Redis key per revoked token. Set writes it and Check asks only whether it exists, so
 * the stored value carries no meaning; all operations build the key through Key(), and changing
 * the prefix hides earlier records.
 */
#include "service/pkg/auth/jwtauth/redisx/store.h"

namespace service::pkg::auth::jwtauth::redisx {

Store::Store(std::shared_ptr<init::redisdb::Client> cli, std::string prefix)
    : Cli(std::move(cli)), Prefix(std::move(prefix)) {}

errors::Status Store::Set(const context::Context& ctx, const std::string& token, std::chrono::milliseconds expiration) {
  // Zero means no expiry, so a negative time keeps the record for good.
  if (expiration.count() < 0) expiration = std::chrono::milliseconds(0);
  STATUS_RETURN_IF_ERROR(Cli->Set(ctx, Key(token), "1", expiration));
  return {};
}

errors::Result<bool> Store::Check(const context::Context& ctx, const std::string& token) {
  STATUS_TRY(int64_t n, Cli->Exists(ctx, {Key(token)}));
  return n > 0;
}

errors::Result<bool> Store::Delete(const context::Context& ctx, const std::string& token) {
  STATUS_TRY(int64_t n, Cli->Del(ctx, {Key(token)}));
  return n > 0;
}

std::shared_ptr<Store> NewStore(std::shared_ptr<init::redisdb::Client> db, std::string key_prefix) {
  return std::make_shared<Store>(std::move(db), std::move(key_prefix));
}

}  // namespace service::pkg::auth::jwtauth::redisx
