/*
 * Checks a configuration against tables of required keys and ranges and a set of single rules,
 * gathering findings instead of stopping at the first. CheckFile drives the rest: it loads the
 * file into a tree, has UnknownKeys search that tree, decodes it into a Config and hands the
 * record to Validate. Unknown keys must be sought in the tree, because the decoded record holds
 * only fields it knows. A file that cannot be loaded ends the check early, with that single
 * problem. Validate needs only a record, so it also serves a caller that has no file at hand.
 */
#include "app/app/check.h"

#include "app/bll/jobs.h"
#include "service/init/logger/rotate.h"
#include "service/init/mq/amqp_config.h"
#include "service/init/redisdb/client.h"
#include "service/metrics/server.h"
#include "service/util/stringx/stringx.h"

namespace app::app {

namespace cfg = service::config;
using config::Config;
using Kind = Finding::Kind;

namespace {

bool Rabbit(const Config& c) { return service::init::mq::IsRabbit(c.MQ.MQType); }

// Upper-cased, so that "taos" and "TAOS" in the file select the same rules.
std::string TSDBType(const Config& c) { return service::util::stringx::ToUpper(c.TSDB.DBType); }
// True for an empty or unknown name as well, since both are read as InfluxDB 1.x; the keys of
// TSDB.Influx are then checked even when DBType is misspelt.
bool Influx(const Config& c) {
  const std::string t = TSDBType(c);
  return t != "TAOS" && t != "INFLUX2";
}

// Keys a start cannot do without, when `applies` holds; the text is what
// the start says without them.
struct Required {
  std::string_view key;
  std::function<bool(const Config&)> applies;
  std::function<bool(const Config&)> set;
  std::string_view text;
  bool keyed = true;  // false: the text is the start's own and names the key
};

// Validate reports missing keys in the order of these rows. The two broker rows exclude each
// other, as do the two store rows, so the keys of a back end not in use may stay empty; with
// INFLUX2 neither store row applies.
const std::vector<Required>& RequiredKeys() {
  static const std::vector<Required> keys = {
      {"TYMModelID", [](const Config&) { return true; }, [](const Config& c) { return !c.TYMModelID.empty(); },
       "今运时模型id为空", false},
      {"Redis.Addrs", [](const Config&) { return true; }, [](const Config& c) { return !c.Redis.Addrs.empty(); },
       "redis: no address configured (Redis.Addrs is empty)", false},
      {"Mongo.Addr", [](const Config&) { return true; }, [](const Config& c) { return !c.Mongo.Addr.empty(); },
       "empty: the document store's connection string is needed"},
      {"MQTT.Host", [](const Config& c) { return !Rabbit(c); }, [](const Config& c) { return !c.MQTT.Host.empty(); },
       "empty: the broker's host is needed"},
      {"RabbitMQ.Host", Rabbit, [](const Config& c) { return !c.RabbitMQ.Host.empty(); },
       "empty: the broker's host is needed"},
      {"TSDB.Influx.Addr", Influx, [](const Config& c) { return !c.TSDB.Influx.Addr.empty(); },
       "empty: the InfluxDB address is needed"},
      {"TSDB.Taos.Addr", [](const Config& c) { return TSDBType(c) == "TAOS"; },
       [](const Config& c) { return !c.TSDB.Taos.Addr.empty(); }, "empty: the TDengine address is needed"},
  };
  return keys;
}

// Wraps the value in an optional, which lets a row write "condition ? Always(x) : std::nullopt"
// and gives both branches one type.
template <class T>
std::optional<int64_t> Always(T v) {
  return static_cast<int64_t>(v);
}

constexpr int64_t kDay = 86400;

}  // namespace

// A getter returning nothing switches its row off for that configuration. Engine.MemoryMiB ends at
// 1 << 20, or 1048576 MiB; the injector shifts that figure left by 20 to get bytes, which gives
// 2^40 at most and fits a 64-bit size.
const std::vector<Range>& Ranges() {
  // Ports must name one; time limits in seconds up to a day (0: the default
  // where the key has one); pool sizes from 0 (the default) up to kMaxPool.
  static const std::vector<Range> ranges = {
      {"MQTT.Port", [](const Config& c) { return Rabbit(c) ? std::nullopt : Always(c.MQTT.Port); }, 1, 65535},
      {"RabbitMQ.Port", [](const Config& c) { return Rabbit(c) ? Always(c.RabbitMQ.Port) : std::nullopt; }, 1, 65535},
      {"API.Timeout", [](const Config& c) { return Always(c.API.Timeout); }, 0, kDay},
      {"TSDB.Influx.Timeout",
       [](const Config& c) { return Influx(c) ? c.TSDB.Influx.Timeout : std::optional<int64_t>(); }, 0, kDay},
      {"Redis.PoolSize", [](const Config& c) { return Always(c.Redis.PoolSize); }, 0, kMaxPool},
      {"Mongo.PoolSize", [](const Config& c) { return Always(c.Mongo.PoolSize); }, 0, kMaxPool},
      {"TSDB.Taos.MaxConn",
       [](const Config& c) { return TSDBType(c) == "TAOS" ? Always(c.TSDB.Taos.MaxConn) : std::nullopt; }, 0, kMaxPool},
      {"Engine.MemoryMiB", [](const Config& c) { return Always(c.Engine.MemoryMiB); }, 0, 1 << 20},
      {"Engine.RefreshSeconds", [](const Config& c) { return Always(c.Engine.RefreshSeconds); }, 0, kDay},
      {"Log.MaxAge", [](const Config& c) { return Always(c.Log.MaxAge); }, 0, INT32_MAX},
      {"Log.RotationTime", [](const Config& c) { return Always(c.Log.RotationTime); }, 0, INT32_MAX},
      {"Log.RotationSize", [](const Config& c) { return Always(c.Log.RotationSize); }, 0, INT64_MAX},
  };
  return ranges;
}

std::vector<Finding> Validate(const Config& c) {
  std::vector<Finding> out;
  auto problem = [&](std::string key, std::string text, bool keyed = true) {
    out.push_back({Kind::kProblem, std::move(key), std::move(text), keyed});
  };
  auto warning = [&](std::string key, std::string text) {
    out.push_back({Kind::kWarning, std::move(key), std::move(text)});
  };

  for (const auto& r : RequiredKeys())
    if (r.applies(c) && !r.set(c)) problem(std::string(r.key), std::string(r.text), r.keyed);

  for (const auto& r : Ranges()) {
    const auto v = r.value(c);
    // Both ends are allowed: for MQTT.Port, 65535 passes and 0 gives "0 is outside 1-65535".
    if (v && (*v < r.min || *v > r.max))
      problem(std::string(r.key),
              std::to_string(*v) + " is outside " + std::to_string(r.min) + "-" + std::to_string(r.max));
  }

  // Back-end names: anything but the known ones is read as the default.
  const std::string mq = service::util::stringx::ToLower(c.MQ.MQType);
  // An empty name is a plain choice of the default and gives no warning. The comparison uses the
  // lower-cased copy, the message the spelling from the file.
  if (!mq.empty() && mq != "mqtt" && mq != "rabbit")
    warning("MQ.MQType", "\"" + c.MQ.MQType + "\" is not \"mqtt\" or \"rabbit\": MQTT is used");
  const std::string ts = TSDBType(c);
  if (!ts.empty() && ts != "INFLUX" && ts != "INFLUX2" && ts != "TAOS")
    warning("TSDB.DBType",
            "\"" + c.TSDB.DBType + "\" is not \"INFLUX\", \"INFLUX2\" or \"TAOS\": InfluxDB 1.x is used");

  // Called for its error alone; the context it builds is dropped here, and BuildInjector makes its
  // own.
  if (auto bus = service::init::mq::BusContext(c.MQ, c.RabbitMQ); !bus) problem("RabbitMQ", bus.error().Text(), false);

  // The log file writer's own refusals.
  if (c.Log.Output == "file" && !c.Log.OutputFile.empty()) {
    // Either limit may be set alone; only two positive values conflict.
    if (c.Log.MaxAge > 0 && c.Log.RotationCount > 0)
      problem("Log.RotationCount", "options MaxAge and RotationCount cannot be both set", false);
    // The name is tested with the time suffix attached, because a percent sign in OutputFile is
    // itself part of the pattern.
    if (!service::init::logger::ValidStrftimePattern(c.Log.OutputFile + ".%Y%m%d%H%M"))
      problem("Log.OutputFile", "invalid strftime pattern");
  }
  if (!c.Log.Output.empty() && c.Log.Output != "file" && c.Log.Output != "stdout" && c.Log.Output != "stderr")
    warning("Log.Output",
            "\"" + c.Log.Output + "\" is not \"stdout\", \"stderr\" or \"file\": lines go to standard error");
  if (c.Log.Output == "file" && c.Log.OutputFile.empty())
    warning("Log.OutputFile", "empty: lines go to standard error");

  // An empty group means a single instance, so there is no name to validate.
  if (!c.Cluster.Group.empty())
    if (auto st = bll::ValidateGroup(c.Cluster.Group); !st) problem("Cluster.Group", st.error().Text(), false);
  if (!c.Metrics.Addr.empty())
    if (auto st = service::metrics::ValidListenAddr(c.Metrics.Addr); !st)
      problem("Metrics.Addr", st.error().Text(), false);
  return out;
}

namespace {

// Walks `tree` against the field names of the record (`known`, printed form,
// proper case), collecting what no field names.
void Walk(const cfg::Tree& tree, const cfg::OrderedTree& known, const std::string& path, std::vector<Finding>& out) {
  for (const auto& [key, value] : tree.items()) {
    const cfg::OrderedTree* field = nullptr;
    std::string name = key;
    for (const auto& [k, v] : known.items()) {
      // Case is ignored because the tree's keys are lower-cased while the record's are not. On a
      // match the record's spelling is taken, so "mqtt.port" is reported under "MQTT.Port".
      if (service::util::stringx::EqualFold(k, key)) {
        field = &v;
        name = k;
        break;
      }
    }
    const std::string full = path.empty() ? name : path + "." + name;
    if (!field) {
      out.push_back({Kind::kWarning, full, "no section has this key; it is ignored"});
      // Nothing below an unknown key is visited, so a misspelt section gives one warning rather
      // than one for each key inside it.
      continue;
    }
    if (field->is_object() && value.is_object()) Walk(value, *field, full, out);
  }
}

}  // namespace

// A tree that is not an object gives no findings. The field names come from encoding a default
// Config, so a new field needs no second list here.
std::vector<Finding> UnknownKeys(const cfg::Tree& tree) {
  std::vector<Finding> out;
  if (tree.is_object()) Walk(tree, cfg::EncodeRecord(Config{}), "", out);
  return out;
}

std::vector<Finding> CheckFile(const std::string& path, const cfg::Getenv& getenv) {
  auto parsed = config::LoadTree({path}, getenv);
  if (!parsed) return {{Kind::kProblem, "", parsed.error().Text()}};
  std::vector<Finding> out = UnknownKeys(parsed->tree);
  Config c;
  // A failed decode does not end the check: Validate still runs on what the decoder left in c, so
  // other problems show up in the same run.
  if (auto st = cfg::DecodeTree(parsed->tree, c); !st) {
    // One problem per key that did not convert ("* 'MQTT.Port' expected ...").
    const std::string text = st.error().Text();
    std::size_t at = 0;
    while ((at = text.find("\n* ", at)) != std::string::npos) {
      // Skips the line break, star and space. The item stops before the next line break, which
      // stays unread because it may open the following item.
      at += 3;
      const std::size_t end = text.find('\n', at);
      std::string item = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      // Taken from between the first two quotes, so "'MQTT.Port' expected ..." gives MQTT.Port;
      // without two quotes it stays empty.
      std::string key;
      if (auto q = item.find('\''); q != std::string::npos)
        if (auto q2 = item.find('\'', q + 1); q2 != std::string::npos) key = item.substr(q + 1, q2 - q - 1);
      // Not keyed, as the item already quotes its key; the prefix is put back because splitting
      // cut the item off from the head of the message.
      out.push_back({Kind::kProblem, key, std::string(config::kDecodeError) + item, false});
    }
  }
  auto rest = Validate(c);
  out.insert(out.end(), rest.begin(), rest.end());
  // The Redis client's own checks of its keys (user, TLS files), made here
  // without dialling; the start makes them when it builds the client.
  if (!c.Redis.Addrs.empty())
    if (auto st = service::init::redisdb::CheckConfig(c.Redis); !st)
      out.push_back({Kind::kProblem, "Redis", st.error().Text(), false});
  return out;
}

std::string FormatFindings(const std::vector<Finding>& findings) {
  std::string text;
  for (const auto& f : findings) {
    // The key is printed whatever the finding's keyed flag says; that flag matters only to
    // StartError.
    text += f.kind == Kind::kProblem ? "error: " : "warning: ";
    if (!f.key.empty()) text += f.key + ": ";
    // One line per finding, whatever the parser's message holds.
    for (char ch : f.text) text += ch == '\n' ? ' ' : ch;
    text += '\n';
  }
  return text;
}

// Warnings alone, or an empty list, give false.
bool HasProblem(const std::vector<Finding>& findings) {
  for (const auto& f : findings)
    if (f.kind == Kind::kProblem) return true;
  return false;
}

}  // namespace app::app
