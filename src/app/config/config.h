// The service's configuration record and its loader.
//
// One file (JSON, TOML or YAML) is read once at start-up into the
// process-wide record `C`; afterwards `C` is only read, so it needs no lock.
// Keys name fields without regard to letter case, values are converted
// loosely, and an environment variable named by a key's full path in upper
// case (LOG.LEVEL, REDIS.ADDRS, YJID) overrides that key when the file sets
// it and the variable is not empty. See service/config/codec.h.
//
// Finding the file, for each path given:
//   - the directory part is everything up to and including the last "/"
//     (only "/" separates); it is added to the search directories, and a
//     path without one adds the working directory ("./");
//   - the file part's text before its last "." is the base name (unless the
//     dot is its first character: then the base name stays "config"), and
//     the text after it is the format: json, toml, yaml or yml. A file part
//     without any "." or with another format is refused.
// In each search directory the base name with the extensions json, toml,
// yaml, yml, properties, props, prop, hcl, tfvars, dotenv, env, ini is tried
// in that order, then the base name alone; the first regular file wins and is
// parsed in the format taken from the path, whatever its own extension.
// When nothing is found, the error names every path that was tried.
#pragma once

#include <string>
#include <vector>

#include "service/api/config.h"
#include "service/config/codec.h"
#include "service/config/config.h"
#include "service/errors/error.h"

namespace app::config {

// The metrics and health listener. An empty Addr (the default) leaves it off;
// otherwise "host:port" (":port" listens on every interface) serves
// GET /metrics and GET /healthz.
struct Metrics {
  std::string Addr;
};

// Several instances sharing the work. An empty Group (the default) is one
// instance. With a group name, the data intake subscribes through the shared
// subscription "$share/<Group>/data/#", and each periodic job (online check,
// running-time job) runs on one instance of the group per period, chosen
// through a Redis lock.
struct Cluster {
  std::string Group;
};

// The online check. Deadline (off by default) also reports an asset of model
// YJID as "通讯中断" within a second of its latest "DCSTATUS" value turning
// 360 s old, from the deadlines the data intake keeps, instead of only at the
// next five-minute run (which goes on as before).
struct Online {
  bool Deadline = false;
};

template <class V, class S>
requires std::same_as<std::remove_const_t<S>, Online>
void VisitFields(V& v, S& s) { v("Deadline", s.Deadline); }

// The status engine. MemoryMiB bounds what it keeps per asset (pending
// updates, what was last written): about 320 bytes an asset, so the default
// holds 1.6 million assets; updates for assets beyond it are refused and
// logged. 0 takes the default. RefreshSeconds: an asset whose status has not
// changed is written again after at most this long (spread over the period),
// so a document another writer changed is set right within it; 0 writes
// every reported asset every second.
struct Engine {
  uint32_t MemoryMiB = 512;
  uint32_t RefreshSeconds = 300;
};

template <class V, class S>
requires std::same_as<std::remove_const_t<S>, Engine>
void VisitFields(V& v, S& s) {
  v("MemoryMiB", s.MemoryMiB);
  v("RefreshSeconds", s.RefreshSeconds);
}

template <class V, class S>
requires std::same_as<std::remove_const_t<S>, Metrics>
void VisitFields(V& v, S& s) { v("Addr", s.Addr); }

template <class V, class S>
requires std::same_as<std::remove_const_t<S>, Cluster>
void VisitFields(V& v, S& s) { v("Group", s.Group); }

struct Config {
  std::string RunMode;
  bool PrintConfig = false;
  bool Swagger = false;
  std::string FileServer;
  std::string SVG;
  ::service::config::Log Log;
  ::service::config::Mongo Mongo;
  ::service::config::TSDB TSDB;
  ::service::config::Redis Redis;
  ::service::config::HTTP HTTP;
  ::service::config::Root Root;
  ::service::config::CORS CORS;
  ::service::config::GZIP GZIP;
  ::service::config::RateLimiter RateLimiter;
  ::service::config::MQ MQ;
  ::service::config::MQTT MQTT;
  ::service::config::RabbitMQ RabbitMQ;
  ::service::config::JWTAuth JWTAuth;
  ::service::api::Config API;
  std::string YJID;        // model whose assets the online check tests through the latest values
  std::string TYMModelID;  // model whose assets get running-time statistics
  std::string ProjectId;   // project of the running-time statistics
  ::app::config::Metrics Metrics;
  ::app::config::Cluster Cluster;
  ::app::config::Online Online;
  ::app::config::Engine Engine;

  // True exactly when RunMode is "debug".
  bool IsDebugMode() const { return RunMode == "debug"; }
};

// The process-wide configuration: empty until MustLoad fills it.
extern Config C;

// The two texts a failed load starts with (each is followed by a space and
// the loader's error text).
inline constexpr std::string_view kFileError = "Fatal error config file: ";
inline constexpr std::string_view kDecodeError = "unable to decode into struct: ";

// The file a load found and its parsed keys, environment overrides applied
// (what Load decodes).
struct Parsed {
  std::string file;
  service::config::Tree tree;
};
// Finds, reads and parses the file as Load does, without decoding it. The
// error text is the one Load would give.
service::errors::Result<Parsed> LoadTree(const std::vector<std::string>& paths,
                                         const service::config::Getenv& getenv = service::config::ProcessEnv());

// Loads a configuration from `paths` without touching `C`. The error text is
// the whole message MustLoad would print: kFileError or kDecodeError, a space,
// then what went wrong.
service::errors::Result<Config> Load(const std::vector<std::string>& paths,
                                     const service::config::Getenv& getenv = service::config::ProcessEnv());

// Loads the configuration into `C`. Runs at most once per process; later
// calls return at once. On failure it writes the message to standard error as
// one line starting with the date and time ("2006/01/02 15:04:05 ...") and
// ends the process with status 1.
void MustLoadPaths(const std::vector<std::string>& paths);
template <class... Paths>
void MustLoad(const Paths&... paths) {
  MustLoadPaths(std::vector<std::string>{std::string(paths)...});
}

// The printed form of a record: JSON, one space of indent per level, fields
// in declared order, every password, token and signing key masked, and the
// password inside connection addresses masked.
service::errors::Result<std::string> MarshalConfig(const Config& c);

// Writes `C` as above followed by a line break to standard output when
// C.PrintConfig is true. An encoding failure writes
// "[CONFIG] JSON marshal error: " and the error text instead (no line break).
void PrintWithJSON();

template <class V, class S>
requires std::same_as<std::remove_const_t<S>, Config>
void VisitFields(V& v, S& s) {
  v("RunMode", s.RunMode);
  v("PrintConfig", s.PrintConfig);
  v("Swagger", s.Swagger);
  v("FileServer", s.FileServer);
  v("SVG", s.SVG);
  v("Log", s.Log);
  v("Mongo", s.Mongo);
  v("TSDB", s.TSDB);
  v("Redis", s.Redis);
  v("HTTP", s.HTTP);
  v("Root", s.Root);
  v("CORS", s.CORS);
  v("GZIP", s.GZIP);
  v("RateLimiter", s.RateLimiter);
  v("MQ", s.MQ);
  v("MQTT", s.MQTT);
  v("RabbitMQ", s.RabbitMQ);
  v("JWTAuth", s.JWTAuth);
  v("API", s.API);
  v("YJID", s.YJID);
  v("TYMModelID", s.TYMModelID);
  v("ProjectId", s.ProjectId);
  v("Metrics", s.Metrics);
  v("Cluster", s.Cluster);
  v("Online", s.Online);
  v("Engine", s.Engine);
}

}  // namespace app::config
