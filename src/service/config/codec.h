// Reading configuration files into the section records, and printing them.
//
// A file (JSON, TOML or YAML) is first parsed into a Tree: a JSON-like value
// whose object keys are lower-cased, so that RunMode, runmode and RUNMODE all
// name the same field. Records are then filled from the tree by field name
// (letter case ignored), with loose conversion:
//   - text is accepted for numbers ("42", "0x2a") and booleans ("true",
//     "1", "f", ...; empty text is 0 / false);
//   - numbers and booleans are accepted for text;
//   - text given for a list is split at every comma; a single other value
//     becomes a list of one item;
//   - a whole-number float is accepted for an integer; a fraction, a number
//     out of the field's range or a negative number for an unsigned field is
//     an error;
//   - a key that no field names is ignored; a field whose key is absent keeps
//     its value (the record's zero value), an optional field stays absent.
// Every conversion failure is collected; the decode fails with one text
// listing them all, each naming the field path ('Log.Level').
//
// Records take part through `VisitFields(v, record)`, found by
// argument-dependent lookup (the protocol is in service/config/fields.h).
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "service/config/config.h"
#include "service/config/fields.h"
#include "service/errors/error.h"

namespace service::config {

using Tree = nlohmann::json;
using OrderedTree = nlohmann::ordered_json;

// What replaces a secret in printed configuration.
inline constexpr std::string_view kMask = "******";

// Parses `text` in `format` ("json", "toml", "yaml" or "yml", letter case
// ignored) into a tree. The top level must be a table/map (an empty YAML or
// TOML document is an empty one). Errors name the format and the problem.
errors::Result<Tree> ParseTree(std::string_view format, std::string_view text);
// True for the formats ParseTree understands.
bool SupportedFormat(std::string_view format);

// Looks up environment variables; returns nullopt when unset.
using Getenv = std::function<std::optional<std::string>(const std::string&)>;
Getenv ProcessEnv();

// For every leaf the tree sets (any value that is not a table), the variable
// named by its key path in upper case with "." between levels (LOG.LEVEL,
// REDIS.ADDRS, YJID) replaces the leaf with its text when it is set and not
// empty. Keys the tree does not set are never looked up.
void ApplyEnv(Tree& tree, const Getenv& getenv);

// `address` with the password of its user information ("user:pw@") masked:
// "mongodb://u:pw@h/" -> "mongodb://u:******@h/". Addresses without a
// password are returned unchanged.
std::string MaskAddress(std::string_view address);

class Decoder;
class Encoder;

template <class T>
concept Record = requires(Decoder& d, T& t) {
  VisitFields(d, t);
};

// Fills one record from a tree node (a table with lower-cased keys).
class Decoder {
 public:
  Decoder(const Tree& node, std::string path, std::vector<std::string>& errors)
      : node_(node), path_(std::move(path)), errors_(errors) {}

  template <class T>
  void operator()(std::string_view name, T& field, Show = Show::kPlain) {
    const Tree* v = Lookup(name);
    if (v == nullptr) return;
    DecodeValue(*v, path_.empty() ? std::string(name) : path_ + "." + std::string(name), field);
  }

 private:
  const Tree* Lookup(std::string_view name) const;

  void DecodeValue(const Tree& v, const std::string& path, std::string& out);
  void DecodeValue(const Tree& v, const std::string& path, bool& out);
  void DecodeValue(const Tree& v, const std::string& path, int& out);
  void DecodeValue(const Tree& v, const std::string& path, long& out);
  void DecodeValue(const Tree& v, const std::string& path, long long& out);
  void DecodeValue(const Tree& v, const std::string& path, unsigned& out);
  void DecodeValue(const Tree& v, const std::string& path, unsigned long& out);
  void DecodeValue(const Tree& v, const std::string& path, unsigned long long& out);
  void DecodeValue(const Tree& v, const std::string& path, uint16_t& out);
  void DecodeValue(const Tree& v, const std::string& path, std::vector<std::string>& out);

  template <class T>
  void DecodeValue(const Tree& v, const std::string& path, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    T value{};
    const std::size_t before = errors_.size();
    DecodeValue(v, path, value);
    if (errors_.size() == before) out = std::move(value);
  }

  template <Record T>
  void DecodeValue(const Tree& v, const std::string& path, T& out) {
    if (v.is_null()) return;
    if (!v.is_object()) {
      Mismatch(path, v, "a table");
      return;
    }
    Decoder inner(v, path, errors_);
    VisitFields(inner, out);
  }

  void Mismatch(const std::string& path, const Tree& v, std::string_view want);

  const Tree& node_;
  std::string path_;
  std::vector<std::string>& errors_;
};

// Fills a record from the top of a tree, field by field: the fields that
// convert are set even when others do not (the configuration check reports
// on the rest of such a record); the error text lists every field that
// could not be converted.
template <Record T>
errors::Status DecodeTree(const Tree& tree, T& out) {
  std::vector<std::string> errors;
  Decoder d(tree, "", errors);
  VisitFields(d, out);
  if (errors.empty()) return {};
  std::string text = std::to_string(errors.size()) + " error(s) decoding:\n";
  for (const auto& e : errors) text += "\n* " + e;
  return errors::Fail(std::move(text));
}

// The record decoded from the top of a tree, or the error of the fill form
// above.
template <Record T>
errors::Result<T> DecodeTree(const Tree& tree) {
  T out{};
  STATUS_RETURN_IF_ERROR(DecodeTree(tree, out));
  return out;
}

// Builds the printed form of one record: fields in declared order, secrets
// masked, absent optional values as null, lists as arrays.
class Encoder {
 public:
  OrderedTree out = OrderedTree::object();

  template <class T>
  void operator()(std::string_view name, const T& field, Show show = Show::kPlain) {
    out[std::string(name)] = Encode(field, show);
  }

  static OrderedTree Encode(const std::string& v, Show show);
  static OrderedTree Encode(bool v, Show) { return v; }
  template <std::integral T>
  static OrderedTree Encode(T v, Show) {
    return v;
  }
  static OrderedTree Encode(const std::vector<std::string>& v, Show show);
  template <class T>
  static OrderedTree Encode(const std::optional<T>& v, Show show) {
    if (!v) return nullptr;
    return Encode(*v, show);
  }
  template <Record T>
  static OrderedTree Encode(const T& v, Show) {
    Encoder inner;
    VisitFields(inner, v);
    return std::move(inner.out);
  }
};

template <Record T>
OrderedTree EncodeRecord(const T& v) {
  return Encoder::Encode(v, Show::kPlain);
}

// The field lists of the sections, in declared order.

template <class V, class S>
requires std::same_as<std::remove_const_t<S>, Log>
void VisitFields(V& v, S& s) {
  v("Level", s.Level);
  v("Format", s.Format);
  v("Output", s.Output);
  v("OutputFile", s.OutputFile);
  v("MaxAge", s.MaxAge);
  v("RotationTime", s.RotationTime);
  v("RotationSize", s.RotationSize);
  v("RotationCount", s.RotationCount);
  v("EnableHook", s.EnableHook);
  v("HookLevels", s.HookLevels);
  v("Hook", s.Hook);
  v("HookMaxThread", s.HookMaxThread);
  v("HookMaxBuffer", s.HookMaxBuffer);
}

template <class V, class S>
requires std::same_as<std::remove_const_t<S>, Mongo>
void VisitFields(V& v, S& s) {
  v("Addr", s.Addr, Show::kAddress);
  v("DBName", s.DBName);
  v("PoolSize", s.PoolSize);
  v("HeartbeatInterval", s.HeartbeatInterval);
  v("MaxConnIdleTime", s.MaxConnIdleTime);
  v("BulkBatchSize", s.BulkBatchSize);
  v("MaxIDsPerUpdate", s.MaxIDsPerUpdate);
  v("SocketTimeout", s.SocketTimeout);
  v("ServerSelectionTimeout", s.ServerSelectionTimeout);
}

template <class V, class S>
requires std::same_as<std::remove_const_t<S>, Influx>
void VisitFields(V& v, S& s) {
  v("Protocol", s.Protocol);
  v("Addr", s.Addr, Show::kAddress);
  v("HttpAddr", s.HttpAddr, Show::kAddress);
  v("Username", s.Username);
  v("Password", s.Password, Show::kSecret);
  v("Timeout", s.Timeout);
  v("RetentionPolicy", s.RetentionPolicy);
}

template <class V, class S>
requires std::same_as<std::remove_const_t<S>, Influx2>
void VisitFields(V& v, S& s) {
  v("Addr", s.Addr, Show::kAddress);
  v("Token", s.Token, Show::kSecret);
  v("Org", s.Org);
  v("Bucket", s.Bucket);
  v("Username", s.Username);
  v("Password", s.Password, Show::kSecret);
  v("Timeout", s.Timeout);
  v("UseGZip", s.UseGZip);
  v("LogLevel", s.LogLevel);
  v("MaxRetries", s.MaxRetries);
  v("MaxIdleConns", s.MaxIdleConns);
  v("MaxIdleConnsPerHost", s.MaxIdleConnsPerHost);
  v("IdleConnTimeout", s.IdleConnTimeout);
  v("DialTimeout", s.DialTimeout);
  v("TLSHandshakeTimeout", s.TLSHandshakeTimeout);
}

template <class V, class S>
requires std::same_as<std::remove_const_t<S>, Taos>
void VisitFields(V& v, S& s) {
  v("Addr", s.Addr, Show::kAddress);
  v("MaxConn", s.MaxConn);
}

template <class V, class S>
requires std::same_as<std::remove_const_t<S>, TSDB>
void VisitFields(V& v, S& s) {
  v("DBType", s.DBType);
  v("DBName", s.DBName);
  v("Timeout", s.Timeout);
  v("Influx", s.Influx);
  v("Influx2", s.Influx2);
  v("Taos", s.Taos);
}

template <class V, class S>
requires std::same_as<std::remove_const_t<S>, Redis>
void VisitFields(V& v, S& s) {
  v("Type", s.Type);
  v("Addrs", s.Addrs, Show::kAddress);
  v("Password", s.Password, Show::kSecret);
  v("PoolSize", s.PoolSize);
  v("Username", s.Username);
  v("TLS", s.TLS);
  v("TLSCAFile", s.TLSCAFile);
  v("TLSCertFile", s.TLSCertFile);
  v("TLSKeyFile", s.TLSKeyFile);
  v("TLSServerName", s.TLSServerName);
}

template <class V, class S>
requires std::same_as<std::remove_const_t<S>, HTTP>
void VisitFields(V& v, S& s) {
  v("Host", s.Host);
  v("Port", s.Port);
  v("CertFile", s.CertFile);
  v("KeyFile", s.KeyFile);
  v("ShutdownTimeout", s.ShutdownTimeout);
  v("MaxContentLength", s.MaxContentLength);
  v("MaxLoggerLength", s.MaxLoggerLength);
}

template <class V, class S>
requires std::same_as<std::remove_const_t<S>, Root>
void VisitFields(V& v, S& s) { v("UserName", s.UserName); }

template <class V, class S>
requires std::same_as<std::remove_const_t<S>, CORS>
void VisitFields(V& v, S& s) {
  v("Enable", s.Enable);
  v("AllowOrigins", s.AllowOrigins);
  v("AllowMethods", s.AllowMethods);
  v("AllowHeaders", s.AllowHeaders);
  v("AllowCredentials", s.AllowCredentials);
  v("MaxAge", s.MaxAge);
}

template <class V, class S>
requires std::same_as<std::remove_const_t<S>, GZIP>
void VisitFields(V& v, S& s) {
  v("Enable", s.Enable);
  v("ExcludedExtentions", s.ExcludedExtentions);
  v("ExcludedPaths", s.ExcludedPaths);
}

template <class V, class S>
requires std::same_as<std::remove_const_t<S>, RateLimiter>
void VisitFields(V& v, S& s) {
  v("Enable", s.Enable);
  v("Count", s.Count);
  v("RedisDB", s.RedisDB);
}

template <class V, class S>
requires std::same_as<std::remove_const_t<S>, MQ>
void VisitFields(V& v, S& s) {
  v("MQType", s.MQType);
  v("TopicPrefix", s.TopicPrefix);
}

template <class V, class S>
requires std::same_as<std::remove_const_t<S>, MQTT>
void VisitFields(V& v, S& s) {
  v("Host", s.Host);
  v("Port", s.Port);
  v("Username", s.Username);
  v("Password", s.Password, Show::kSecret);
  v("TLS", s.TLS);
  v("TLSCAFile", s.TLSCAFile);
  v("TLSCertFile", s.TLSCertFile);
  v("TLSKeyFile", s.TLSKeyFile);
  v("TLSServerName", s.TLSServerName);
}

template <class V, class S>
requires std::same_as<std::remove_const_t<S>, RabbitMQ>
void VisitFields(V& v, S& s) {
  v("Host", s.Host);
  v("Port", s.Port);
  v("Username", s.Username);
  v("Password", s.Password, Show::kSecret);
  v("VHost", s.VHost);
  v("Exchange", s.Exchange);
  v("Queue", s.Queue);
}

template <class V, class S>
requires std::same_as<std::remove_const_t<S>, JWTAuth>
void VisitFields(V& v, S& s) {
  v("Enable", s.Enable);
  v("SigningMethod", s.SigningMethod);
  v("SigningKey", s.SigningKey, Show::kSecret);
  v("Expired", s.Expired);
  v("Store", s.Store);
  v("FilePath", s.FilePath);
  v("RedisDB", s.RedisDB);
  v("RedisPrefix", s.RedisPrefix);
}

}  // namespace service::config
