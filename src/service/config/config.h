// Configuration sections of the platform's services.
//
// Plain records; a key not set by the file keeps the zero value of its type.
// The service's own record (app/config) holds one of each, and the wiring
// hands a section to the constructor of the client that uses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace service::config {

using LogHook = std::string;

struct Log {
  int Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  int MaxAge = 0;        // minutes a rotated file is kept
  int RotationTime = 0;  // minutes between rotations
  int64_t RotationSize = 0;
  unsigned RotationCount = 0;
  bool EnableHook = false;
  std::vector<std::string> HookLevels;
  LogHook Hook;
  int HookMaxThread = 0;
  int HookMaxBuffer = 0;
};

struct Mongo {
  std::string Addr;  // a MongoDB connection string
  std::string DBName;
  uint64_t PoolSize = 0;
  uint16_t HeartbeatInterval = 0;  // seconds
  uint16_t MaxConnIdleTime = 0;    // seconds
  // Most operations sent in one command of a bulk write (0: the default;
  // larger writes are split, in order).
  uint32_t BulkBatchSize = 0;
  // Most ids in the "$in" list of one update-many command: the status flush
  // writes the assets that get the same fields with one such command per
  // this many ids (0: the default).
  uint32_t MaxIDsPerUpdate = 0;
  // Seconds a socket read or write may wait, and seconds to wait for a
  // usable server, when the address sets no socketTimeoutMS or
  // serverSelectionTimeoutMS (0: the defaults).
  uint16_t SocketTimeout = 0;
  uint16_t ServerSelectionTimeout = 0;
};

struct Influx {
  std::string Protocol;
  std::string Addr;
  std::string HttpAddr;
  std::string Username;
  std::string Password;
  std::optional<int64_t> Timeout;
  std::string RetentionPolicy;
};

struct Influx2 {
  std::string Addr;
  std::string Token;
  std::string Org;
  std::string Bucket;
  std::string Username;
  std::string Password;
  std::optional<unsigned> Timeout;
  std::optional<bool> UseGZip;
  std::optional<unsigned> LogLevel;
  std::optional<unsigned> MaxRetries;
  std::optional<unsigned> MaxIdleConns;
  std::optional<unsigned> MaxIdleConnsPerHost;
  std::optional<unsigned> IdleConnTimeout;
  std::optional<unsigned> DialTimeout;
  std::optional<unsigned> TLSHandshakeTimeout;
};

struct Taos {
  std::string Addr;
  int MaxConn = 0;
};

struct TSDB {
  std::string DBType;
  std::string DBName;
  int Timeout = 0;
  ::service::config::Influx Influx;
  ::service::config::Influx2 Influx2;
  ::service::config::Taos Taos;
};

struct Redis {
  std::string Type;  // "cluster" selects cluster mode
  std::vector<std::string> Addrs;
  std::string Password;
  int PoolSize = 0;
  // An ACL user: AUTH <Username> <Password> (empty: AUTH <Password> alone).
  std::string Username;
  // TLS to every node (opt-in). The server's certificate is verified against
  // TLSCAFile (empty: the system's trusted CAs) and must name TLSServerName
  // (empty: the host of each address); TLSCertFile and TLSKeyFile, given
  // together, are the client's certificate for servers that ask for one.
  bool TLS = false;
  std::string TLSCAFile;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string TLSServerName;
};

struct HTTP {
  std::string Host;
  int Port = 0;
  std::string CertFile;
  std::string KeyFile;
  int ShutdownTimeout = 0;
  int64_t MaxContentLength = 0;
  int MaxLoggerLength = 0;
};

struct Root {
  std::string UserName;
};

struct CORS {
  bool Enable = false;
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  int MaxAge = 0;
};

struct GZIP {
  bool Enable = false;
  std::vector<std::string> ExcludedExtentions;
  std::vector<std::string> ExcludedPaths;
};

struct RateLimiter {
  bool Enable = false;
  int Count = 0;
  int RedisDB = 0;
};

struct MQ {
  std::string MQType;
  std::string TopicPrefix;
};

struct MQTT {
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  // TLS to the broker (opt-in; no fall-back to plain TCP). The broker's
  // certificate is always verified, against TLSCAFile (empty: the system's
  // trusted CAs), and must name TLSServerName (empty: Host); TLSCertFile and
  // TLSKeyFile, given together, are the client's certificate for a broker
  // that asks for one.
  bool TLS = false;
  std::string TLSCAFile;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string TLSServerName;
  // "tcp://%s:%d" with Host and Port.
  std::string DNS() const;
};

struct RabbitMQ {
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  // "amqp://%s:%s@%s:%d/%s" with Username, Password, Host, Port, VHost.
  std::string DNS() const;
};

struct JWTAuth {
  bool Enable = false;
  std::string SigningMethod;
  std::string SigningKey;
  int Expired = 0;
  std::string Store;
  std::string FilePath;
  int RedisDB = 0;
  std::string RedisPrefix;
};

}  // namespace service::config
