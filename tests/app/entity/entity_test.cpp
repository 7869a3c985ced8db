#include "app/entity/entity.h"

#include <gtest/gtest.h>

#include <cmath>

#include "service/util/formatx/formatx.h"

namespace {

using namespace app::entity;
using service::util::formatx::Sprintf;

std::string Marshal(const DataMessage& m) {
  auto r = json::Marshal(m);
  EXPECT_TRUE(r.has_value());
  return r.value_or("");
}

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
  m.Fields = {{kKeyYesterdayYun, 600.0}, {kKeyTodayYun, 12.5}};
  m.Time = -3;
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
  DataMessage back;
  ASSERT_TRUE(json::Unmarshal(Marshal(m), back).has_value());
  EXPECT_EQ(back, m);
}

TEST(DataMessage, NodePayloadIsPlainUtf8) {
  json::Value item = {{kKeyStatus, kStatusRunning}};
  EXPECT_EQ(json::Marshal(item).value(), "{\"status\":\"\xE8\xBF\x90\xE8\xA1\x8C\"}");
}

TEST(DataMessage, IntegerStatusWordReadsAsDouble) {
  DataMessage m;
  ASSERT_TRUE(json::Unmarshal(R"({"modelId":"m","nodeId":"x","fields":{"DCSTATUS":8192,"IA":3}})", m).has_value());
  EXPECT_TRUE(m.Fields["DCSTATUS"].is_number_float());
  EXPECT_EQ(NumberField(m, kKeyDCStatus), 8192.0);
  EXPECT_TRUE(m.Fields["IA"].is_number_float());
  EXPECT_EQ(m.ModelID, "m");
}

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
    DataMessage m;
    ASSERT_TRUE(json::Unmarshal(c.text, m).has_value()) << c.text;
    EXPECT_EQ(NumberField(m, kKeyDCStatus), c.want) << c.text;
  }
}

// The general way: the whole text parsed, then FromJSON.
service::errors::Status DecodeGeneral(std::string_view text, DataMessage& m) {
  auto v = json::ParseExact(text);
  if (!v) return std::unexpected(v.error());
  return FromJSON(*v, m);
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(DataMessage, HeadDecoderMatchesGeneralWay) {
  std::string many = R"({"fields":{)";
  for (int i = 0; i < 5000; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += R"("DCSTATUS":8192}})";
  const std::string long_text = R"({"modelId":")" + std::string(1 << 20, 'm') + R"(","fields":{"DCSTATUS":1}})";

  struct Case {
    std::string text;
    bool direct;         // taken by the direct head reading
    bool quick = false;  // taken by the quick reading of plain texts
  } cases[] = {
      {R"({"modelId":"m1","nodeId":"n1","fields":{"DCSTATUS":8192,"IA":12.5,"CC1":3},"uid":"","time":0,)"
       R"("inputMap":null,"custom":null,"mapping":null,"source":"","onlineType":"","fieldTypes":null})",
       true, true},
      {R"( {"fields":{"DCSTATUS":8191.9}} )", true, true},
      {" {\n\t\"fields\" : { \"DCSTATUS\" : -0.25 , \"k\" : \"v\" } ,\r\"x\":false } ", true, true},
      {R"({"modelId":"m"})", true, true},
      {R"({"modelId":"a 16-byte model \u0021 ~","nodeId":"12345678"})", true, false},
      {"{\"modelId\":\"1234567\",\"nodeId\":\"123456789\",\"source\":\"a\x7F\"}", true, true},
      {R"({"fields":null})", true, true},
      {R"({"fields":{}})", true, true},
      {R"({})", true, true},
      {R"({"fields":{"DCSTATUS":"8192"}})", true, true},
      {R"({"fields":{"DCSTATUS":true}})", true, true},
      {R"({"fields":{"DCSTATUS":1e300}})", true},
      {R"({"fields":{"DCSTATUS":-0}})", true, true},
      {R"({"fields":{"DCSTATUS":1234567890.12345}})", true, true},
      {R"({"fields":{"DCSTATUS":1234567890.123456}})", true},
      {R"({"fields":{"DCSTATUS":1e-400}})", true},
      {R"({"fields":{"DCSTATUS":[1,{"a":null}]}})", true},
      {R"({"fields":{"DCSTATUS":8192,"DCSTATUS":"x"}})", true, true},
      {R"({"fields":{"DCSTATUS":"x","IA":1,"DCSTATUS":24576}})", true, true},
      {R"({"fields":{"DCSTATUS":1,"DCSTATUS":null}})", true, true},
      {R"({"fields":{"dcstatus":8192}})", true, true},
      {R"({"fields":{"k":)" + std::string(300, '9') + "}}", true, true},
      {R"({"fields":{"k":)" + std::string(301, '9') + "}}", true},
      {R"({"inputMap":{"a":[1e300]},"custom":{},"mapping":null,"fieldTypes":null,"time":-5,"fields":{"x":null}})",
       true},
      {R"({"inputMap":{"a":"b","c":1.5},"custom":{},"mapping":null,"fieldTypes":null,"time":-5,"other":{"x":null}})",
       true, true},
      {R"({"time":999999999999999999,"other":true})", true, true},
      {R"({"time":9007199254740993,"uid":"u"})", true, true},
      {R"({"time":1.0})", true},
      {R"({"mapping":{"k":{"modelId":"m","TAGID":"t","x":1}},"fieldTypes":{"a":"int"}})", true},
      {R"({"other":{"deep":[1,2,{"x":"y"}]},"fields":{"a":1}})", true},
      {R"({"fi\u0065lds":{"a":1}})", true},
      {"{\"modelId\":\"a\xFF\",\"fields\":{\"k\xFE\":1}}", true},
      {R"({"fields":{"a":)" + Nested(json::kMaxDepth - 2) + "}}", true},
      {many, true, true},
      {long_text, true},  // beyond what the quick reading copies
      {R"({"modelId":")" + std::string(60000, 'm') + R"(","fields":{"DCSTATUS":1}})", true, true},
      {R"({"time":-0})", true},
      // The general way decides these.
      {R"({"Fields":{"DCSTATUS":8192}})", false},
      {R"({"MODELID":"m","fields":{"DCSTATUS":1}})", false},
      {R"({"fields":{"DCSTATUS":1},"FIELDS":{"DCSTATUS":2}})", false},
      {R"({"fields":{"DCSTATUS":1},"fields":{"IA":2}})", false},
      {"null", false},
      {"", false},
      {"hello", false},
      {"[1]", false},
      {R"("text")", false},
      {"{", false},
      {R"({"fields":{"DCSTATUS":NaN}})", false},
      {R"({"fields":{"DCSTATUS":Infinity}})", false},
      {R"({"fields":{"DCSTATUS":1e400}})", false},
      {R"({"fields":{"DCSTATUS":01}})", false},
      {R"({"fields":"x"})", false},
      {R"({"fields":[1]})", false},
      {R"({"fields":{"DCSTATUS":1}} trailing)", false},
      {R"({"modelId":5,"fields":{"DCSTATUS":1}})", false},
      {R"({"time":1.5})", false},
      {R"({"time":"0"})", false},
      {R"({"mapping":{"k":1}})", false},
      {R"({"fieldTypes":{"a":1}})", false},
      {R"({"inputMap":[],"fields":{"DCSTATUS":1}})", false},
      {R"({"custom":"x","fields":{"DCSTATUS":1}})", false},
      {R"({"nodeId":1,"fields":{"DCSTATUS":1}})", false},
      {R"({"fields":{"DCSTATUS":1},"fields":null})", false},
      {R"({"fields":{"DCSTATUS":1,}})", false},
      {R"({"fields":nul})", false},
      {R"({"fields":{"a":)" + Nested(json::kMaxDepth - 1) + "}}", false},
      {R"({"other":)" + Nested(json::kMaxDepth) + R"(,"fields":{"DCSTATUS":1}})", false},
      {"{\"fields\":" + std::string(100000, '['), false},
      {many.substr(0, many.size() - 2), false},
      // Wrong texts that look plain.
      {"{\"modelId\":\"a\x01\"}", false},
      {"{\"modelId\":\"12345678\x1F\"}", false},
      {R"({"modelId":"1234567890)", false},
      {R"({"fields":{"DCSTATUS":1.}})", false},
      {R"({"fields":{"DCSTATUS":-}})", false},
      {R"({"fields":{"DCSTATUS":.5}})", false},
      {R"({"fields":{"DCSTATUS":-01}})", false},
      {R"({"fields":{"DCSTATUS":1 2}})", false},
      {R"({"fields":{"DCSTATUS":tru}})", false},
      {R"({"fields":{"DCSTATUS":1})", false},
      {R"({"fields":{"DCSTATUS" 1}})", false},
      {R"({"fields":{,"DCSTATUS":1}})", false},
      {R"({"modelId":"m",})", false},
      {R"({"modelId":"m"}})", false},
      {R"({"modelId":"m"},)", false},
      {R"({"modelId":"m" "nodeId":"n"})", false},
      {R"({"time":12345678901234567890})", false},
      {R"({"time":true})", false},
      {R"({"uid":1})", false},
      {R"({"source":{}})", false},
      {R"({"NODEID":"n","fields":{"DCSTATUS":1}})", false},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text.substr(0, 80);
    DataMessage general, fast;
    auto g = DecodeGeneral(c.text, general);
    auto f = json::Unmarshal(c.text, fast);
    ASSERT_EQ(g.has_value(), f.has_value()) << shown;
    if (!g) {
      EXPECT_EQ(f.error().Text(), g.error().Text()) << shown;
    } else {
      EXPECT_TRUE(fast == general) << shown;
      EXPECT_EQ(Marshal(fast), Marshal(general)) << shown;  // also tells -0 from 0
    }

    // The intake's head reading: the head of the full decode, same errors.
    auto h = DecodeDataMessageHead(c.text);
    EXPECT_EQ(internal::DecodeDataMessageHeadDirect(c.text).has_value(), c.direct) << shown;
    auto q = internal::DecodeDataMessageHeadQuick(c.text);
    EXPECT_EQ(q.has_value(), c.quick) << shown;
    if (q && g) {
      EXPECT_TRUE(*q == HeadOf(general)) << shown;
      if (q->DCStatus) {
        EXPECT_EQ(std::signbit(*q->DCStatus), std::signbit(*HeadOf(general).DCStatus)) << shown;
      }
    }
    ASSERT_EQ(h.has_value(), g.has_value()) << shown;
    if (!g) {
      EXPECT_EQ(h.error().Text(), g.error().Text()) << shown;
    } else {
      EXPECT_TRUE(*h == HeadOf(general)) << shown;
      if (h->DCStatus) {
        EXPECT_EQ(std::signbit(*h->DCStatus), std::signbit(*HeadOf(general).DCStatus)) << shown;
      }
    }
  }
}

// The quick reading first looks at the whole text in blocks to choose its
// compact way (no white space, control or non-ASCII byte, no backslash): a
// byte that rules it out is met at every place of a block and of the last
// bytes, and the head and the errors stay the general way's.
TEST(DataMessage, QuickReadingChoosesItsWayAtEveryPlace) {
  for (std::size_t n = 0; n < 40; ++n) {
    const std::string id(n, 'm');
    const struct {
      std::string text;
      bool quick;
    } variants[] = {
        {R"({"modelId":")" + id + R"("})", true},
        {R"({"modelId":")" + id + R"(" })", true},        // white space: taken the other quick way
        {R"({"modelId":")" + id + "\x7F\"}", true},       // DEL is printable enough for JSON
        {R"({"modelId":")" + id + "\t\"}", false},        // a control byte in a string: wrong
        {R"({"modelId":")" + id + R"(\u0041"})", false},  // an escape: the general way
        {R"({"modelId":")" + id + "\xC3\xA9\"}", false},  // non-ASCII: the general way
        {R"({"modelId":")" + id, false},                  // ends inside the string
        {R"({"modelId":")" + id + R"(","fields":{"DCSTATUS":8192}})", true},
    };
    for (const auto& v : variants) {
      DataMessage general;
      auto g = DecodeGeneral(v.text, general);
      auto q = internal::DecodeDataMessageHeadQuick(v.text);
      EXPECT_EQ(q.has_value(), v.quick) << v.text;
      if (q) {
        ASSERT_TRUE(g.has_value()) << v.text;
        EXPECT_TRUE(*q == HeadOf(general)) << v.text;
      }
      auto h = DecodeDataMessageHead(v.text);
      ASSERT_EQ(h.has_value(), g.has_value()) << v.text;
      if (g)
        EXPECT_TRUE(*h == HeadOf(general)) << v.text;
      else
        EXPECT_EQ(h.error().Text(), g.error().Text()) << v.text;
    }
  }
}

// Random edits of real messages: every edit decodes alike on all paths.
TEST(DataMessage, EditedMessagesDecodeAlikeOnAllPaths) {
  const std::string seeds[] = {
      R"({"modelId":"YJ","nodeId":"n1","fields":{"DCSTATUS":8192,"IA":12.5,"CC1":3,"s":"运行"},"uid":"u",)"
      R"("time":1704164645123,"inputMap":{"a":[1,2]},"custom":null,"mapping":{"k":{"tagID":"t"}},)"
      R"("source":"gw","onlineType":"mqtt","fieldTypes":{"IA":"float"}})",
      R"({"fields":{"DCSTATUS":-1e3,"x":{"y":[true,false,null]}},"other":"\u00e9\n"})",
      // A plain message as devices send them, which the quick reading takes.
      R"({"modelId":"pump","nodeId":"pump-7","fields":{"IA":12.5,"IB":12.25,"UA":380.1,"CC1":1007,)"
      R"("DCSTATUS":8199},"uid":"","time":1704164645123,"source":"gw-01","onlineType":""})",
  };
  const std::string alphabet = "{}[]\":,0123456789-+.eE tnfuabcdefl\\/\x01\xff";
  unsigned seed = 7;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  int checked = 0, direct_taken = 0, quick_taken = 0;
  for (const auto& base : seeds) {
    for (int round = 0; round < 4000; ++round) {
      std::string text = base;
      const int edits = 1 + static_cast<int>(next() % 3);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = next() % text.size();
        const char c = alphabet[next() % alphabet.size()];
        switch (next() % 4) {
          case 0: text[at] = c; break;
          case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
          case 2: text.erase(at, 1 + next() % 3); break;
          default: text.resize(at); break;
        }
      }
      DataMessage general, fast;
      auto g = DecodeGeneral(text, general);
      auto f = json::Unmarshal(text, fast);
      auto h = DecodeDataMessageHead(text);
      direct_taken += internal::DecodeDataMessageHeadDirect(text) ? 1 : 0;
      auto q = internal::DecodeDataMessageHeadQuick(text);
      quick_taken += q ? 1 : 0;
      if (q) {
        ASSERT_TRUE(g.has_value()) << text;
        ASSERT_TRUE(*q == HeadOf(general)) << text;
      }
      ASSERT_EQ(f.has_value(), g.has_value()) << text;
      ASSERT_EQ(h.has_value(), g.has_value()) << text;
      if (g) {
        ASSERT_EQ(Marshal(fast), Marshal(general)) << text;
        ASSERT_TRUE(*h == HeadOf(general)) << text;
      } else {
        ASSERT_EQ(f.error().Text(), g.error().Text()) << text;
        ASSERT_EQ(h.error().Text(), g.error().Text()) << text;
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 12000);
  EXPECT_GT(direct_taken, 100);  // the edits keep a fair share of valid messages
  EXPECT_GT(quick_taken, 100);
}

TEST(DataMessage, GeneralErrorsAreGoLike) {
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
    DataMessage m;
    auto s = json::Unmarshal(c.text, m);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().Text(), c.want);
  }
}

TEST(DataMessage, DecodingFillsAnExistingMessageLikeTheGeneralWay) {
  DataMessage base;
  base.ModelID = "keep";
  base.NodeID = "old";
  base.Fields = {{"a", 1.0}, {"b", 2.0}};
  base.Mapping.emplace();
  (*base.Mapping)["x"] = MappingSetting{"1", "2", "3"};
  const std::string text = R"({"nodeId":"new","fields":{"b":3,"c":4},"mapping":null,"uid":null})";
  DataMessage general = base, fast = base;
  ASSERT_TRUE(DecodeGeneral(text, general).has_value());
  ASSERT_TRUE(json::Unmarshal(text, fast).has_value());
  EXPECT_TRUE(fast == general);
  EXPECT_EQ(fast.ModelID, "keep");
  EXPECT_EQ(fast.NodeID, "new");
  EXPECT_EQ(fast.Fields, (json::Value{{"a", 1.0}, {"b", 3.0}, {"c", 4.0}}));
  EXPECT_FALSE(fast.Mapping.has_value());
}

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
  EXPECT_EQ(NodeTopic("p1", "a1/extra"), (std::vector<std::string>{"node", "p1", "a1/extra"}));
}

TEST(Printing, GoLayout) {
  DataMessage m;
  m.ModelID = "m1";
  m.NodeID = "a1";
  m.Fields = {{"DCSTATUS", 8192.0}};
  EXPECT_EQ(Sprintf("%+v", m),
            "{ModelID:m1 NodeID:a1 Fields:map[DCSTATUS:8192] Uid: Time:0 InputMap:map[] Custom:map[] "
            "Mapping:map[] Source: OnlineType: FieldTypes:map[]}");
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
  EXPECT_NE(Sprintf("%+v", p).find("Grant:{Duration:30 StartTime:2024-01-01 UserCount:5 Point:7}"), std::string::npos);
}

TEST(Project, JSONForms) {
  Project d = ProjectWithID(kDefaultProjectID);
  EXPECT_EQ(json::Marshal(d).value(), R"({"id":"default","user":"","name":"","industry":"","grant":null,"remarks":"",)"
                                      R"("createTime":"0001-01-01T00:00:00Z","default":false,"status":false})");

  Project p;
  ASSERT_TRUE(json::Unmarshal(R"({"id":"p1","user":"u","name":"矿山","industry":"mining",)"
                              R"("grant":{"duration":365,"startTime":"2024-01-01","userCount":10,"point":500},)"
                              R"("remarks":"","createTime":"2024-01-02T03:04:05.123Z","default":true,"status":true,)"
                              R"("extra":1})",
                              p)
                  .has_value());
  EXPECT_EQ(p.ID, "p1");
  EXPECT_EQ(p.Name, "矿山");
  ASSERT_TRUE(p.Grant.has_value());
  EXPECT_EQ(p.Grant->Duration, 365u);
  EXPECT_EQ(p.Grant->Point, 500u);
  EXPECT_EQ(p.CreateTime.UTC().FormatRFC3339Nano(), "2024-01-02T03:04:05.123Z");
  EXPECT_TRUE(p.Default);
  EXPECT_TRUE(p.Status);
  Project back;
  ASSERT_TRUE(json::Unmarshal(json::Marshal(p).value(), back).has_value());
  EXPECT_EQ(back, p);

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
    Project q;
    auto s = json::Unmarshal(b.text, q);
    ASSERT_FALSE(s.has_value()) << b.text;
    EXPECT_EQ(s.error().Text(), b.want);
  }
}

}  // namespace

namespace {

using app::entity::Setting;

TEST(Setting, DecodesNamedKeysOnlyAndKeepsTheProjectObject) {
  Setting s;
  ASSERT_TRUE(json::Unmarshal(R"({"ID":"cfg","name":"系统","project":{"flag":1},"other":[1,2]})", s).has_value());
  EXPECT_EQ(s.ID, "cfg") << "keys match without regard to case";
  EXPECT_EQ(s.Name, "系统");
  EXPECT_EQ(s.Project, json::Value({{"flag", 1.0}}));
  EXPECT_EQ(json::Marshal(s).value(), R"({"id":"cfg","name":"系统","project":{"flag":1}})");

  Setting empty;
  ASSERT_TRUE(json::Unmarshal("{}", empty).has_value());
  EXPECT_EQ(empty, Setting{});
  EXPECT_EQ(json::Marshal(empty).value(), R"({"id":"","name":"","project":null})");
}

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
    Setting s;
    auto st = json::Unmarshal(c.text, s);
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_EQ(st.error().Text(), c.want) << c.text;
  }
}

}  // namespace
