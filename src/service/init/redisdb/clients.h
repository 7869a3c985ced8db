// Private header of service/init/redisdb: the package's own, not for other
// packages, which use client.h (NewRedisDB and the Client interface).
//
// The Client implementation for both modes: every command goes to the
// engine (see engine.h), which NewRedisDB builds for a single server or for
// a cluster; the client holds the unlock script.
#pragma once

#include <memory>
#include <string>

#include "service/init/redisdb/client.h"
#include "service/init/redisdb/engine.h"

namespace service::init::redisdb {

// The unlock script: deletes KEYS[1] only when it holds ARGV[1]; returns the
// number of keys deleted (1) or 0. Run by its SHA-1, and by its text when the
// server does not know it yet.
struct Script {
  std::string src;
  std::string sha1;  // lower-case hex
};
const Script& UnlockScript();

class RedisClient final : public Client {
 public:
  RedisClient(std::shared_ptr<Engine> engine, const Script& script) : engine_(std::move(engine)), script_(script) {}

  Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) override;
  Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) override;
  Result<std::string> Get(const Context& ctx, const std::string& key) override;
  Result<int64_t> HDel(const Context& ctx, const std::string& key, const std::vector<std::string>& fields) override;
  Result<std::string> HGet(const Context& ctx, const std::string& key, const std::string& field) override;
  Result<std::map<std::string, std::string>> HGetAll(const Context& ctx, const std::string& key) override;
  Result<std::vector<std::optional<std::string>>> HMGet(const Context& ctx, const std::string& key,
                                                        const std::vector<std::string>& fields) override;
  Result<bool> HMSet(const Context& ctx, const std::string& key, const FieldValues& values) override;
  Result<int64_t> HSet(const Context& ctx, const std::string& key, const FieldValues& values) override;
  Result<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                      const std::string& value) override;
  std::unique_ptr<redisdb::Pipeline> Pipeline() override;
  Result<std::string> Set(const Context& ctx, const std::string& key, const std::string& value,
                          std::chrono::milliseconds expiration) override;
  Result<bool> SetNX(const Context& ctx, const std::string& key, const std::string& value,
                     std::chrono::milliseconds expiration) override;
  std::unique_ptr<redisdb::Pipeline> TxPipeline() override;
  Status Unlock(const Context& ctx, const std::string& key, const std::string& random_value) override;

  Engine& engine() { return *engine_; }

 private:
  Result<Reply> Do(const Context& ctx, Args args);

  std::shared_ptr<Engine> engine_;
  const Script& script_;
};

}  // namespace service::init::redisdb
