// The configuration check's rules on decoded records (the binary's use of
// them is in process_test.cpp).
#include "app/app/check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "service/util/stringx/stringx.h"

namespace app::app {
namespace {

namespace cfg = service::config;

// A file that starts, as a parsed tree (keys lower-cased, as the parser
// gives them).
cfg::Tree Good() {
  return cfg::Tree::parse(R"({"tymmodelid": "m", "mongo": {"addr": "mongodb://127.0.0.1:1/"},
    "redis": {"addrs": ["127.0.0.1:1"]}, "mqtt": {"host": "127.0.0.1", "port": 1883},
    "tsdb": {"influx": {"addr": "http://127.0.0.1:1"}}})");
}

void Set(cfg::Tree& t, const std::string& key, cfg::Tree value) {
  cfg::Tree* node = &t;
  std::string rest = service::util::stringx::ToLower(key);
  for (std::size_t dot; (dot = rest.find('.')) != std::string::npos; rest = rest.substr(dot + 1))
    node = &(*node)[rest.substr(0, dot)];
  (*node)[rest] = std::move(value);
}

// The problems of `tree`: the decoder's (each naming its key) and Validate's.
std::vector<Finding> Problems(const cfg::Tree& tree) {
  config::Config c;
  std::vector<Finding> out;
  if (auto st = cfg::DecodeTree(tree, c); !st) out.push_back({Finding::Kind::kProblem, "", st.error().Text()});
  for (auto& f : Validate(c))
    if (f.kind == Finding::Kind::kProblem) out.push_back(f);
  return out;
}

bool Names(const std::vector<Finding>& problems, const std::string& key) {
  for (const auto& f : problems)
    if (f.key == key || f.text.find("'" + key + "'") != std::string::npos) return true;
  return false;
}

TEST(Check, AGoodFileHasNoFinding) {
  EXPECT_TRUE(Problems(Good()).empty()) << FormatFindings(Problems(Good()));
  EXPECT_TRUE(UnknownKeys(Good()).empty());
}

// Every row of the range table: its bounds pass, one beyond either bound is
// refused naming the key (by the range, or by the decoder where the field's
// type cannot hold the value). A key read only with another back end gets
// that back end.
TEST(Check, EveryRangeHoldsAtItsBoundsAndRefusesBeyond) {
  ASSERT_FALSE(Ranges().empty());
  for (const auto& r : Ranges()) {
    const std::string key(r.key);
    SCOPED_TRACE(key);
    cfg::Tree base = Good();
    if (key.starts_with("RabbitMQ.")) {
      Set(base, "MQ.MQType", "rabbit");
      Set(base, "RabbitMQ.Host", "127.0.0.1");
      Set(base, "RabbitMQ.Port", 5672);
      Set(base, "RabbitMQ.Exchange", "x");
      Set(base, "RabbitMQ.Queue", "q");
    }
    if (key.starts_with("TSDB.Taos.")) {
      Set(base, "TSDB.DBType", "taos");
      Set(base, "TSDB.Taos.Addr", "root:pw@http(127.0.0.1:1)/");
    }
    for (int64_t v : {r.min, r.max}) {
      cfg::Tree t = base;
      Set(t, key, v);
      EXPECT_TRUE(Problems(t).empty()) << v << ": " << FormatFindings(Problems(t));
    }
    if (r.min > std::numeric_limits<int64_t>::min()) {
      cfg::Tree t = base;
      Set(t, key, r.min - 1);
      EXPECT_TRUE(Names(Problems(t), key)) << r.min - 1 << ": " << FormatFindings(Problems(t));
    }
    if (r.max < std::numeric_limits<int64_t>::max()) {
      cfg::Tree t = base;
      Set(t, key, r.max + 1);
      EXPECT_TRUE(Names(Problems(t), key)) << r.max + 1 << ": " << FormatFindings(Problems(t));
    }
  }
}

TEST(Check, RequiredKeysFollowTheBackEndInUse) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, cfg::Tree>> set;
    std::vector<std::string> missing;  // keys named as problems
  } cases[] = {
      {"MQTT without a host", {{"MQTT.Host", ""}}, {"MQTT.Host"}},
      {"AMQP: the MQTT host is not needed, the broker's is",
       {{"MQTT.Host", ""}, {"MQ.MQType", "Rabbit"}, {"RabbitMQ.Port", 5672}},
       {"RabbitMQ.Host", "RabbitMQ"}},
      {"TDengine: its address, not InfluxDB's",
       {{"TSDB.DBType", "TAOS"}, {"TSDB.Influx.Addr", ""}},
       {"TSDB.Taos.Addr"}},
      {"InfluxDB 2.x needs neither", {{"TSDB.DBType", "influx2"}, {"TSDB.Influx.Addr", ""}}, {}},
      {"no running-time model", {{"TYMModelID", ""}}, {"TYMModelID"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg::Tree t = Good();
    for (const auto& [k, v] : c.set) Set(t, k, v);
    const auto problems = Problems(t);
    EXPECT_EQ(problems.size(), c.missing.size()) << FormatFindings(problems);
    for (const auto& k : c.missing) EXPECT_TRUE(Names(problems, k)) << k << ": " << FormatFindings(problems);
  }
  // The start's own text, unchanged, for a missing model.
  cfg::Tree t = Good();
  Set(t, "TYMModelID", "");
  ASSERT_EQ(Problems(t).size(), 1u);
  EXPECT_EQ(Problems(t)[0].StartError(), "今运时模型id为空");
}

TEST(Check, UnknownKeysAreNamedWithTheirSections) {
  cfg::Tree t = Good();
  Set(t, "MQTT.Prot", 1);
  Set(t, "TSDB.Influx.Adress", "x");
  Set(t, "Nosuch.Key", 1);
  Set(t, "Log.Level", 4);  // known
  std::vector<std::string> got;
  for (const auto& f : UnknownKeys(t)) {
    EXPECT_EQ(f.kind, Finding::Kind::kWarning);
    got.push_back(f.key);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"MQTT.prot", "TSDB.Influx.adress", "nosuch"}));
}

// The file check also makes the Redis client's own checks of its keys, which
// need no server: a client certificate without its key, TLS keys with TLS off.
TEST(Check, TheFileCheckMakesTheRedisKeysChecks) {
  const auto dir = std::filesystem::temp_directory_path() / ("check-redis-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "config.toml").string();
  auto findings = [&](const std::string& redis) {
    std::ofstream(path) << "TYMModelID = \"m\"\n[Mongo]\nAddr = \"mongodb://127.0.0.1:1/\"\n"
                        << "[MQTT]\nHost = \"127.0.0.1\"\nPort = 1883\n[TSDB.Influx]\nAddr = \"http://127.0.0.1:1\"\n"
                        << "[Redis]\nAddrs = [\"127.0.0.1:1\"]\n"
                        << redis;
    auto all = CheckFile(path, [](const std::string&) { return std::optional<std::string>(); });
    std::vector<Finding> problems;
    for (auto& f : all)
      if (f.kind == Finding::Kind::kProblem) problems.push_back(f);
    return problems;
  };
  EXPECT_TRUE(findings("").empty()) << FormatFindings(findings(""));
  const struct {
    std::string redis, names;
  } cases[] = {
      {"TLS = true\nTLSCertFile = \"/nonexistent.pem\"\n", "TLSKeyFile"},
      {"TLSCAFile = \"/nonexistent.pem\"\n", "Redis.TLS"},
      {"Username = \"u\"\n", "Password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redis);
    const auto got = findings(c.redis);
    ASSERT_EQ(got.size(), 1u) << FormatFindings(got);
    EXPECT_EQ(got[0].key, "Redis");
    EXPECT_NE(got[0].text.find(c.names), std::string::npos) << got[0].text;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace app::app
