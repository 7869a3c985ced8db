// The intake's readings of a data message: the full decode, the head
// reading and the quick reading of plain texts give one result for every
// text, and the head reading's errors are the full decode's.
#include "app/bll/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "app/bll/message_readings.h"
#include "app/entity/status.h"

namespace app::bll {
namespace {

namespace json = service::util::json;
using entity::DataMessage;

// A failed marshal is recorded as a test failure and gives an empty text, so the caller's
// comparison can still run.
std::string Marshal(const DataMessage& m) {
  auto r = json::Marshal(m);
  EXPECT_TRUE(r.has_value());
  return r.value_or("");
}

// Used only in failure messages. A status word that is absent or not a number is left out of the
// text, so it can't be mistaken for 0.
std::string Show(const DataMessageHead& h) {
  return "{model " + h.ModelID + (h.HasFields ? ", fields" : ", no fields") +
         (h.DCStatus ? ", DCSTATUS " + std::to_string(*h.DCStatus) : "") + ", time " + std::to_string(h.Time) + "}";
}

// Equal heads, telling -0 from 0 in the status word.
void ExpectSameHead(const DataMessageHead& got, const DataMessageHead& want, const std::string& shown) {
  // The heads' == covers all members, but for doubles -0.0 == 0.0 is true, so the sign is checked
  // separately below.
  EXPECT_TRUE(got == want) << shown << ": got " << Show(got) << ", want " << Show(want);
  // Both words must be present before they are dereferenced; a word present on one side only has
  // already failed the comparison above.
  if (got.DCStatus && want.DCStatus) {
    EXPECT_EQ(std::signbit(*got.DCStatus), std::signbit(*want.DCStatus)) << shown;
  }
}

// What the full decode of a case gives: its head and node id.
struct Decoded {
  DataMessageHead head;
  // Kept beside the head because the head has no node id; only the full decode is checked against
  // it.
  std::string node;
};

// Builds an expected head. has_fields is false for "fields" that is absent, null or {}, and true
// once it holds a member. dc stays empty when the status word is missing or is not a number, and
// time 0 stands for an absent or null "time" as well.
DataMessageHead Head(std::string model, bool has_fields, std::optional<double> dc = std::nullopt,
                     std::int64_t time = 0) {
  return DataMessageHead{std::move(model), has_fields, dc, time};
}

// The quick reading may hand any text on (nullopt) except these plain
// messages, which it is there to take; whatever it returns is the head.
enum class Quick { kTakes, kMayDecline };

// One text with its expected result, written once and applied to all the readings.
struct MessageCase {
  std::string name;
  std::string text;
  // The alternative held selects the branch in the loop: a Decoded means the text must decode, a
  // string means it must fail with exactly that text.
  std::variant<Decoded, std::string> want;  // the decoded message, or the error text
  // By default the quick reading may decline a valid text. A case marked kTakes also fails when
  // the quick reading stops taking it, which would otherwise go unnoticed, since the results would
  // still be right.
  Quick quick = Quick::kMayDecline;
};

// Checks the readings as a chain: the full decode against the written expectation, the head
// reading against the full decode, and the quick reading against the head reading. A difference
// therefore shows which link broke.
TEST(Message, EveryReadingAgreesOnEachCase) {
  // 9223372036854775807, the largest time accepted. The case one above it must fail with a type
  // error and must not wrap or saturate.
  constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();
  // Builds the error for a value of the wrong kind. For a number the kind carries its literal:
  // ("number 1.5", "time", "int64") gives "json: cannot unmarshal number 1.5 into Go struct field
  // DataMessage.time of type int64".
  auto type_err = [](std::string kind, std::string field, std::string type) {
    return "json: cannot unmarshal " + kind + " into Go struct field DataMessage." + field + " of type " + type;
  };
  const std::string kMap = "map[string]interface {}";
  // Expected status words follow the last member with that key, whatever its kind.
  // {"DCSTATUS":8192,"DCSTATUS":"x"} has fields but no status word, since the last value is text;
  // with "x" first and 24576 last the word is 24576. A number is rounded to the nearest double, so
  // 9007199254740993 is expected as 9007199254740992.
  const MessageCase cases[] = {
      // The ordinary message.
      {"ordinary", R"({"modelId":"m1","nodeId":"pump-1","fields":{"DCSTATUS":8192,"IA":12.5},"time":1765958400000})",
       Decoded{Head("m1", true, 8192, 1765958400000), "pump-1"}, Quick::kTakes},
      {"every member",
       R"({"modelId":"m1","nodeId":"n1","fields":{"DCSTATUS":8192,"IA":12.5,"CC1":3},"uid":"","time":0,)"
       R"("inputMap":null,"custom":null,"mapping":null,"source":"","onlineType":"","fieldTypes":null})",
       Decoded{Head("m1", true, 8192), "n1"}, Quick::kTakes},
      // "time".
      {"time absent", R"({"modelId":"m1","fields":{"DCSTATUS":8192}})", Decoded{Head("m1", true, 8192)}, Quick::kTakes},
      {"time zero", R"({"time":0,"fields":{"DCSTATUS":1}})", Decoded{Head("", true, 1)}, Quick::kTakes},
      {"time negative", R"({"time":-5})", Decoded{Head("", false, std::nullopt, -5)}, Quick::kTakes},
      {"time null", R"({"time":null})", Decoded{Head("", false)}, Quick::kTakes},
      {"time -0", R"({"time":-0})", Decoded{Head("", false)}},
      {"time at int64's end", R"({"time":9223372036854775807})", Decoded{Head("", false, std::nullopt, kMaxTime)}},
      {"time past int64", R"({"time":9223372036854775808})", type_err("number 9223372036854775808", "time", "int64")},
      {"time with fraction", R"({"time":1.5})", type_err("number 1.5", "time", "int64")},
      {"time whole with exponent", R"({"time":1e3})", Decoded{Head("", false, std::nullopt, 1000)}},
      {"time as text", R"({"time":"0"})", type_err("string", "time", "int64")},
      // The status word and other values of each kind.
      {"fraction", R"({"fields":{"DCSTATUS":8191.9}})", Decoded{Head("", true, 8191.9)}, Quick::kTakes},
      {"negative", R"({"fields":{"DCSTATUS":-1}})", Decoded{Head("", true, -1)}, Quick::kTakes},
      {"minus zero", R"({"fields":{"DCSTATUS":-0}})", Decoded{Head("", true, -0.0)}, Quick::kTakes},
      {"exponent", R"({"fields":{"DCSTATUS":1e300}})", Decoded{Head("", true, 1e300)}},
      {"text", R"({"fields":{"DCSTATUS":"8192"}})", Decoded{Head("", true)}, Quick::kTakes},
      {"true", R"({"fields":{"DCSTATUS":true}})", Decoded{Head("", true)}, Quick::kTakes},
      {"false", R"({"fields":{"DCSTATUS":false}})", Decoded{Head("", true)}, Quick::kTakes},
      {"null", R"({"fields":{"DCSTATUS":null}})", Decoded{Head("", true)}, Quick::kTakes},
      {"object", R"({"fields":{"DCSTATUS":{"v":8192}}})", Decoded{Head("", true)}},
      {"array", R"({"fields":{"DCSTATUS":[8192]}})", Decoded{Head("", true)}},
      {"no status word", R"({"fields":{"s":"x","b":false,"n":null,"o":{},"a":[]}})", Decoded{Head("", true)}},
      {"status word's key is exact", R"({"fields":{"dcstatus":8192}})", Decoded{Head("", true)}, Quick::kTakes},
      // Escapes and unicode in ids.
      {"escaped ids", R"({"modelId":"m\u0031","nodeId":"a\"b\\c\/d\te"})", Decoded{Head("m1", false), "a\"b\\c/d\te"}},
      {"escaped <>&", R"({"modelId":"\u003cm\u0026\u003e"})", Decoded{Head("<m&>", false)}},
      {"Chinese ids", R"({"modelId":"泵站","nodeId":"资产-1"})", Decoded{Head("泵站", false), "资产-1"}},
      {"surrogate pair", R"({"modelId":"\ud83d\ude00"})", Decoded{Head("\xF0\x9F\x98\x80", false)}},
      {"lone surrogate", R"({"modelId":"\ud800x"})", Decoded{Head("\xEF\xBF\xBDx", false)}},
      {"invalid UTF-8", "{\"modelId\":\"a\xFF\"}", Decoded{Head("a\xEF\xBF\xBD", false)}},
      {"DEL byte", "{\"modelId\":\"a\x7F\"}", Decoded{Head("a\x7F", false)}, Quick::kTakes},
      {"control byte", "{\"modelId\":\"a\x01\"}", R"(invalid character '\x01' in string literal)"},
      {"bad escape", R"({"modelId":"\x41"})", R"(invalid character 'x' in string escape code)"},
      {"escaped key", R"({"fi\u0065lds":{"DCSTATUS":8192}})", Decoded{Head("", true, 8192)}},
      // Missing members.
      {"empty object", "{}", Decoded{Head("", false)}, Quick::kTakes},
      {"model only", R"({"modelId":"m1"})", Decoded{Head("m1", false)}, Quick::kTakes},
      {"fields null", R"({"fields":null})", Decoded{Head("", false)}, Quick::kTakes},
      {"fields empty", R"({"fields":{}})", Decoded{Head("", false)}, Quick::kTakes},
      // Wrong kinds.
      {"model as number", R"({"modelId":5,"fields":{"DCSTATUS":1}})", type_err("number", "modelId", "string")},
      {"node as bool", R"({"nodeId":true})", type_err("bool", "nodeId", "string")},
      {"fields as text", R"({"fields":"x"})", type_err("string", "fields", kMap)},
      {"fields as array", R"({"fields":[1]})", type_err("array", "fields", kMap)},
      {"inputMap as array", R"({"inputMap":[],"fields":{"DCSTATUS":1}})", type_err("array", "inputMap", kMap)},
      {"mapping entry", R"({"mapping":{"k":1}})", type_err("number", "mapping", "entity.MappingSetting")},
      {"fieldTypes entry", R"({"fieldTypes":{"a":1}})", type_err("number", "fieldTypes", "string")},
      {"an array", "[]", "json: cannot unmarshal array into Go value of type entity.DataMessage"},
      {"a text", R"("text")", "json: cannot unmarshal string into Go value of type entity.DataMessage"},
      {"null message", "null", Decoded{Head("", false)}},
      // Truncated and invalid JSON.
      {"empty text", "", "unexpected end of JSON input"},
      {"only space", " \n", "unexpected end of JSON input"},
      {"cut after a member", R"({"modelId":"m1")", "unexpected end of JSON input"},
      {"cut in a string", R"({"modelId":"m1)", "unexpected end of JSON input"},
      {"cut in fields", R"({"fields":{"DCSTATUS":81)", "unexpected end of JSON input"},
      {"trailing comma", R"({"modelId":"m1",})", "invalid character '}' looking for beginning of object key string"},
      {"leading zero", R"({"fields":{"DCSTATUS":01}})", "invalid character '1' after object key:value pair"},
      {"NaN", R"({"fields":{"DCSTATUS":NaN}})", "invalid character 'N' looking for beginning of value"},
      {"after the object", R"({"fields":{"DCSTATUS":8192}} x)", "invalid character 'x' after top-level value"},
      {"two objects", R"({}{})", "invalid character '{' after top-level value"},
      {"not JSON", "hello", "invalid character 'h' looking for beginning of value"},
      {"missing colon", R"({"modelId" "m1"})", "invalid character '\"' after object key"},
      // Extra members.
      {"extra scalars", R"({"modelId":"m1","x":1,"y":"z","fields":{"DCSTATUS":8192}})", Decoded{Head("m1", true, 8192)},
       Quick::kTakes},
      {"extra nested", R"({"modelId":"m1","extra":{"deep":[1,{"x":null}]},"fields":{"DCSTATUS":8192}})",
       Decoded{Head("m1", true, 8192)}},
      {"keys in other case", R"({"MODELID":"m2","Fields":{"DCSTATUS":8192}})", Decoded{Head("m2", true, 8192)}},
      {"other maps", R"({"inputMap":{"a":"b","c":1.5},"custom":{},"fields":{"DCSTATUS":1}})",
       Decoded{Head("", true, 1)}, Quick::kTakes},
      {"mapping and types", R"({"mapping":{"k":{"modelId":"m","TAGID":"t"}},"fieldTypes":{"a":"int"}})",
       Decoded{Head("", false)}},
      // Keys given twice: the last member counts, as a whole.
      {"model twice", R"({"modelId":"a","modelId":"b"})", Decoded{Head("b", false)}},
      {"fields twice", R"({"fields":{"DCSTATUS":8192},"fields":{"IA":1}})", Decoded{Head("", true)}},
      {"fields then null", R"({"fields":{"DCSTATUS":1},"fields":null})", Decoded{Head("", false)}},
      {"time then null", R"({"time":5,"time":null})", Decoded{Head("", false)}},
      {"status word twice, last is text", R"({"fields":{"DCSTATUS":8192,"DCSTATUS":"x"}})", Decoded{Head("", true)},
       Quick::kTakes},
      {"status word twice, last is a number", R"({"fields":{"DCSTATUS":"x","IA":1,"DCSTATUS":24576}})",
       Decoded{Head("", true, 24576)}, Quick::kTakes},
      // White space.
      {"white space between tokens",
       " \n\t{ \"modelId\" : \"m1\" ,\r\n \"fields\" : { \"DCSTATUS\" : 8192 } , \"time\" : 7 } \n",
       Decoded{Head("m1", true, 8192, 7)}, Quick::kTakes},
      {"white space in a text", R"({"modelId":" m 1 "})", Decoded{Head(" m 1 ", false)}, Quick::kTakes},
      // Big numbers.
      {"15 digits", R"({"fields":{"DCSTATUS":1234567890.12345}})", Decoded{Head("", true, 1234567890.12345)},
       Quick::kTakes},
      {"2^53 + 1", R"({"fields":{"DCSTATUS":9007199254740993}})", Decoded{Head("", true, 9007199254740992.0)}},
      {"20 digits", R"({"fields":{"DCSTATUS":12345678901234567890}})", Decoded{Head("", true, 12345678901234567890.0)}},
      {"largest double", R"({"fields":{"DCSTATUS":1.7976931348623157e308}})",
       Decoded{Head("", true, std::numeric_limits<double>::max())}},
      {"past double", R"({"fields":{"DCSTATUS":1e309}})",
       "json: cannot unmarshal number 1e309 into Go value of type float64"},
      {"underflow", R"({"fields":{"DCSTATUS":1e-400}})", Decoded{Head("", true, 0.0)}},
      {"long integer", R"({"fields":{"k":)" + std::string(300, '9') + "}}", Decoded{Head("", true)}, Quick::kTakes},
      // Empty object and array inside.
      {"every map empty", R"({"fields":{},"inputMap":{},"custom":{},"mapping":{},"fieldTypes":{}})",
       Decoded{Head("", false)}},
      {"empty array in fields", R"({"fields":{"a":[]}})", Decoded{Head("", true)}},
  };
  for (const auto& c : cases) {
    // The text is cut to 80 bytes because some cases hold hundreds of digits; the name still
    // identifies the case.
    const std::string shown = c.name + ": " + c.text.substr(0, 80);
    auto full = DecodeDataMessage(c.text);
    auto head = DecodeDataMessageHead(c.text);
    auto quick = internal::DecodeDataMessageHeadQuick(c.text);
    // An error case ends with `continue`, as there is no head to compare.
    if (const auto* err = std::get_if<std::string>(&c.want)) {
      ASSERT_FALSE(full.has_value()) << shown;
      EXPECT_EQ(full.error().Text(), *err) << shown;
      ASSERT_FALSE(head.has_value()) << shown;
      // The head reading is held to the full decode's actual error, so the two can't drift apart
      // in wording.
      EXPECT_EQ(head.error().Text(), full.error().Text()) << shown;
      // The quick reading has no error to report, so it must decline each wrong text and leave the
      // error to the other readings.
      EXPECT_FALSE(quick.has_value()) << shown;
      continue;
    }
    const Decoded& want = std::get<Decoded>(c.want);
    // Asserted rather than expected, because the lines below dereference the result.
    ASSERT_TRUE(full.has_value()) << shown << ": " << full.error().Text();
    ExpectSameHead(HeadOf(*full), want.head, shown);
    EXPECT_EQ(full->NodeID, want.node) << shown;
    ASSERT_TRUE(head.has_value()) << shown << ": " << head.error().Text();
    ExpectSameHead(*head, HeadOf(*full), shown);
    // Being taken is required only for the kTakes cases, but a result is compared whenever there
    // is one, so a quick reading that accepts more texts is still held to the right head.
    if (c.quick == Quick::kTakes) {
      EXPECT_TRUE(quick.has_value()) << shown;
    }
    if (quick) ExpectSameHead(*quick, *head, shown);
  }
}

// The general way: the whole text parsed, then FromJSON, into `m`.
service::errors::Status DecodeGeneral(std::string_view text, DataMessage& m) {
  // A syntax error returns here, before any member is looked at; errors about a member's kind can
  // come only from FromJSON below. The tests use this two-step path as the reference for the
  // faster ones.
  auto v = json::ParseExact(text);
  if (!v) return std::unexpected(v.error());
  // The type_identity argument carries no data. It names the target type so that overload
  // resolution picks the FromJSON for DataMessage.
  STATUS_TRY(m, FromJSON(*v, std::type_identity<DataMessage>{}));
  return {};
}

// Nested(3) is "[[[]]]". Objects around it count toward the depth too: inside "fields" there are
// two, so Nested(kMaxDepth - 2) just reaches the limit and Nested(kMaxDepth - 1) goes one over.
// Under a top-level member there is one, so Nested(kMaxDepth) is one over as well.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Holds json::Unmarshal and the head readings to the general way, and also pins which reading
// takes which text. A change that only moves a text from one reading to another fails here even if
// the result stays the same.
TEST(DataMessage, HeadDecoderMatchesGeneralWay) {
  // Puts 5000 members ahead of the status word, so a reading must go through all of them to find
  // it. Each entry ends with a comma, which the final DCSTATUS member makes valid. Cutting the
  // last two characters, as a later case does, removes both closing braces.
  std::string many = R"({"fields":{)";
  for (int i = 0; i < 5000; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += R"("DCSTATUS":8192}})";
  // The model id is 1048576 bytes long, which the quick reading declines and the direct one takes.
  // A case with 60000 bytes is still within the quick reading's reach.
  const std::string long_text = R"({"modelId":")" + std::string(1 << 20, 'm') + R"(","fields":{"DCSTATUS":1}})";

  // The expectations mark each reading's limits. An integer of 300 nines is quick, one of 301 is
  // only direct. 1234567890.12345, with 15 digits, is quick; one more digit makes it direct only.
  // Changing such a limit means changing the neighbouring pair of cases.
  struct Case {
    std::string text;
    // False doesn't mean that the text is wrong: "null", {"Fields":...} and a repeated "fields"
    // are valid messages that the direct reading leaves to the general way.
    bool direct;         // taken by the direct head reading
    // Defaults to false, so a case that gives only `direct` also states that the quick reading
    // declines the text. No case is quick without being direct.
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
    auto f = json::Unmarshal<DataMessage>(c.text);
    // On failure `fast` stays a default message; it is compared only in the branch where decoding
    // succeeded.
    if (f) fast = *f;
    // Both ways must agree on success before either the errors or the values are read below.
    ASSERT_EQ(g.has_value(), f.has_value()) << shown;
    if (!g) {
      EXPECT_EQ(f.error().Text(), g.error().Text()) << shown;
    } else {
      EXPECT_TRUE(fast == general) << shown;
      // The marshalled text also covers what == treats as equal, so both comparisons are kept.
      EXPECT_EQ(Marshal(fast), Marshal(general)) << shown;  // also tells -0 from 0
    }

    // The intake's head reading: the head of the full decode, same errors.
    auto h = DecodeDataMessageHead(c.text);
    // Only whether the direct reading takes the text is checked here; the head itself is compared
    // through DecodeDataMessageHead below.
    EXPECT_EQ(internal::DecodeDataMessageHeadDirect(c.text).has_value(), c.direct) << shown;
    auto q = internal::DecodeDataMessageHeadQuick(c.text);
    // Exact in both directions, unlike the cases of the test above, where the quick reading was
    // free to take more than was asked.
    EXPECT_EQ(q.has_value(), c.quick) << shown;
    if (q && g) {
      EXPECT_TRUE(*q == HeadOf(general)) << shown;
      if (q->DCStatus) {
        // HeadOf(general) has to hold a status word here, since the quick head was just compared
        // equal to it.
        EXPECT_EQ(std::signbit(*q->DCStatus), std::signbit(*HeadOf(general).DCStatus)) << shown;
      }
    }
    // The head reading has to succeed or fail with the general way whichever inner reading took
    // the text, including those with `direct` false.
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
  // The id starts at byte 12, after {"modelId":" and its opening quote. With n from 0 to 39 a byte
  // placed right after the id lands on offsets 12 to 51, and the text's length grows along with
  // it, so both block positions and the size of the remainder vary.
  for (std::size_t n = 0; n < 40; ++n) {
    const std::string id(n, 'm');
    const struct {
      std::string text;
      // Whether the quick reading takes the text, by either of its ways. The case with a space
      // stays true: white space rules out the compact way only.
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
    // The variants run for each id length, so a failure at one n alone points to the handling of a
    // block edge or of the last bytes.
    for (const auto& v : variants) {
      DataMessage general;
      auto g = DecodeGeneral(v.text, general);
      auto q = internal::DecodeDataMessageHeadQuick(v.text);
      EXPECT_EQ(q.has_value(), v.quick) << v.text;
      if (q) {
        // A text the quick reading takes must be valid. This is asserted first because `general`
        // holds a decoded message only on success.
        ASSERT_TRUE(g.has_value()) << v.text;
        EXPECT_TRUE(*q == HeadOf(general)) << v.text;
      }
      auto h = DecodeDataMessageHead(v.text);
      // Checked for the declined variants as well: the escape and the non-ASCII one must still
      // decode, while the control byte and the cut text must fail with the general way's error.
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
  // The seeds differ in what they exercise: the first has nested values, non-ASCII text and filled
  // maps, the second an exponent, escapes and an unknown member, the third only plain scalars.
  const std::string seeds[] = {
      R"({"modelId":"YJ","nodeId":"n1","fields":{"DCSTATUS":8192,"IA":12.5,"CC1":3,"s":"运行"},"uid":"u",)"
      R"("time":1704164645123,"inputMap":{"a":[1,2]},"custom":null,"mapping":{"k":{"tagID":"t"}},)"
      R"("source":"gw","onlineType":"mqtt","fieldTypes":{"IA":"float"}})",
      R"({"fields":{"DCSTATUS":-1e3,"x":{"y":[true,false,null]}},"other":"\u00e9\n"})",
      // A plain message as devices send them, which the quick reading takes.
      R"({"modelId":"pump","nodeId":"pump-7","fields":{"IA":12.5,"IB":12.25,"UA":380.1,"CC1":1007,)"
      R"("DCSTATUS":8199},"uid":"","time":1704164645123,"source":"gw-01","onlineType":""})",
  };
  // Mostly characters with a meaning in JSON, so that an edit often gives nearly valid text:
  // punctuation, digits, number signs, letters of the literals and escapes. The last two are a
  // control byte and 0xFF, which can't occur in UTF-8.
  const std::string alphabet = "{}[]\":,0123456789-+.eE tnfuabcdefl\\/\x01\xff";
  // A fixed start makes each run produce the same edits, so a failure can be repeated. Adding or
  // removing a call of next() changes all the texts after it.
  unsigned seed = 7;
  auto next = [&] {
    // A linear congruential step; unsigned overflow wraps by definition. The low bits of such a
    // sequence repeat after short periods, so they are shifted out before callers take small
    // remainders like % 4.
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  int checked = 0, direct_taken = 0, quick_taken = 0;
  for (const auto& base : seeds) {
    for (int round = 0; round < 4000; ++round) {
      std::string text = base;
      const int edits = 1 + static_cast<int>(next() % 3);
      // A truncation at 0 or an erase can empty the text. The loop then stops, as next() %
      // text.size() would divide by zero.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = next() % text.size();
        const char c = alphabet[next() % alphabet.size()];
        // Four kinds of edit: overwrite, insert before `at`, erase one to three bytes, and cut the
        // text at `at`. An erase that reaches past the end is clamped by std::string. Edits work
        // on bytes, so they can split a multi-byte character.
        switch (next() % 4) {
          case 0: text[at] = c; break;
          case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
          case 2: text.erase(at, 1 + next() % 3); break;
          default: text.resize(at); break;
        }
      }
      DataMessage general, fast;
      auto g = DecodeGeneral(text, general);
      auto f = json::Unmarshal<DataMessage>(text);
      if (f) fast = *f;
      auto h = DecodeDataMessageHead(text);
      // Counted for the lower bound after the loops; the head is compared through `h`.
      direct_taken += internal::DecodeDataMessageHeadDirect(text) ? 1 : 0;
      auto q = internal::DecodeDataMessageHeadQuick(text);
      quick_taken += q ? 1 : 0;
      if (q) {
        // The quick reading may decline any edited text, but it must never accept one that the
        // general way rejects.
        ASSERT_TRUE(g.has_value()) << text;
        ASSERT_TRUE(*q == HeadOf(general)) << text;
      }
      ASSERT_EQ(f.has_value(), g.has_value()) << text;
      // Asserts stop at the first text that differs and print it whole, which is enough to
      // reproduce the case alone.
      ASSERT_EQ(h.has_value(), g.has_value()) << text;
      if (g) {
        // Compares the marshalled texts, which also catches a difference in the sign of zero.
        ASSERT_EQ(Marshal(fast), Marshal(general)) << text;
        ASSERT_TRUE(*h == HeadOf(general)) << text;
      } else {
        ASSERT_EQ(f.error().Text(), g.error().Text()) << text;
        ASSERT_EQ(h.error().Text(), g.error().Text()) << text;
      }
      ++checked;
    }
  }
  // Three seeds with 4000 rounds each. A seed added or a round count changed needs a new total
  // here.
  EXPECT_EQ(checked, 12000);
  // Without these lower bounds the test would also pass if a reading declined everything, or if
  // the edits left hardly any valid text to compare.
  EXPECT_GT(direct_taken, 100);  // the edits keep a fair share of valid messages
  EXPECT_GT(quick_taken, 100);
}

}  // namespace
}  // namespace app::bll
