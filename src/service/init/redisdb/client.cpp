#include "service/init/redisdb/client.h"

#include <openssl/evp.h>

#include <cctype>
#include <charconv>

#include "service/errors/wrap.h"
#include "service/init/redisdb/clients.h"
#include "service/init/redisdb/tls.h"
#include "service/logger/logger.h"
#include "service/util/formatx/formatx.h"
#include "service/util/stringx/stringx.h"

namespace service::init::redisdb {
namespace {

constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr auto kIOTimeout = std::chrono::seconds(10);  // read and write
constexpr std::size_t kDefaultPoolSize = 10;           // per node

const char* TypeName(Reply::Type t) {
  switch (t) {
    case Reply::Type::kNil: return "nil";
    case Reply::Type::kString: return "string";
    case Reply::Type::kStatus: return "status";
    case Reply::Type::kInteger: return "integer";
    case Reply::Type::kArray: return "array";
    case Reply::Type::kError: return "error";
  }
  // Reached only by a value outside the enum; with no default case above, a compiler can warn
  // about an enumerator that lacks a name.
  return "unknown";
}

// Names the reply's type and the command but not the content, as in "redis: unexpected integer
// reply to GET".
errors::Error Unexpected(const Reply& r, std::string_view cmd) {
  return errors::Error("redis: unexpected " + std::string(TypeName(r.type)) + " reply to " + std::string(cmd));
}

// Gives 40 lowercase hex digits for SHA-1's 20 bytes, high half first: byte 0xAF becomes "af". A
// failed digest call gives an empty string.
std::string Sha1Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Queues commands without sending until Exec. It shares ownership of the engine, so it may outlive
// the client that made it. The queue has no lock, so one pipeline must not be used from several
// threads at once.
class PipelineImpl final : public Pipeline {
 public:
  PipelineImpl(std::shared_ptr<Engine> engine, bool tx) : engine_(std::move(engine)), tx_(tx) {}
  std::size_t Do(std::vector<std::string> args) override {
    cmds_.push_back(std::move(args));
    return cmds_.size() - 1;
  }
  std::size_t Size() const override { return cmds_.size(); }
  Result<std::vector<Result<Reply>>> Exec(const Context& ctx) override {
    auto cmds = std::move(cmds_);
    // A moved-from vector has no guaranteed content, so it is cleared explicitly. The pipeline can
    // then be filled again with indexes from 0; the old commands are gone even if the run fails.
    cmds_.clear();
    return engine_->Run(ctx, cmds, tx_);
  }

 private:
  std::shared_ptr<Engine> engine_;
  bool tx_;
  std::vector<Args> cmds_;
};

// Also used with hash fields in place of keys; HDel and HMGet then insert the hash's key at
// position 1.
Args WithKeys(std::string cmd, const std::vector<std::string>& keys) {
  Args a;
  a.reserve(keys.size() + 1);
  a.push_back(std::move(cmd));
  a.insert(a.end(), keys.begin(), keys.end());
  return a;
}

// Lays out cmd, key, f1, v1, f2, v2 in the order of `values`, so two pairs make 6 arguments. An
// empty list is not refused here and sends cmd and key alone.
Args WithPairs(std::string cmd, const std::string& key, const FieldValues& values) {
  Args a;
  a.reserve(2 + 2 * values.size());
  a.push_back(std::move(cmd));
  a.push_back(key);
  for (const auto& [f, v] : values) {
    a.push_back(f);
    a.push_back(v);
  }
  return a;
}

}  // namespace

// The code, not the text, marks an absent value; SetNX relies on it to tell "not set" from a real
// failure.
errors::Error NilError() { return errors::Error(kNilText, errors::Code::kNil); }

// Integers are written in decimal. Nil and error replies become failures, the latter with the
// server's own text, so absence is not mistaken for an empty string.
Result<std::string> Reply::Text() const {
  switch (type) {
    case Type::kString:
    case Type::kStatus: return str;
    case Type::kInteger: return std::to_string(integer);
    case Type::kNil: return Fail(NilError());
    case Type::kError: return Fail(str);
    case Type::kArray: break;
  }
  return Fail("redis: unexpected array reply, want a text");
}

Result<int64_t> Reply::Integer() const {
  switch (type) {
    case Type::kInteger: return integer;
    case Type::kString:
    case Type::kStatus: {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(str.data(), str.data() + str.size(), v);
      // The whole text must be a number that fits: "12" passes, while "12a" stops at the "a" and
      // fails, and an out-of-range value sets `ec`.
      if (ec == std::errc() && p == str.data() + str.size() && !str.empty()) return v;
      return Fail("redis: reply \"" + str + "\" is not an integer");
    }
    case Type::kNil: return Fail(NilError());
    case Type::kError: return Fail(str);
    case Type::kArray: break;
  }
  return Fail("redis: unexpected array reply, want an integer");
}

// Deletes a lock only while it still holds the caller's value. Redis runs a script atomically;
// with separate GET and DEL calls the lock could expire and be taken by someone else in between,
// and the DEL would remove the new owner's lock.
const Script& UnlockScript() {
  static const Script script = [] {
    Script s;
    s.src =
        "if redis.call(\"get\", KEYS[1]) == ARGV[1] then\n"
        "    return redis.call(\"del\", KEYS[1])\n"
        "else\n"
        "    return 0\n"
        "end";
    // Redis looks a script up by the hash of its exact bytes, so this must be computed from the
    // final text, after any edit to it.
    s.sha1 = Sha1Hex(s.src);
    return s;
  }();
  return script;
}

// Two levels of failure pass through: the outer result is for the whole run, the inner one for
// this command. The span points at the local `args`, which lives until Run returns.
Result<Reply> RedisClient::Do(const Context& ctx, Args args) {
  STATUS_TRY(auto results, engine_->Run(ctx, std::span<const Args>(&args, 1), false));
  return std::move(results.front());
}

Result<int64_t> RedisClient::Del(const Context& ctx, const std::vector<std::string>& keys) {
  STATUS_TRY(auto r, Do(ctx, WithKeys("DEL", keys)));
  if (r.type != Reply::Type::kInteger) return Fail(Unexpected(r, "DEL"));
  return r.integer;
}

// Redis counts a key once for each time it is listed, so the result can exceed the number of
// distinct keys.
Result<int64_t> RedisClient::Exists(const Context& ctx, const std::vector<std::string>& keys) {
  STATUS_TRY(auto r, Do(ctx, WithKeys("EXISTS", keys)));
  if (r.type != Reply::Type::kInteger) return Fail(Unexpected(r, "EXISTS"));
  return r.integer;
}

// An absent key is a failure, while a stored empty string is a success with empty text.
Result<std::string> RedisClient::Get(const Context& ctx, const std::string& key) {
  STATUS_TRY(auto r, Do(ctx, {"GET", key}));
  if (r.type != Reply::Type::kString) return Fail(Unexpected(r, "GET"));
  return std::move(r.str);
}

Result<int64_t> RedisClient::HDel(const Context& ctx, const std::string& key, const std::vector<std::string>& fields) {
  Args a = WithKeys("HDEL", fields);
  // Turns {"HDEL", f1, f2} into {"HDEL", key, f1, f2}, the order Redis expects.
  a.insert(a.begin() + 1, key);
  STATUS_TRY(auto r, Do(ctx, std::move(a)));
  if (r.type != Reply::Type::kInteger) return Fail(Unexpected(r, "HDEL"));
  return r.integer;
}

Result<std::string> RedisClient::HGet(const Context& ctx, const std::string& key, const std::string& field) {
  STATUS_TRY(auto r, Do(ctx, {"HGET", key, field}));
  if (r.type != Reply::Type::kString) return Fail(Unexpected(r, "HGET"));
  return std::move(r.str);
}

Result<std::map<std::string, std::string>> RedisClient::HGetAll(const Context& ctx, const std::string& key) {
  STATUS_TRY(auto r, Do(ctx, {"HGETALL", key}));
  // The reply is a flat list of field, value, field, value; an odd length would make the loop read
  // past its end. A missing key gives an empty list and so an empty map, not an error.
  if (r.type != Reply::Type::kArray || r.elements.size() % 2 != 0) return Fail(Unexpected(r, "HGETALL"));
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < r.elements.size(); i += 2) {
    auto& f = r.elements[i];
    auto& v = r.elements[i + 1];
    if (f.type != Reply::Type::kString || v.type != Reply::Type::kString) return Fail(Unexpected(r, "HGETALL"));
    out.insert_or_assign(std::move(f.str), std::move(v.str));
  }
  return out;
}

Result<std::vector<std::optional<std::string>>> RedisClient::HMGet(const Context& ctx, const std::string& key,
                                                                   const std::vector<std::string>& fields) {
  Args a = WithKeys("HMGET", fields);
  a.insert(a.begin() + 1, key);
  STATUS_TRY(auto r, Do(ctx, std::move(a)));
  // Results are paired with `fields` by position alone, so the counts must agree. An absent field
  // becomes nullopt, distinct from a stored empty string.
  if (r.type != Reply::Type::kArray || r.elements.size() != fields.size()) return Fail(Unexpected(r, "HMGET"));
  std::vector<std::optional<std::string>> out;
  out.reserve(r.elements.size());
  for (auto& e : r.elements) {
    if (e.type == Reply::Type::kNil)
      out.emplace_back(std::nullopt);
    else if (e.type == Reply::Type::kString)
      out.emplace_back(std::move(e.str));
    else
      return Fail(Unexpected(r, "HMGET"));
  }
  return out;
}

Result<bool> RedisClient::HMSet(const Context& ctx, const std::string& key, const FieldValues& values) {
  STATUS_TRY(auto r, Do(ctx, WithPairs("HMSET", key, values)));
  if (r.type != Reply::Type::kStatus) return Fail(Unexpected(r, "HMSET"));
  return r.str == "OK";
}

// Redis counts only newly created fields: writing two fields of which one already existed gives 1,
// so 0 does not mean failure.
Result<int64_t> RedisClient::HSet(const Context& ctx, const std::string& key, const FieldValues& values) {
  STATUS_TRY(auto r, Do(ctx, WithPairs("HSET", key, values)));
  if (r.type != Reply::Type::kInteger) return Fail(Unexpected(r, "HSET"));
  return r.integer;
}

Result<bool> RedisClient::HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                                 const std::string& value) {
  STATUS_TRY(auto r, Do(ctx, {"HSETNX", key, field, value}));
  if (r.type != Reply::Type::kInteger) return Fail(Unexpected(r, "HSETNX"));
  // 1 means the field was created, 0 that it already existed and kept its value.
  return r.integer == 1;
}

std::unique_ptr<Pipeline> RedisClient::Pipeline() { return std::make_unique<PipelineImpl>(engine_, false); }

std::unique_ptr<Pipeline> RedisClient::TxPipeline() { return std::make_unique<PipelineImpl>(engine_, true); }

Result<std::string> RedisClient::Set(const Context& ctx, const std::string& key, const std::string& value,
                                     std::chrono::milliseconds expiration) {
  Args a = {"SET", key, value};
  // Zero or a negative duration sends a plain SET, which also removes an expiry the key had
  // before. PX takes milliseconds, so 1500 ms is sent as "1500".
  if (expiration.count() > 0) {
    a.push_back("PX");
    a.push_back(std::to_string(expiration.count()));
  }
  STATUS_TRY(auto r, Do(ctx, std::move(a)));
  if (r.type != Reply::Type::kStatus) return Fail(Unexpected(r, "SET"));
  return std::move(r.str);
}

Result<bool> RedisClient::SetNX(const Context& ctx, const std::string& key, const std::string& value,
                                std::chrono::milliseconds expiration) {
  if (expiration.count() <= 0) {
    STATUS_TRY(auto r, Do(ctx, {"SETNX", key, value}));
    if (r.type != Reply::Type::kInteger) return Fail(Unexpected(r, "SETNX"));
    return r.integer == 1;
  }
  // Value and expiry go in one command, so a process that dies midway cannot leave a key that
  // never expires.
  auto r = Do(ctx, {"SET", key, value, "PX", std::to_string(expiration.count()), "NX"});
  // With NX, Redis answers nil when the key exists. That arrives here as an error with the nil
  // code and must be turned into false before other errors are passed on.
  if (!r) {
    if (r.error().Is(errors::Code::kNil)) return false;  // the key exists: not set
    return Fail(r.error());
  }
  if (r->type != Reply::Type::kStatus) return Fail(Unexpected(*r, "SET"));
  return true;
}

Status RedisClient::Unlock(const Context& ctx, const std::string& key, const std::string& random_value) {
  auto r = Do(ctx, {"EVALSHA", script_.sha1, "1", key, random_value});
  if (!r && r.error().Is(errors::Code::kNoScript)) r = Do(ctx, {"EVAL", script_.src, "1", key, random_value});
  if (!r) return Fail(r.error());
  return Ok();
}

namespace {

// The section's settings as the engine takes them; every check that needs no
// server (addresses, key pairs, the TLS files) is made here.
Result<EngineOptions> Options(const config::Redis& cfg) {
  const bool cluster = util::stringx::EqualFold(cfg.Type, "CLUSTER");

  if (cfg.Addrs.empty()) return Fail("redis: no address configured (Redis.Addrs is empty)");
  EngineOptions opts;
  opts.cluster = cluster;
  // Single-server mode uses the first address alone.
  const std::size_t used = cluster ? cfg.Addrs.size() : 1;
  for (std::size_t i = 0; i < used; ++i) {
    STATUS_TRY(auto addr, ParseAddr(cfg.Addrs[i]));
    opts.seeds.push_back(std::move(addr));
  }
  if (!cfg.Username.empty() && cfg.Password.empty()) return Fail("redis: Redis.Username is set without Redis.Password");
  // Every node connection, the ones found through CLUSTER SLOTS and
  // redirections included, is made with the same pool options.
  STATUS_TRY(opts.pool.tls, TlsContext::New(cfg));
  opts.pool.username = cfg.Username;
  opts.pool.password = cfg.Password;
  return opts;
}

}  // namespace

Status CheckConfig(const config::Redis& cfg) {
  STATUS_RETURN_IF_ERROR(Options(cfg));
  return Ok();
}

errors::Constructed<std::shared_ptr<Client>> NewRedisDB(const config::Redis& cfg) {
  const Script& script = UnlockScript();

  STATUS_TRY(EngineOptions opts, Options(cfg));
  opts.pool.size = cfg.PoolSize > 0 ? static_cast<std::size_t>(cfg.PoolSize) : kDefaultPoolSize;
  opts.pool.dial_timeout = kDialTimeout;
  opts.pool.io_timeout = kIOTimeout;
  opts.pool.wait_timeout = kIOTimeout + std::chrono::seconds(1);

  auto engine = std::make_shared<Engine>(std::move(opts));
  if (auto st = engine->Ping(context::Context::Background()); !st) {
    engine->Close();  // a failed constructor leaves nothing open
    return Fail(errors::Wrapf(st.error(), "Redis客户端Ping错误: %+v", st.error()));
  }

  std::shared_ptr<Client> client = std::make_shared<RedisClient>(engine, script);
  errors::CleanupFunc cleanup = [engine] {
    auto errs = engine->Close();
    if (errs.empty()) return;
    std::string text;
    for (const auto& e : errs) text += (text.empty() ? "" : "; ") + e;
    logger::Errorf("redis close error: %s", text);
  };
  return std::make_pair(std::move(client), std::move(cleanup));
}

}  // namespace service::init::redisdb
