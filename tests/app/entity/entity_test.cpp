/*
 * Checks the JSON encoding, decoding, error texts and printed forms of the message, project and
 * setting records, along with the status word and topic helpers. Records are built in code or
 * decoded from literal text, then compared with exact strings, so a change in key order, escaping
 * or null handling fails a test. Table-driven cases stream their input into the failure message to
 * show which row broke. Each test builds its own records and shares no state with the others, so
 * their order does not matter.
 */
#include "app/entity/entity.h"

#include <gtest/gtest.h>

#include <cmath>

#include "service/util/formatx/formatx.h"
#include "service/util/json/fields.h"

namespace {

using namespace app::entity;
using service::util::formatx::Sprintf;

// value_or turns a failed encoding into an empty string after the non-fatal check, so the caller's
// own comparison still runs and fails too, instead of value() throwing.
std::string Marshal(const DataMessage& m) {
  auto r = json::Marshal(m);
  EXPECT_TRUE(r.has_value());
  return r.value_or("");
}

// No key may be dropped for being unset: texts come out as "", the time as 0 and the unset maps as
// null.
TEST(DataMessage, OfflineMessageEncodesEveryKeyInFieldOrder) {
  DataMessage m;
  m.ModelID = "YJ01";
  m.NodeID = "a1";
  m.Uid = "a1";
  m.Fields = {{kKeyOfflineFlag, 1}, {kKeyQTStatus, 2}};
  EXPECT_EQ(Marshal(m),
            R"({"modelId":"YJ01","nodeId":"a1","fields":{"OFFLINEFLAG":1,"QTSTATUS":2},"uid":"a1","time":0,)"
            R"("inputMap":null,"custom":null,"mapping":null,"source":"","onlineType":"","fieldTypes":null})");
}

TEST(DataMessage, FilledMembersEncode) {
  DataMessage m;
  m.ModelID = "m<1>";
  // Inserted with yesterday first, yet today is expected first: keys inside the map are written in
  // sorted order, unlike the record's own members. A whole double loses its fraction, so 600.0 is
  // written as 600 while 12.5 stays.
  m.Fields = {{kKeyYesterdayYun, 600.0}, {kKeyTodayYun, 12.5}};
  m.Time = -3;
  // An empty object must be written as {}, which keeps it distinct from the null of an unset map.
  m.InputMap = json::Value::object();
  m.Custom = {{"运行", "&"}};
  m.Mapping.emplace();
  (*m.Mapping)["t2"] = MappingSetting{"m", "n", "tag"};
  m.FieldTypes.emplace();
  (*m.FieldTypes)["b"] = "float";
  (*m.FieldTypes)["a"] = "int";
  EXPECT_EQ(Marshal(m),
            R"({"modelId":"m\u003c1\u003e","nodeId":"","fields":{"todayYun":12.5,"yesterdayYun":600},"uid":"",)"
            R"("time":-3,"inputMap":{},"custom":{"运行":"\u0026"},"mapping":{"t2":{"modelId":"m","nodeId":"n",)"
            R"("tagID":"tag"}},"source":"","onlineType":"","fieldTypes":{"a":"int","b":"float"}})");
  // Reading the text back has to undo the escapes and restore the negative time, the empty input
  // map and both optional maps, or the equality below fails.
  auto back_read = json::Unmarshal<DataMessage>(Marshal(m));
  ASSERT_TRUE(back_read.has_value());
  DataMessage back = std::move(*back_read);
  EXPECT_EQ(back, m);
}

TEST(DataMessage, NodePayloadIsPlainUtf8) {
  json::Value item = {{kKeyStatus, kStatusRunning}};
  EXPECT_EQ(json::Marshal(item).value(), "{\"status\":\"\xE8\xBF\x90\xE8\xA1\x8C\"}");
}

// Numbers inside the fields object become floating point even when the text holds an integer, so
// 8192 is stored as 8192.0 and later readers have one numeric kind to handle.
TEST(DataMessage, IntegerStatusWordReadsAsDouble) {
  auto m_read = json::Unmarshal<DataMessage>(R"({"modelId":"m","nodeId":"x","fields":{"DCSTATUS":8192,"IA":3}})");
  ASSERT_TRUE(m_read.has_value());
  DataMessage m = std::move(*m_read);
  EXPECT_TRUE(m.Fields["DCSTATUS"].is_number_float());
  EXPECT_EQ(NumberField(m, kKeyDCStatus), 8192.0);
  EXPECT_TRUE(m.Fields["IA"].is_number_float());
  EXPECT_EQ(m.ModelID, "m");
}

// The text "8192" is not parsed and true does not count as 1. A null, a missing key and a missing
// fields object also give no value; returning 0 instead would be read by StatusFromDCStatus as
// stopped.
TEST(DataMessage, NumberFieldOnlyForNumbers) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {R"({"fields":{"DCSTATUS":"8192"}})", std::nullopt},
      {R"({"fields":{"DCSTATUS":true}})", std::nullopt},
      {R"({"fields":{"DCSTATUS":null}})", std::nullopt},
      {R"({"fields":{"dcstatus":8192}})", std::nullopt},  // keys inside fields are exact
      {R"({"fields":{}})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"fields":{"DCSTATUS":1e300}})", 1e300},
      {R"({"fields":{"DCSTATUS":-1}})", -1.0},
  };
  for (const auto& c : cases) {
    auto m_read = json::Unmarshal<DataMessage>(c.text);
    // Every row must decode, wrong kinds included: it is NumberField, not the decoder, that turns
    // them down.
    ASSERT_TRUE(m_read.has_value()) << c.text;
    DataMessage m = std::move(*m_read);
    EXPECT_EQ(NumberField(m, kKeyDCStatus), c.want) << c.text;
  }
}

// Syntax errors quote the offending character, kind errors name the record and key. NaN belongs to
// the first group, since it is not a JSON token. A wrong kind at the top level has no key to name,
// so only the type appears.
TEST(DataMessage, ErrorTextsNameTheFaultAndPlace) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"hello", "invalid character 'h' looking for beginning of value"},
      {"", "unexpected end of JSON input"},
      {R"({"fields":"x"})",
       "json: cannot unmarshal string into Go struct field DataMessage.fields of type map[string]interface {}"},
      {R"({"time":1.5})", "json: cannot unmarshal number 1.5 into Go struct field DataMessage.time of type int64"},
      {R"({"mapping":{"k":1}})",
       "json: cannot unmarshal number into Go struct field DataMessage.mapping of type entity.MappingSetting"},
      {"[1]", "json: cannot unmarshal array into Go value of type entity.DataMessage"},
      {R"({"fields":{"DCSTATUS":NaN}})", "invalid character 'N' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto s = json::Unmarshal<DataMessage>(c.text);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().Text(), c.want);
  }
}

// Filling an existing message member by member (the field list's own
// decoder) keeps what the text does not name, merges maps and clears
// optional ones given as null.
TEST(DataMessage, FillingAnExistingMessageKeepsWhatTheTextDoesNotName) {
  DataMessage base;
  base.ModelID = "keep";
  base.NodeID = "old";
  base.Fields = {{"a", 1.0}, {"b", 2.0}};
  base.Mapping.emplace();
  (*base.Mapping)["x"] = MappingSetting{"1", "2", "3"};
  const std::string text = R"({"nodeId":"new","fields":{"b":3,"c":4},"mapping":null,"uid":null})";
  DataMessage fast = base;
  auto v = json::ParseExact(text);
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(json::DecodeFields(*v, fast, "entity.DataMessage").has_value());
  EXPECT_EQ(fast.ModelID, "keep");
  EXPECT_EQ(fast.NodeID, "new");
  // The object is merged key by key: a stays 1.0, b goes from 2.0 to 3.0 and c arrives as 4.0.
  EXPECT_EQ(fast.Fields, (json::Value{{"a", 1.0}, {"b", 3.0}, {"c", 4.0}}));
  EXPECT_FALSE(fast.Mapping.has_value());
}

// The value is truncated toward zero and bit 13, worth 8192, decides. 8191.9 becomes 8191 and is
// stopped; 24576 is 16384 + 8192 and is running; -1 has all bits set and is running. NaN,
// infinities and values outside the 64-bit range must give stopped without being converted,
// because C++ leaves that conversion undefined.
TEST(Status, StatusWordBit13) {
  struct Case {
    double value;
    std::string_view want;
  } cases[] = {
      {8192, kStatusRunning},
      {8191.9, kStatusStopped},
      {16384, kStatusStopped},
      {24576, kStatusRunning},
      {-1, kStatusRunning},
      {-8192.5, kStatusRunning},  // truncated to -8192 = ...1110 0000 0000 0000
      {0, kStatusStopped},
      {1e300, kStatusStopped},
      {-1e300, kStatusStopped},
      {9223372036854775808.0, kStatusStopped},   // 2^63: out of range
      {-9223372036854775808.0, kStatusStopped},  // -2^63: in range, bit 13 clear
      {std::nan(""), kStatusStopped},
      {INFINITY, kStatusStopped},
      {-INFINITY, kStatusStopped},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusFromDCStatus(c.value), c.want) << c.value;
  EXPECT_EQ(kStatusCommLost, "通讯中断");
}

TEST(Status, Topics) {
  EXPECT_EQ(DataSubscription(), (std::vector<std::string>{"data", "#"}));
  EXPECT_EQ(DataTopic("p1", "a1"), (std::vector<std::string>{"data", "p1", "a1"}));
  // A slash inside the node id does not split it; the id stays one element of the topic.
  EXPECT_EQ(NodeTopic("p1", "a1/extra"), (std::vector<std::string>{"node", "p1", "a1/extra"}));
}

TEST(Printing, DefaultFormListsFieldsInOrder) {
  DataMessage m;
  m.ModelID = "m1";
  m.NodeID = "a1";
  m.Fields = {{"DCSTATUS", 8192.0}};
  EXPECT_EQ(Sprintf("%+v", m),
            "{ModelID:m1 NodeID:a1 Fields:map[DCSTATUS:8192] Uid: Time:0 InputMap:map[] Custom:map[] "
            "Mapping:map[] Source: OnlineType: FieldTypes:map[]}");
  // Without names, empty texts leave only their separators: the two spaces before 0 surround the
  // empty Uid, and the three before the last map surround Source and OnlineType.
  EXPECT_EQ(Sprintf("%v", m), "{m1 a1 map[DCSTATUS:8192]  0 map[] map[] map[]   map[]}");
  m.Mapping.emplace();
  (*m.Mapping)["k"] = MappingSetting{"a", "b", "c"};
  EXPECT_NE(Sprintf("%+v", m).find("Mapping:map[k:{ModelID:a NodeID:b TagID:c}]"), std::string::npos);

  BatchUpdateCache b{"p1", "a1", {{"status", kStatusRunning}}};
  EXPECT_EQ(Sprintf("%+v", b), "{ProjectID:p1 NodeID:a1 Item:map[status:运行]}");
  EXPECT_EQ(Sprintf("%v", 8192.0), "8192");  // the intake's debug line prints the value this way

  Project p = ProjectWithID(kDefaultProjectID);
  EXPECT_EQ(Sprintf("%+v", p),
            "{ID:default UserID: Name: Industry: Grant:<nil> Remarks: CreateTime:0001-01-01 00:00:00 +0000 UTC "
            "Default:false Status:false}");
  p.Grant = Grant{30, "2024-01-01", 5, 7};
  // A grant that is set prints its members in place, where an absent one prints <nil>.
  EXPECT_NE(Sprintf("%+v", p).find("Grant:{Duration:30 StartTime:2024-01-01 UserCount:5 Point:7}"), std::string::npos);
}

TEST(Project, JSONForms) {
  Project d = ProjectWithID(kDefaultProjectID);
  EXPECT_EQ(json::Marshal(d).value(), R"({"id":"default","user":"","name":"","industry":"","grant":null,"remarks":"",)"
                                      R"("createTime":"0001-01-01T00:00:00Z","default":false,"status":false})");

  // The unknown key "extra" has to be ignored, not rejected.
  auto p_read =
      json::Unmarshal<Project>(R"({"id":"p1","user":"u","name":"矿山","industry":"mining",)"
                               R"("grant":{"duration":365,"startTime":"2024-01-01","userCount":10,"point":500},)"
                               R"("remarks":"","createTime":"2024-01-02T03:04:05.123Z","default":true,"status":true,)"
                               R"("extra":1})");
  ASSERT_TRUE(p_read.has_value());
  Project p = std::move(*p_read);
  EXPECT_EQ(p.ID, "p1");
  EXPECT_EQ(p.Name, "矿山");
  ASSERT_TRUE(p.Grant.has_value());
  EXPECT_EQ(p.Grant->Duration, 365u);
  EXPECT_EQ(p.Grant->Point, 500u);
  // The milliseconds must survive parsing; a time kept in whole seconds would lose the .123.
  EXPECT_EQ(p.CreateTime.UTC().FormatRFC3339Nano(), "2024-01-02T03:04:05.123Z");
  EXPECT_TRUE(p.Default);
  EXPECT_TRUE(p.Status);
  auto back_read = json::Unmarshal<Project>(json::Marshal(p).value());
  ASSERT_TRUE(back_read.has_value());
  Project back = std::move(*back_read);
  EXPECT_EQ(back, p);

  // A fault inside the grant is reported against the inner record, as Grant.duration, while a
  // grant of the wrong kind is reported as Project.grant. A bad time gives the time parser's own
  // text, without the "json:" prefix.
  struct Bad {
    const char* text;
    const char* want;
  } bad[] = {
      {R"({"grant":{"duration":-1}})",
       "json: cannot unmarshal number -1 into Go struct field Grant.duration of type uint64"},
      {R"({"grant":"x"})", "json: cannot unmarshal string into Go struct field Project.grant of type entity.Grant"},
      {R"({"default":"true"})", "json: cannot unmarshal string into Go struct field Project.default of type bool"},
      {R"({"createTime":"yesterday"})",
       R"(parsing time "yesterday" as "%Y-%m-%dT%H:%M:%S%z": cannot parse "yesterday" as "%Y")"},
  };
  for (const auto& b : bad) {
    auto s = json::Unmarshal<Project>(b.text);
    ASSERT_FALSE(s.has_value()) << b.text;
    EXPECT_EQ(s.error().Text(), b.want);
  }
}

}  // namespace

namespace {

using app::entity::Setting;

TEST(Setting, DecodesNamedKeysOnlyAndKeepsTheProjectObject) {
  auto s_read = json::Unmarshal<Setting>(R"({"ID":"cfg","name":"系统","project":{"flag":1},"other":[1,2]})");
  ASSERT_TRUE(s_read.has_value());
  Setting s = std::move(*s_read);
  EXPECT_EQ(s.ID, "cfg") << "keys match without regard to case";
  EXPECT_EQ(s.Name, "系统");
  EXPECT_EQ(s.Project, json::Value({{"flag", 1.0}}));
  // The flag was read as 1.0 but is written as 1 again, and "other" does not come back because
  // nothing kept it.
  EXPECT_EQ(json::Marshal(s).value(), R"({"id":"cfg","name":"系统","project":{"flag":1}})");

  auto empty_read = json::Unmarshal<Setting>("{}");
  ASSERT_TRUE(empty_read.has_value());
  Setting empty = std::move(*empty_read);
  // An empty object is valid input and yields the default record, whose unset project is written
  // as null.
  EXPECT_EQ(empty, Setting{});
  EXPECT_EQ(json::Marshal(empty).value(), R"({"id":"","name":"","project":null})");
}

// The project accepts only an object and the name only a text. Nothing is converted, so 5 does not
// become "5".
TEST(Setting, WrongKindsFailTheDecode) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"({"project":"on"})",
       "json: cannot unmarshal string into Go struct field Setting.project of type map[string]interface {}"},
      {R"({"project":[1]})",
       "json: cannot unmarshal array into Go struct field Setting.project of type map[string]interface {}"},
      {R"({"name":5})", "json: cannot unmarshal number into Go struct field Setting.name of type string"},
      {R"([])", "json: cannot unmarshal array into Go value of type entity.Setting"},
  };
  for (const auto& c : cases) {
    auto st = json::Unmarshal<Setting>(c.text);
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_EQ(st.error().Text(), c.want) << c.text;
  }
}

}  // namespace
