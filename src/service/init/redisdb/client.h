// The Redis facade: one narrow interface over a single server or a cluster.
//
// Every command takes a context first; its deadline shortens the 10-second
// socket timeouts. A missing key or hash field is the nil reply: an Error
// with Code::kNil and the text "redis: nil", which callers tell apart from
// real failures with err.Is(errors::Code::kNil).
//
//   STATUS_TRY(auto built, NewRedisDB(cfg));
//   auto [client, cleanup] = std::move(built);
//   auto v = client->HGet(ctx, "authToken", "p1");
//   if (!v && v.error().Is(errors::Code::kNil)) { ... absent ... }
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/config/config.h"
#include "service/context/context.h"
#include "service/errors/error.h"

namespace service::init::redisdb {

using context::Context;
using errors::Result;
using errors::Status;

// The nil reply's text.
inline constexpr const char* kNilText = "redis: nil";
errors::Error NilError();

// One RESP reply.
struct Reply {
  enum class Type { kNil, kString, kStatus, kInteger, kArray, kError };
  Type type = Type::kNil;
  std::string str;  // kString, kStatus, kError
  int64_t integer = 0;
  std::vector<Reply> elements;  // kArray

  // The reply as a text: kString/kStatus as is, kInteger in decimal;
  // kNil gives the nil error, kError the server's error text.
  Result<std::string> Text() const;
  Result<int64_t> Integer() const;
};

// Field/value pairs for HMSet and HSet, in the order given.
using FieldValues = std::vector<std::pair<std::string, std::string>>;

// Commands queued and sent together. Each queued command gets the index of
// its reply; Exec sends everything once and returns one reply (or error) per
// command, in order: a nil reply is NilError() in that command's place, an
// error reply is an Error with the server's text. A failure that hits the
// whole exchange (connection lost, deadline) is the outer error. Exec empties
// the pipeline. In cluster mode the commands are grouped by node and sent to
// all nodes side by side; DEL/EXISTS over keys of several slots are split and
// their counts added up. A TxPipeline wraps the commands in MULTI/EXEC (one
// block per slot in cluster mode).
class Pipeline {
 public:
  virtual ~Pipeline() = default;
  virtual std::size_t Do(std::vector<std::string> args) = 0;
  virtual std::size_t Size() const = 0;
  virtual Result<std::vector<Result<Reply>>> Exec(const Context& ctx) = 0;

  std::size_t HGet(const std::string& key, const std::string& field) { return Do({"HGET", key, field}); }
  std::size_t Get(const std::string& key) { return Do({"GET", key}); }
};

class Client {
 public:
  virtual ~Client() = default;

  virtual Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) = 0;
  virtual Result<std::string> Get(const Context& ctx, const std::string& key) = 0;
  virtual Result<int64_t> HDel(const Context& ctx, const std::string& key, const std::vector<std::string>& fields) = 0;
  virtual Result<std::string> HGet(const Context& ctx, const std::string& key, const std::string& field) = 0;
  virtual Result<std::map<std::string, std::string>> HGetAll(const Context& ctx, const std::string& key) = 0;
  // Values in field order; an absent field gives nullopt.
  virtual Result<std::vector<std::optional<std::string>>> HMGet(const Context& ctx, const std::string& key,
                                                                const std::vector<std::string>& fields) = 0;
  virtual Result<bool> HMSet(const Context& ctx, const std::string& key, const FieldValues& values) = 0;
  virtual Result<int64_t> HSet(const Context& ctx, const std::string& key, const FieldValues& values) = 0;
  virtual Result<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                              const std::string& value) = 0;
  virtual std::unique_ptr<redisdb::Pipeline> Pipeline() = 0;
  // SET; with EX/PX when expiration > 0. Returns the status text ("OK").
  virtual Result<std::string> Set(const Context& ctx, const std::string& key, const std::string& value,
                                  std::chrono::milliseconds expiration) = 0;
  virtual Result<bool> SetNX(const Context& ctx, const std::string& key, const std::string& value,
                             std::chrono::milliseconds expiration) = 0;
  virtual std::unique_ptr<redisdb::Pipeline> TxPipeline() = 0;  // MULTI ... EXEC around the queued commands
  // Deletes `key` only when it holds `random_value`.
  virtual Status Unlock(const Context& ctx, const std::string& key, const std::string& random_value) = 0;
};

// Builds the single-server or cluster client from the Redis section and
// checks it with PING ("Redis客户端Ping错误: %+v" on failure). With TLS on,
// every node connection is TLS with the server's certificate and name
// verified; a failed handshake fails the connection, never falls back to
// plain TCP.
errors::Constructed<std::shared_ptr<Client>> NewRedisDB(const config::Redis& cfg);

// The checks NewRedisDB makes before connecting, without connecting: the
// addresses, Username only with Password, TLS keys only with TLS on,
// TLSCertFile and TLSKeyFile together, and the TLS files readable and
// matching. The error names the key.
Status CheckConfig(const config::Redis& cfg);

}  // namespace service::init::redisdb
