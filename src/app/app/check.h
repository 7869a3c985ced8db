// The configuration check: what a start would refuse, found without asking
// any server.
//
//   status check -c /etc/status/config.toml
//
// The file is found, parsed and decoded as a start does it; then every rule
// a start applies before it talks to a server is run on the record: the keys
// a start cannot do without, the ranges of ports, time limits and sizes
// (Ranges(), one row per key), the back-end names, the log file's pattern and
// retention, the group name and the metrics address. Every problem is named
// with its key at once; keys that no section knows are warned about, as are
// back-end names a start would read as its default.
//
// The start runs Validate too, before it builds any client, so a file the
// check passes is one the start gets past its own checks with.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.h"

namespace app::app {

struct Finding {
  enum class Kind { kProblem, kWarning };
  Kind kind = Kind::kProblem;
  std::string key;   // "MQTT.Port"; empty for a problem of the whole file
  std::string text;  // what is wrong
  // Whether the start's error line names the key before the text; the texts
  // that clients give of their own (they name the key or the option
  // already) are shown unchanged.
  bool keyed = true;
  // The error line a start refused with this problem shows.
  std::string StartError() const { return keyed && !key.empty() ? key + ": " + text : text; }
};

// One key with a range: `value` gives the key's value, or nothing when the
// key is not read with this configuration (a RabbitMQ port under MQTT, an
// optional value left unset); a value outside [min, max] is a problem.
struct Range {
  std::string_view key;
  std::function<std::optional<int64_t>(const config::Config&)> value;
  int64_t min = 0;
  int64_t max = 0;
};
const std::vector<Range>& Ranges();

// The largest connection pool a key may ask for (Redis.PoolSize per node,
// Mongo.PoolSize, TSDB.Taos.MaxConn); the unit's LimitNOFILE holds the
// largest pools with room to spare.
inline constexpr int64_t kMaxPool = 1000;

// The problems and warnings of a decoded record (everything but the file's
// keys themselves).
std::vector<Finding> Validate(const config::Config& c);

// The keys of `tree` (a parsed file, keys lower-cased) that name no field of
// the record, as warnings, with their paths.
std::vector<Finding> UnknownKeys(const service::config::Tree& tree);

// The whole check of the file a start with `path` would read.
std::vector<Finding> CheckFile(const std::string& path,
                               const service::config::Getenv& getenv = service::config::ProcessEnv());

// One line per finding: "error: KEY: TEXT" or "warning: KEY: TEXT" (a
// problem of the whole file: "error: TEXT"); line breaks in TEXT become
// spaces.
std::string FormatFindings(const std::vector<Finding>& findings);

// True when a finding is a problem.
bool HasProblem(const std::vector<Finding>& findings);

}  // namespace app::app
