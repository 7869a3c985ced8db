#include "app/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace app::config {
namespace {

namespace fs = std::filesystem;

const char* kToml = R"(
RunMode = "from-toml"
[Log]
Level = 5
)";
const char* kYaml = "RunMode: from-yaml\nlog:\n  level: 3\n";
const char* kJson = R"({"RUNMODE": "from-json", "log": {"LEVEL": 2}})";

// Runs each test in a fresh temporary working directory.
class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    char tmpl[] = "/tmp/status-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  static service::config::Getenv NoEnv() {
    return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  }

  fs::path old_, dir_;
};

TEST_F(ConfigDir, FindsTheFileAndParsesItInThePathsFormat) {
  struct Case {
    std::map<std::string, std::string> files;
    std::vector<std::string> paths;
    std::string run_mode;  // empty: the load must fail with the file error
    std::string error_fragment = "";
  } cases[] = {
      {{{"configs/config.toml", kToml}}, {"./configs/config.toml"}, "from-toml"},
      {{{"configs/config.toml", kToml}}, {"configs/config.toml"}, "from-toml"},
      {{{"configs/config.toml", kToml}}, {dir_.string() + "/configs/config.toml"}, "from-toml"},
      // No "/": the file is looked up in the working directory.
      {{{"config.toml", kToml}}, {"config.toml"}, "from-toml"},
      {{{"config.yaml", kYaml}}, {"config.yaml"}, "from-yaml"},
      {{{"config.toml", kToml}}, {"./config.toml"}, "from-toml"},
      {{{"configs/config.toml", kToml}}, {"config.toml"}, "", "not found; tried "},
      // A backslash is an ordinary character.
      {{{"configs/config.toml", kToml}}, {"configs\\config.toml"}, "", "not found"},
      // json is tried before toml, and the file is parsed as the path says.
      {{{"configs/config.toml", kToml}, {"configs/config.json", kJson}},
       {"./configs/config.toml"},
       "",
       "While parsing config ./configs/config.json: toml: "},
      {{{"configs/config.json", kJson}}, {"./configs/config.json"}, "from-json"},
      {{{"y/app.yaml", kYaml}}, {"./y/app.yaml"}, "from-yaml"},
      {{{"y/app.yaml", kYaml}}, {"./y/app.yml"}, "from-yaml"},
      // toml is tried before yaml: the TOML text is read as YAML and refused.
      {{{"d/app.toml", kToml}, {"d/app.yaml", kYaml}}, {"./d/app.yaml"}, "", "yaml: "},
      // A file part that is only ".toml" keeps the base name "config".
      {{{"configs/config.toml", kToml}}, {"./configs/.toml"}, "from-toml"},
      // The base name alone is tried last.
      {{{"d/app", kToml}}, {"./d/app.toml"}, "from-toml"},
      {{{"d/app.ini", kToml}}, {"./d/app.toml"}, "from-toml"},
      // Directories are skipped, also when they carry a tried name.
      {{{"d/app.json/x", "x"}, {"d/app.toml", kToml}}, {"./d/app.toml"}, "from-toml"},
      // Several paths: the directories are searched in order.
      {{{"b/x.toml", kToml}}, {"./a/x.toml", "./b/x.toml"}, "from-toml"},
      {{{"a/x.json", kJson}, {"b/x.json", kToml}}, {"./a/x.json", "./b/x.json"}, "from-json"},
      // The last path decides base name and format.
      {{{"b/y.yaml", kYaml}}, {"./a/x.toml", "./b/y.yaml"}, "from-yaml"},
      {{}, {}, "", "unsupported config type \"env\""},
      {{{"configs/config.toml", kToml}}, {"./missing/config.toml"}, "", "not found; tried "},
      // Refused before any search.
      {{{"configs/config", kToml}}, {"./configs/config"}, "", "has no extension"},
      {{{"configs/config.toml", kToml}}, {"./configs/"}, "", "has no extension"},
      {{{"configs/config.ini", "a=1"}}, {"./configs/config.ini"}, "", "unsupported config type \"ini\""},
      {{{"configs/config.toml", kToml}}, {"./configs/config."}, "", "unsupported config type \"env\""},
      {{{"configs/config.json", "{\"a\": "}}, {"./configs/config.json"}, "", "json: "},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& p : c.paths) label += p + " ";
    SCOPED_TRACE(label);
    fs::current_path(old_);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    for (const auto& [name, text] : c.files) Write(name, text);

    auto loaded = Load(c.paths, NoEnv());
    if (!c.run_mode.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().Text();
      EXPECT_EQ(loaded->RunMode, c.run_mode);
    } else {
      ASSERT_FALSE(loaded) << "loaded RunMode " << loaded->RunMode;
      const std::string& text = loaded.error().Text();
      EXPECT_EQ(text.rfind("Fatal error config file:  ", 0), 0u) << text;
      EXPECT_NE(text.find(c.error_fragment), std::string::npos) << text;
    }
  }
}

TEST_F(ConfigDir, NotFoundNamesEveryPathTried) {
  Write("other/unrelated.toml", kToml);
  auto loaded = Load({"app.toml", "./other/app.toml"}, NoEnv());
  ASSERT_FALSE(loaded);
  const std::string& text = loaded.error().Text();
  // The working directory first (a bare name), then ./other, each with every
  // extension in order and the base name alone last.
  std::string want = "Fatal error config file:  config file \"app\" not found; tried ";
  std::string sep;
  for (const fs::path& dir : {dir_, dir_ / "other"}) {
    for (const char* ext : {".json", ".toml", ".yaml", ".yml", ".properties", ".props", ".prop", ".hcl", ".tfvars",
                            ".dotenv", ".env", ".ini", ""}) {
      want += sep + (dir / ("app" + std::string(ext))).string();
      sep = ", ";
    }
  }
  EXPECT_EQ(text, want);
}

TEST_F(ConfigDir, KeysInAnyCaseAndLooseValuesInEveryFormat) {
  Write("c/a.toml", R"(
runmode = "debug"
PRINTCONFIG = "true"
yjid = 12345
[log]
LEVEL = "6"
hooklevels = "info,error"
[Redis]
addrs = "a:1,b:2"
[Mongo]
PoolSize = "100"
HeartbeatInterval = 10.0
bulkbatchsize = "25"
[tsdb.influx]
timeout = "30"
[Api]
timeout = "15"
)");
  Write("c/a.yaml", R"(
runmode: debug
PRINTCONFIG: "true"
yjid: 12345
log: {LEVEL: "6", hooklevels: "info,error"}
Redis: {addrs: "a:1,b:2"}
Mongo: {PoolSize: 100, HeartbeatInterval: 10, bulkbatchsize: "25"}
tsdb: {influx: {timeout: 30}}
Api: {timeout: 15}
)");
  Write("c/a.json", R"({"runmode": "debug", "PRINTCONFIG": "true", "yjid": 12345,
    "log": {"LEVEL": "6", "hooklevels": "info,error"}, "Redis": {"addrs": "a:1,b:2"},
    "Mongo": {"PoolSize": 100, "HeartbeatInterval": 10, "bulkbatchsize": "25"}, "tsdb": {"influx": {"timeout": 30}},
    "Api": {"timeout": "15"}})");
  for (const char* path : {"./c/a.json", "./c/a.toml", "./c/a.yaml"}) {
    SCOPED_TRACE(path);
    // Keep only the one file so the search lands on it.
    auto loaded = Load({path}, NoEnv());
    ASSERT_TRUE(loaded) << loaded.error().Text();
    const Config& c = *loaded;
    EXPECT_EQ(c.RunMode, "debug");
    EXPECT_TRUE(c.IsDebugMode());
    EXPECT_TRUE(c.PrintConfig);
    EXPECT_EQ(c.YJID, "12345");
    EXPECT_EQ(c.Log.Level, 6);
    EXPECT_EQ(c.Log.HookLevels, (std::vector<std::string>{"info", "error"}));
    EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
    EXPECT_EQ(c.Mongo.PoolSize, 100u);
    EXPECT_EQ(c.Mongo.HeartbeatInterval, 10);
    EXPECT_EQ(c.Mongo.BulkBatchSize, 25u);
    EXPECT_EQ(c.Mongo.SocketTimeout, 0);  // not set: the client's default applies
    EXPECT_EQ(c.TSDB.Influx.Timeout, 30);
    EXPECT_FALSE(c.TSDB.Influx2.Timeout.has_value());
    EXPECT_EQ(c.API.Timeout, 15);
    EXPECT_EQ(c.API.Schema, "");  // no loader defaults
    fs::remove(dir_ / std::string(path).substr(2));
  }
}

TEST_F(ConfigDir, DecodeFailureUsesTheDecodeText) {
  Write("c/config.toml", "[Log]\nLevel = \"loud\"\n[Mongo]\nHeartbeatInterval = 70000\n");
  auto loaded = Load({"./c/config.toml"}, NoEnv());
  ASSERT_FALSE(loaded);
  const std::string& text = loaded.error().Text();
  EXPECT_EQ(text.rfind("unable to decode into struct:  2 error(s) decoding:", 0), 0u) << text;
  EXPECT_NE(text.find("'Log.Level'"), std::string::npos) << text;
  EXPECT_NE(text.find("'Mongo.HeartbeatInterval'"), std::string::npos) << text;
}

TEST_F(ConfigDir, EnvironmentOverridesKeysTheFileSets) {
  Write("c/config.toml", "YJID = \"file\"\n[Log]\nLevel = 4\n[Redis]\nAddrs = [\"x:1\"]\n[Online]\nDeadline = false\n");
  ::setenv("LOG.LEVEL", "6", 1);
  ::setenv("ONLINE.DEADLINE", "true", 1);
  ::setenv("REDIS.ADDRS", "a:1,b:2", 1);
  ::setenv("YJID", "", 1);
  ::setenv("TYMMODELID", "not-in-file", 1);
  auto loaded = Load({"./c/config.toml"});
  for (const char* v : {"LOG.LEVEL", "REDIS.ADDRS", "YJID", "TYMMODELID", "ONLINE.DEADLINE"}) ::unsetenv(v);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->Log.Level, 6);
  EXPECT_TRUE(loaded->Online.Deadline);
  EXPECT_EQ(loaded->Redis.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(loaded->YJID, "file");
  EXPECT_EQ(loaded->TYMModelID, "");
}

TEST_F(ConfigDir, EnvironmentValueThatDoesNotConvertFailsTheDecode) {
  Write("c/config.toml", "[Log]\nLevel = 4\n");
  ::setenv("LOG.LEVEL", "verbose", 1);
  auto loaded = Load({"./c/config.toml"});
  ::unsetenv("LOG.LEVEL");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Text().rfind("unable to decode into struct:  ", 0), 0u) << loaded.error().Text();
}

TEST(SampleConfiguration, ShippedFileLoadsCompletely) {
  auto loaded = Load({std::string(STATUS_SOURCE_DIR) + "/configs/config.toml"},
                     [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  ASSERT_TRUE(loaded) << loaded.error().Text();
  const Config& c = *loaded;
  EXPECT_EQ(c.Mongo.Addr, "mongodb://127.0.0.1:27017/");
  EXPECT_EQ(c.Mongo.BulkBatchSize, 40u);
  EXPECT_EQ(c.Mongo.MaxIDsPerUpdate, 2500u);
  EXPECT_EQ(c.Mongo.SocketTimeout, 60);
  EXPECT_EQ(c.Mongo.ServerSelectionTimeout, 10);
  EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"127.0.0.1:6379"}));
  EXPECT_EQ(c.MQTT.Host, "127.0.0.1");
  EXPECT_EQ(c.MQTT.Port, 1883);
  EXPECT_EQ(c.MQ.MQType, "mqtt");
  EXPECT_EQ(c.TSDB.DBType, "INFLUX");
  EXPECT_FALSE(c.TYMModelID.empty());
  EXPECT_FALSE(c.YJID.empty());
  EXPECT_FALSE(c.ProjectId.empty());
  EXPECT_EQ(c.GZIP.ExcludedExtentions.size(), 4u);
  // Metrics and several instances are opt-in: off in the sample.
  EXPECT_EQ(c.Metrics.Addr, "");
  EXPECT_EQ(c.Cluster.Group, "");
  EXPECT_FALSE(c.Online.Deadline);
  EXPECT_EQ(c.Engine.MemoryMiB, 512u);
  EXPECT_EQ(c.Engine.RefreshSeconds, 300u);
}

// ---- printing ----

Config SecretConfig() {
  Config c;
  c.RunMode = "debug";
  c.PrintConfig = true;
  c.Mongo.Addr = "mongodb://admin:mongo-secret@127.0.0.1:27017/";
  c.Redis.Addrs = {"127.0.0.1:6379"};
  c.Redis.Password = "redis-secret";
  c.MQTT.Password = "mqtt-secret";
  c.RabbitMQ.Password = "rabbit-secret";
  c.JWTAuth.SigningKey = "jwt-secret";
  c.TSDB.Influx.Password = "influx-secret";
  c.TSDB.Influx2.Password = "influx2-secret";
  c.TSDB.Influx2.Token = "influx2-token";
  c.TSDB.Influx.Timeout = 30;
  c.API.Host = "127.0.0.1:9000";
  c.TYMModelID = "m";
  return c;
}

TEST(PrintWithJSON, KeysInDeclaredOrderOneSpaceIndentSecretsMasked) {
  auto text = MarshalConfig(SecretConfig());
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(text->rfind("{\n \"RunMode\": \"debug\",\n \"PrintConfig\": true,\n", 0), 0u) << *text;
  EXPECT_NE(text->find("\n  \"Level\": 0,"), std::string::npos);  // two levels, two spaces
  auto j = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"RunMode", "PrintConfig", "Swagger",    "FileServer", "SVG",      "Log",
                                            "Mongo",   "TSDB",        "Redis",      "HTTP",       "Root",     "CORS",
                                            "GZIP",    "RateLimiter", "MQ",         "MQTT",       "RabbitMQ", "JWTAuth",
                                            "API",     "YJID",        "TYMModelID", "ProjectId",  "Metrics",  "Cluster",
                                            "Online",  "Engine"}));
  keys.clear();
  for (auto it = j["GZIP"].begin(); it != j["GZIP"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Enable", "ExcludedExtentions", "ExcludedPaths"}));
  for (const char* secret : {"mongo-secret", "redis-secret", "mqtt-secret", "rabbit-secret", "jwt-secret",
                             "influx-secret", "influx2-secret", "influx2-token"})
    EXPECT_EQ(text->find(secret), std::string::npos) << secret;
  EXPECT_EQ(j["Mongo"]["Addr"], "mongodb://admin:******@127.0.0.1:27017/");
  EXPECT_EQ(j["Redis"]["Password"], "******");
  EXPECT_EQ(j["JWTAuth"]["SigningKey"], "******");
  EXPECT_EQ(j["TSDB"]["Influx2"]["Token"], "******");
  EXPECT_EQ(j["TSDB"]["Influx"]["Timeout"], 30);
  EXPECT_TRUE(j["TSDB"]["Influx2"]["MaxRetries"].is_null());
  EXPECT_EQ(j["Redis"]["Addrs"], nlohmann::ordered_json::array({"127.0.0.1:6379"}));
  EXPECT_EQ(j["CORS"]["AllowOrigins"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["API"]["Host"], "127.0.0.1:9000");
}

TEST(PrintWithJSON, WritesOnlyWhenAsked) {
  C = SecretConfig();
  ::testing::internal::CaptureStdout();
  PrintWithJSON();
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, *MarshalConfig(C) + "\n");

  C.PrintConfig = false;
  ::testing::internal::CaptureStdout();
  PrintWithJSON();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  C = Config{};
}

// ---- MustLoad in a child process: it ends the process on failure ----

class MustLoadDeath : public ConfigDir {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ConfigDir::SetUp();
  }
};

constexpr const char* kStamp = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST_F(MustLoadDeath, MissingFileEndsWithStatusOne) {
  EXPECT_EXIT(MustLoad("./nowhere/config.toml"), ::testing::ExitedWithCode(1),
              std::string(kStamp) +
                  "Fatal error config file:  config file \"config\" not found; tried /.*/nowhere/config\\.json, ");
}

TEST_F(MustLoadDeath, UndecodableValueEndsWithStatusOne) {
  Write("c/config.toml", "[Log]\nLevel = \"loud\"\n");
  EXPECT_EXIT(MustLoad("./c/config.toml"), ::testing::ExitedWithCode(1),
              std::string(kStamp) + "unable to decode into struct:  1 error\\(s\\) decoding:");
}

TEST_F(MustLoadDeath, NoExtensionIsRefused) {
  Write("c/config", kToml);
  EXPECT_EXIT(MustLoad("./c/config"), ::testing::ExitedWithCode(1),
              std::string(kStamp) + "Fatal error config file:  config file \"./c/config\" has no extension");
}

TEST_F(MustLoadDeath, LoadsOnceAndLaterCallsReturnAtOnce) {
  Write("a/config.toml", "RunMode = \"first\"\n");
  EXPECT_EXIT(
      {
        MustLoad("./a/config.toml");
        MustLoad("./missing/config.toml");  // would end the process if it ran
        std::exit(C.RunMode == "first" ? 7 : 8);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace app::config
