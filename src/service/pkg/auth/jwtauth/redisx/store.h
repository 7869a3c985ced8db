// Revoked tokens kept in Redis: the key is the prefix followed by the whole
// token text, the value "1", and the key expires when the token would have.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "service/init/redisdb/client.h"
#include "service/pkg/auth/jwtauth/jwtauth.h"

namespace service::pkg::auth::jwtauth::redisx {

class Store final : public Storer {
 public:
  Store(std::shared_ptr<init::redisdb::Client> cli, std::string prefix);

  // SET key "1", with that time to live when above zero.
  errors::Status Set(const context::Context& ctx, const std::string& token,
                     std::chrono::milliseconds expiration) override;
  // EXISTS key.
  errors::Result<bool> Check(const context::Context& ctx, const std::string& token) override;
  // DEL key; true when a key was removed.
  errors::Result<bool> Delete(const context::Context& ctx, const std::string& token);

  const std::shared_ptr<init::redisdb::Client> Cli;
  const std::string Prefix;

 private:
  std::string Key(const std::string& token) const { return Prefix + token; }
};

std::shared_ptr<Store> NewStore(std::shared_ptr<init::redisdb::Client> db, std::string key_prefix);

}  // namespace service::pkg::auth::jwtauth::redisx
