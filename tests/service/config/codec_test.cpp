#include "service/config/codec.h"

#include <gtest/gtest.h>

#include <map>

namespace service::config {
namespace {

// A record with one field of every kind the sections use.
struct Sample {
  std::string Text;
  bool Flag = false;
  int Int = 0;
  int64_t Int64 = 0;
  unsigned Uint = 0;
  uint64_t Uint64 = 0;
  uint16_t Uint16 = 0;
  std::vector<std::string> List;
  std::optional<unsigned> Opt;
  Log Inner;
};

template <class V, class S>
requires std::same_as<std::remove_const_t<S>, Sample>
void VisitFields(V& v, S& s) {
  v("Text", s.Text);
  v("Flag", s.Flag);
  v("Int", s.Int);
  v("Int64", s.Int64);
  v("Uint", s.Uint);
  v("Uint64", s.Uint64);
  v("Uint16", s.Uint16);
  v("List", s.List);
  v("Opt", s.Opt);
  v("Inner", s.Inner);
}

errors::Result<Sample> DecodeJSON(const std::string& json) {
  auto tree = ParseTree("json", json);
  if (!tree) return std::unexpected(tree.error());
  return DecodeTree<Sample>(*tree);
}

TEST(ParseTree, SameTreeFromEveryFormatWithKeysLowerCased) {
  const std::string toml = R"(
RunMode = "debug"
yjid = "m1"
[Log]
Level = 4
[LOG]
Format = "json"
[Redis]
Addrs = ["a:1", "b:2"]
)";
  const std::string yaml = R"(
RunMode: debug
yjid: "m1"
Log:
  Level: 4
LOG:
  Format: json
Redis:
  Addrs: ["a:1", "b:2"]
)";
  const std::string json = R"({"RunMode":"debug","yjid":"m1","Log":{"Level":4},"LOG":{"Format":"json"},
                              "Redis":{"Addrs":["a:1","b:2"]}})";
  for (const auto& [format, text] : std::vector<std::pair<std::string, std::string>>{
           {"toml", toml}, {"TOML", toml}, {"yaml", yaml}, {"yml", yaml}, {"json", json}}) {
    SCOPED_TRACE(format);
    auto tree = ParseTree(format, text);
    ASSERT_TRUE(tree) << tree.error().Text();
    EXPECT_EQ((*tree)["runmode"], "debug");
    EXPECT_EQ((*tree)["yjid"], "m1");
    // Two spellings of one table are merged.
    EXPECT_EQ((*tree)["log"]["format"], "json");
    EXPECT_TRUE((*tree)["log"].contains("level"));
    EXPECT_EQ((*tree)["redis"]["addrs"], Tree::array({"a:1", "b:2"}));
  }
}

TEST(ParseTree, YamlNullsAndQuotedTexts) {
  auto tree = ParseTree("yaml", "a: ~\nb: \"~\"\nc:\nd: 'null'\ne: 007\n");
  ASSERT_TRUE(tree) << tree.error().Text();
  EXPECT_TRUE((*tree)["a"].is_null());
  EXPECT_EQ((*tree)["b"], "~");
  EXPECT_TRUE((*tree)["c"].is_null());
  EXPECT_EQ((*tree)["d"], "null");
  // Plain scalars keep their text; the field they land in converts them.
  EXPECT_EQ((*tree)["e"], "007");
}

TEST(ParseTree, EmptyDocumentsAndErrors) {
  for (const char* format : {"toml", "yaml"}) {
    auto tree = ParseTree(format, "");
    ASSERT_TRUE(tree) << format;
    EXPECT_TRUE(tree->is_object() && tree->empty()) << format;
  }
  struct Case {
    std::string format, text, error_start;
  } cases[] = {
      {"json", "", "json: "},
      {"json", "[1,2]", "json: the document is not an object"},
      {"json", "{\"a\":", "json: "},
      {"toml", "a = ", "toml: "},
      {"toml", "[a]\nb=1\n[a]\nb=2\n", "toml: "},
      {"yaml", "a: [1, 2", "yaml: "},
      {"yaml", "- 1\n- 2\n", "yaml: the document is not a map of keys"},
      {"properties", "a=1", "unsupported config type \"properties\""},
      {"env", "a=1", "unsupported config type \"env\""},
      // Nesting without bound is refused, not followed down the stack.
      {"json", "{\"a\":" + std::string(1000, '[') + std::string(1000, ']') + "}", "json: exceeded max depth"},
      {"json", "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}", "json: exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto tree = ParseTree(c.format, c.text);
    ASSERT_FALSE(tree) << c.format << ": " << c.text;
    EXPECT_EQ(tree.error().Text().rfind(c.error_start, 0), 0u) << tree.error().Text();
  }
}

TEST(ParseTree, JsonNestedToTheLimitIsRead) {
  auto tree = ParseTree("json", "{\"a\":" + std::string(999, '[') + std::string(999, ']') + "}");
  ASSERT_TRUE(tree) << tree.error().Text();
  EXPECT_TRUE((*tree)["a"].is_array());
}

TEST(ParseTree, TomlDatesKeptAsText) {
  auto tree = ParseTree("toml", "d = 2024-03-01\n");
  ASSERT_TRUE(tree);
  EXPECT_EQ((*tree)["d"], "2024-03-01");
}

TEST(Decode, LooseConversionIntoEveryKind) {
  auto s = DecodeJSON(R"({
    "text": 42, "FLAG": "true", "Int": "-12", "Int64": 9007199254740993, "Uint": "0x10",
    "Uint64": "18446744073709551615", "Uint16": 65535.0, "List": "a:1,b:2", "Opt": "7",
    "inner": {"level": "5", "hooklevels": "info", "enablehook": 1, "rotationsize": "-3"}})");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Text, "42");
  EXPECT_TRUE(s->Flag);
  EXPECT_EQ(s->Int, -12);
  EXPECT_EQ(s->Int64, 9007199254740993);
  EXPECT_EQ(s->Uint, 16u);
  EXPECT_EQ(s->Uint64, 18446744073709551615ull);
  EXPECT_EQ(s->Uint16, 65535);
  EXPECT_EQ(s->List, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(s->Opt, 7u);
  EXPECT_EQ(s->Inner.Level, 5);
  EXPECT_EQ(s->Inner.HookLevels, (std::vector<std::string>{"info"}));
  EXPECT_TRUE(s->Inner.EnableHook);
  EXPECT_EQ(s->Inner.RotationSize, -3);
}

TEST(Decode, ScalarToTextAndListForms) {
  struct Case {
    std::string json;
    std::string text;
    std::vector<std::string> list;
  } cases[] = {
      {R"({"Text": true, "List": ["x", 1, 2.5, false]})", "true", {"x", "1", "2.5", "false"}},
      {R"({"Text": 2.5, "List": ""})", "2.5", {}},
      {R"({"Text": 3.0, "List": 8})", "3", {"8"}},
      {R"({"Text": "", "List": "one"})", "", {"one"}},
      {R"({"Text": "a,b", "List": "a,,b,"})", "a,b", {"a", "", "b", ""}},
  };
  for (const auto& c : cases) {
    auto s = DecodeJSON(c.json);
    ASSERT_TRUE(s) << c.json << ": " << s.error().Text();
    EXPECT_EQ(s->Text, c.text) << c.json;
    EXPECT_EQ(s->List, c.list) << c.json;
  }
}

TEST(Decode, BooleanTexts) {
  for (const char* t : {"true", "TRUE", "True", "t", "1"}) {
    auto s = DecodeJSON(std::string(R"({"Flag": ")") + t + "\"}");
    ASSERT_TRUE(s) << t;
    EXPECT_TRUE(s->Flag) << t;
  }
  for (const char* f : {"false", "F", "0", ""}) {
    auto s = DecodeJSON(std::string(R"({"Flag": true, "flag": ")") + f + "\"}");
    ASSERT_TRUE(s) << f;
    EXPECT_FALSE(s->Flag) << f;
  }
}

TEST(Decode, AbsentKeysKeepZeroValuesAndUnknownKeysAreIgnored) {
  auto s = DecodeJSON(R"({"Unknown": {"x": 1}, "Opt": null, "Inner": null})");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Text, "");
  EXPECT_FALSE(s->Flag);
  EXPECT_EQ(s->Int, 0);
  EXPECT_TRUE(s->List.empty());
  EXPECT_FALSE(s->Opt.has_value());
  EXPECT_EQ(s->Inner.Level, 0);
}

TEST(Decode, ConversionFailuresNameEveryField) {
  struct Case {
    std::string json;
    std::string fragment;
  } cases[] = {
      {R"({"Int": "abc"})", "cannot parse 'Int' as int: \"abc\" is not an integer"},
      {R"({"Int": 4.5})", "cannot parse 'Int' as int: 4.5 is not a whole number"},
      {R"({"Int": 3000000000})", "cannot parse 'Int' as int: 3000000000 is out of range"},
      {R"({"Uint": -1})", "cannot parse 'Uint' as uint: -1 is out of range"},
      {R"({"Uint64": "-5"})", "cannot parse 'Uint64' as uint64: \"-5\" is out of range"},
      {R"({"Uint64": "99999999999999999999"})", "is out of range"},
      {R"({"Uint16": 70000})", "cannot parse 'Uint16' as uint16: 70000 is out of range"},
      {R"({"Flag": "yes"})", "cannot parse 'Flag' as bool: \"yes\" is not a boolean"},
      {R"({"Text": {"a": 1}})", "'Text' expected a text, got table"},
      {R"({"Text": [1]})", "'Text' expected a text, got list"},
      {R"({"List": {"a": 1}})", "'List' expected a list, got table"},
      {R"({"List": [[1]]})", "'List[0]' expected a text, got list"},
      {R"({"Inner": "x"})", "'Inner' expected a table, got string \"x\""},
      {R"({"Inner": {"Level": "high"}})", "cannot parse 'Inner.Level' as int"},
      {R"({"Opt": "x"})", "cannot parse 'Opt' as uint"},
  };
  for (const auto& c : cases) {
    auto s = DecodeJSON(c.json);
    ASSERT_FALSE(s) << c.json;
    EXPECT_NE(s.error().Text().find(c.fragment), std::string::npos) << s.error().Text();
    EXPECT_EQ(s.error().Text().rfind("1 error(s) decoding:\n\n* ", 0), 0u) << s.error().Text();
  }
  auto both = DecodeJSON(R"({"Int": "x", "Inner": {"Level": "y"}})");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Text().rfind("2 error(s) decoding:", 0), 0u) << both.error().Text();
}

TEST(Decode, ValuesWithBytesThatAreNoUtf8AreShownInTheError) {
  // YAML passes such bytes through; the error shows them as U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"Text: [a\xff]\n", "'Text' expected a text, got list [\"a\xef\xbf\xbd\"]"},
      {"Inner: [\"\xc3\"]\n", "'Inner' expected a table, got list [\"\xef\xbf\xbd\"]"},
      {"List: [{k: \"x\xfe\"}]\n", "'List[0]' expected a text, got table {\"k\":\"x\xef\xbf\xbd\"}"},
  };
  for (const auto& [yaml, fragment] : cases) {
    auto tree = ParseTree("yaml", yaml);
    ASSERT_TRUE(tree) << tree.error().Text();
    auto st = DecodeTree<Sample>(*tree);
    ASSERT_FALSE(st) << yaml;
    EXPECT_NE(st.error().Text().find(fragment), std::string::npos) << st.error().Text();
  }
}

TEST(ApplyEnv, OverridesOnlyKeysTheTreeSets) {
  auto tree = ParseTree("toml", R"(
YJID = "file"
ProjectId = "p"
[log]
level = 4
[Redis]
Addrs = ["x:1"]
Password = "file-pw"
)");
  ASSERT_TRUE(tree);
  std::map<std::string, std::string> env = {
      {"LOG.LEVEL", "6"},     {"REDIS.ADDRS", "a:1,b:2"}, {"YJID", "from-env"},  {"TYMMODELID", "not-in-file"},
      {"REDIS.PASSWORD", ""}, {"log.level", "1"},         {"LOG", "not-a-leaf"},
  };
  std::vector<std::string> asked;
  ApplyEnv(*tree, [&](const std::string& name) -> std::optional<std::string> {
    asked.push_back(name);
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ((*tree)["yjid"], "from-env");
  EXPECT_EQ((*tree)["log"]["level"], "6");
  EXPECT_EQ((*tree)["redis"]["addrs"], "a:1,b:2");
  EXPECT_EQ((*tree)["redis"]["password"], "file-pw");  // empty variable: file value kept
  EXPECT_EQ((*tree)["projectid"], "p");
  EXPECT_FALSE(tree->contains("tymmodelid"));
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"LOG.LEVEL", "PROJECTID", "REDIS.ADDRS", "REDIS.PASSWORD", "YJID"}));

  Redis redis;
  std::vector<std::string> errors;
  Decoder dr((*tree)["redis"], "Redis", errors);
  VisitFields(dr, redis);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(redis.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
}

TEST(MaskAddress, HidesOnlyThePassword) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"mongodb://user:pw@host:27017/", "mongodb://user:******@host:27017/"},
      {"mongodb://user:p@ss/w:rd@h1,h2/db?replicaSet=rs", "mongodb://user:******@h1,h2/db?replicaSet=rs"},
      {"mongodb://127.0.0.1:27017/", "mongodb://127.0.0.1:27017/"},
      {"mongodb://user@host/", "mongodb://user@host/"},
      {"mongodb://user:@host/", "mongodb://user:@host/"},
      {"mongodb://h/?authMechanism=x&user=a@b", "mongodb://h/?authMechanism=x&user=a@b"},
      {"redis://:secret@127.0.0.1:6379/0", "redis://:******@127.0.0.1:6379/0"},
      {"amqp://guest:guest@127.0.0.1:5672/", "amqp://guest:******@127.0.0.1:5672/"},
      {"root:taosdata@/tcp(127.0.0.1:6030)/", "root:******@/tcp(127.0.0.1:6030)/"},
      {"127.0.0.1:6379", "127.0.0.1:6379"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskAddress(c.in), c.out) << c.in;
}

TEST(Encode, FieldsInOrderSecretsMaskedOptionalsNull) {
  TSDB t;
  t.DBType = "INFLUX2";
  t.Influx.Password = "influx-pw";
  t.Influx.HttpAddr = "http://admin:hp@127.0.0.1:8086";
  t.Influx2.Token = "tok";
  t.Influx2.Timeout = 5;
  t.Taos.Addr = "root:taosdata@/tcp(127.0.0.1:6030)/";
  OrderedTree j = EncodeRecord(t);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"DBType", "DBName", "Timeout", "Influx", "Influx2", "Taos"}));
  keys.clear();
  for (auto it = j["Influx2"].begin(); it != j["Influx2"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Addr", "Token", "Org", "Bucket", "Username", "Password", "Timeout",
                                            "UseGZip", "LogLevel", "MaxRetries", "MaxIdleConns", "MaxIdleConnsPerHost",
                                            "IdleConnTimeout", "DialTimeout", "TLSHandshakeTimeout"}));
  EXPECT_EQ(j["Influx"]["Password"], "******");
  EXPECT_EQ(j["Influx"]["HttpAddr"], "http://admin:******@127.0.0.1:8086");
  EXPECT_TRUE(j["Influx"]["Timeout"].is_null());
  EXPECT_EQ(j["Influx2"]["Token"], "******");
  EXPECT_EQ(j["Influx2"]["Password"], "");  // nothing set, nothing to hide
  EXPECT_EQ(j["Influx2"]["Timeout"], 5);
  EXPECT_TRUE(j["Influx2"]["UseGZip"].is_null());
  EXPECT_EQ(j["Taos"]["Addr"], "root:******@/tcp(127.0.0.1:6030)/");
  EXPECT_EQ(j.dump().find("influx-pw"), std::string::npos);
  EXPECT_EQ(j.dump().find("taosdata"), std::string::npos);
}

TEST(Encode, DecodeOfPrintedFormGivesTheRecordBack) {
  // Apart from masked secrets, the printed form is a valid configuration.
  Log l;
  l.Level = 5;
  l.Format = "json";
  l.RotationSize = 1LL << 40;
  l.RotationCount = 3;
  l.HookLevels = {"info", "error"};
  Log back;
  std::vector<std::string> errors;
  auto tree = ParseTree("json", EncodeRecord(l).dump());
  ASSERT_TRUE(tree);
  Decoder d(*tree, "Log", errors);
  VisitFields(d, back);
  ASSERT_TRUE(errors.empty());
  EXPECT_EQ(back.Level, 5);
  EXPECT_EQ(back.Format, "json");
  EXPECT_EQ(back.RotationSize, 1LL << 40);
  EXPECT_EQ(back.RotationCount, 3u);
  EXPECT_EQ(back.HookLevels, l.HookLevels);
}

}  // namespace
}  // namespace service::config
