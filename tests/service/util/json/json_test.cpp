/*
 * Pins the JSON layer to exact output texts and exact error messages. Values go out through
 * Marshal, MarshalIndent and Encoder, and come in through Parse, ParseExact, Unmarshal, Reader and
 * Decoder. Inner, Rec and Fast stand for user records, which join in through free ToJSON and
 * FromJSON overloads built on RecordEncoder and RecordDecoder. Several tests run the same text
 * through two routes, since Reader must report the very error that Parse gives and both number
 * readings must agree to the bit.
 */
#include "service/util/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

namespace {

namespace json = service::util::json;
using json::Value;

// A failure is recorded but does not stop the test: the caller then compares with an empty string.
// The error is read only when the check fails, because gtest evaluates streamed text only then.
std::string MustMarshal(const Value& v) {
  auto r = json::Marshal(v);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.value_or("");
}

// The marker for success equals no real message, so a text that wrongly parses fails the caller's
// comparison instead of reading an error that is not there.
std::string ParseError(std::string_view text) {
  auto r = json::Parse(text);
  if (r) return "<no error>";
  return r.error().Text();
}

TEST(Marshal, MapKeysInByteOrderAndHTMLEscaped) {
  Value v = Value::object();
  // Inserted as b, a, B, 运 but expected as B (0x42), a (0x61), b (0x62), then the key starting
  // with 0xE8.
  v["b"] = 1;
  v["a"] = "x<y>&z";
  v["B"] = true;
  v["\xE8\xBF\x90"] = nullptr;  // 运: bytes above ASCII sort last
  EXPECT_EQ(MustMarshal(v), "{\"B\":true,\"a\":\"x\\u003cy\\u003e\\u0026z\",\"b\":1,\"运\":null}");
}

TEST(Marshal, StringEscapes) {
  // A byte that cannot be decoded becomes one U+FFFD by itself, so the two-byte cut sequence gives
  // two and the three-byte surrogate gives three. The literal with \xFF is split before "b"
  // because b is a hex digit and would be taken into the escape.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"运行", "\"运行\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},                            // invalid byte
      {"\xE8\xBF", R"("\ufffd\ufffd")"},            // cut sequence
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"/", R"("/")"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Marshal, NumbersInShortestExactForm) {
  // Decimal form holds from 0.000001 up to below 1e21; outside that an exponent is written,
  // without zero padding (1e-7). The largest uint64 must not pass through double, which would
  // round it up to 18446744073709551616.
  struct Case {
    Value in;
    std::string want;
  } cases[] = {
      {8192.0, "8192"},
      {1.5, "1.5"},
      {-0.0, "-0"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.000001, "0.000001"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789.125, "123456789.125"},
      {0.1, "0.1"},
      {Value(std::int64_t{-42}), "-42"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(MustMarshal(c.in), c.want);
}

TEST(Marshal, UnsupportedValuesAreErrors) {
  // JSON has no spelling for NaN or infinity, so Marshal must return an error rather than write
  // text that no parser accepts.
  EXPECT_EQ(json::Marshal(Value(std::nan(""))).error().Text(), "json: unsupported value: NaN");
  EXPECT_EQ(json::Marshal(Value(std::numeric_limits<double>::infinity())).error().Text(),
            "json: unsupported value: +Inf");
  Value deep = 1;
  // Runs kMaxDepth + 1 times, so the 1 ends up one array deeper than the limit allows.
  for (int i = 0; i < json::kMaxDepth + 1; ++i) deep = Value::array({std::move(deep)});
  EXPECT_EQ(json::Marshal(deep).error().Text(), "json: exceeded max depth");
}

TEST(Marshal, Indent) {
  // Arrays are built with Value::array because a bare brace list of pairs that start with a string
  // becomes an object. In the result the prefix follows each line break but not the start of the
  // text, and empty containers stay on one line.
  Value v = {{"b", Value::array({1, 2})}, {"a", Value::object()}, {"c", Value::array()}};
  EXPECT_EQ(json::MarshalIndent(v, ">", "  ").value(),
            "{\n>  \"a\": {},\n>  \"b\": [\n>    1,\n>    2\n>  ],\n>  \"c\": []\n>}");
}

TEST(Marshal, OrderedKeepsInsertionOrder) {
  // Ordered keeps z before a, where Value would sort them; record encoding relies on this for its
  // field order.
  json::Ordered o = json::Ordered::object();
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(json::Marshal(o).value(), R"({"z":1,"a":2})");
}

TEST(Parse, NumbersBecomeDouble) {
  // Parse turns integers into doubles at each depth, here also inside arrays and nested objects.
  // "big" is 2^64, which no 64-bit integer holds but a double does exactly, and -0 must keep its
  // sign.
  auto v = json::Parse(R"({"i":8192,"neg":-3,"big":18446744073709551616,"f":1.25,"z":-0,"arr":[1,{"x":2}]})").value();
  EXPECT_TRUE(v["i"].is_number_float());
  EXPECT_EQ(v["i"].get<double>(), 8192.0);
  EXPECT_TRUE(v["neg"].is_number_float());
  EXPECT_EQ(v["big"].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(std::signbit(v["z"].get<double>()));
  EXPECT_TRUE(v["arr"][0].is_number_float());
  EXPECT_TRUE(v["arr"][1]["x"].is_number_float());
}

TEST(Parse, ExactKeepsIntegers) {
  // The first number is 2^53 + 1, the smallest positive integer a double cannot hold, so it shows
  // that nothing went through double. 1.0 and -0 are floats here too: an integer zero would lose
  // the sign.
  auto v =
      json::ParseExact(R"([9007199254740993,-9223372036854775808,18446744073709551615,18446744073709551616,1.0,-0])")
          .value();
  EXPECT_EQ(v[0].get<std::int64_t>(), 9007199254740993);
  EXPECT_EQ(v[1].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(v[2].is_number_unsigned());
  EXPECT_TRUE(v[3].is_number_float());  // beyond 64 bits
  EXPECT_TRUE(v[4].is_number_float());
  EXPECT_TRUE(v[5].is_number_float());
  EXPECT_TRUE(std::signbit(v[5].get<double>()));
  // Converts in place, so the array read exactly now holds only doubles, as Parse would have
  // given.
  json::NumbersToDouble(v);
  for (const auto& e : v) EXPECT_TRUE(e.is_number_float());
}

TEST(Parse, NumberRange) {
  // Too large is an error that quotes the literal, while too small (1e-400 below) quietly reads as
  // zero.
  EXPECT_EQ(ParseError("1e400"), "json: cannot unmarshal number 1e400 into Go value of type float64");
  EXPECT_EQ(ParseError("[-1e400]"), "json: cannot unmarshal number -1e400 into Go value of type float64");
  EXPECT_EQ(json::Parse("1e-400").value().get<double>(), 0.0);
  EXPECT_EQ(json::Parse("1e300").value().get<double>(), 1e300);
  EXPECT_EQ(json::Parse("8191.9").value().get<double>(), 8191.9);
}

TEST(Parse, SyntaxErrorsNameTheCharacterAndPlace) {
  // The message depends on the parser's state when it meets the character. In "01" the 0 is
  // already a whole number, so the 1 counts as text after the value; "tru" merely ends too soon,
  // while "trux" names the letter expected. A multi-byte character such as 运 is reported whole,
  // not by its first byte.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"01", "invalid character '1' after top-level value"},
      {"-", "unexpected end of JSON input"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.a", "invalid character 'a' after decimal point in numeric literal"},
      {"1e+a", "invalid character 'a' in exponent of numeric literal"},
      {std::string("\"a\x01\"", 4), "invalid character '\\x01' in string literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\q")", "invalid character 'q' in string escape code"},
      {R"("\u12x4")", "invalid character 'x' in \\u hexadecimal character escape"},
      {"\"abc", "unexpected end of JSON input"},
      {"{\"a\":[1,2", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xE8\xBF\x90", "invalid character '运' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.in), c.want) << c.in;
}

TEST(Parse, StringsDecodeEscapesAndRepairUtf8) {
  auto v = json::Parse(R"(["\u8fd0\u884c","\ud83d\ude00","\ud83d","\ude00x","\ud83d\u0041","\/\b\f"])").value();
  EXPECT_EQ(v[0], "运行");
  EXPECT_EQ(v[1], "\xF0\x9F\x98\x80");
  EXPECT_EQ(v[2], "\xEF\xBF\xBD");
  EXPECT_EQ(v[3], "\xEF\xBF\xBDx");
  // Split in two because A is a hex digit and would extend the \xBD escape; the x in the line
  // above is not one and needs no split.
  EXPECT_EQ(v[4],
            "\xEF\xBF\xBD"
            "A");
  EXPECT_EQ(v[5], "/\b\f");
  // Invalid UTF-8 bytes are read as U+FFFD.
  EXPECT_EQ(json::Parse("\"a\xFF\"").value(), "a\xEF\xBF\xBD");
}

// The later value replaces the earlier one outright, even with a different kind: the number 1
// gives way to an object.
TEST(Parse, DuplicateKeysLastWins) { EXPECT_EQ(json::Parse(R"({"a":1,"a":{"b":2}})").value()["a"]["b"], 2.0); }

TEST(Parse, DepthLimit) {
  auto nested = [](int n, char open, char close) { return std::string(n, open) + std::string(n, close); };
  // Exactly kMaxDepth levels are still accepted; one more is refused.
  EXPECT_TRUE(json::Parse(nested(json::kMaxDepth, '[', ']')).has_value());
  EXPECT_EQ(ParseError(nested(json::kMaxDepth + 1, '[', ']')), "exceeded max depth");
  std::string objs;
  // The <= makes kMaxDepth + 1 objects, matched by as many closing braces below, so the text is
  // well formed and depth is its only fault. Objects count towards the same limit as arrays.
  for (int i = 0; i <= json::kMaxDepth; ++i) objs += "{\"a\":";
  objs += "1" + std::string(json::kMaxDepth + 1, '}');
  EXPECT_EQ(ParseError(objs), "exceeded max depth");
  // Far deeper than any stack could take by recursion: still an error value.
  EXPECT_EQ(ParseError(std::string(5'000'000, '[')), "exceeded max depth");
}

TEST(Parse, HugeInput) {
  std::string big = "[";
  // Each object leaves a comma behind it, and the 8 MiB string added after the loop closes the
  // list. That makes 200,000 + 1 elements.
  for (int i = 0; i < 200'000; ++i) big += "{\"k\":\"" + std::to_string(i) + "\"},";
  big += "\"" + std::string(8 << 20, 'x') + "\"]";
  auto v = json::Parse(big);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->size(), 200'001u);
  EXPECT_EQ(v->back().get_ref<const std::string&>().size(), 8u << 20);
  // Drops the final ], so the parser reaches the end of a large text with the array still open.
  big.pop_back();
  EXPECT_EQ(ParseError(big), "unexpected end of JSON input");
}

TEST(Find, ExactFirstThenAnyCase) {
  auto v = json::Parse(R"({"Fields":1,"fields":2,"MODELID":3})").value();
  // An exact match wins even though "Fields" sorts earlier and also matches when case is ignored.
  EXPECT_EQ(*json::Find(v, "fields"), 2.0);
  EXPECT_EQ(*json::Find(v, "FIELDS"), 1.0);  // first in byte order
  EXPECT_EQ(*json::Find(v, "modelId"), 3.0);
  // The whole key must match, so "model" does not find "MODELID". Looking in something that is not
  // an object gives null as well.
  EXPECT_EQ(json::Find(v, "model"), nullptr);
  EXPECT_EQ(json::Find(Value::array({1}), "a"), nullptr);
}

// A record using every decoding helper.
struct Inner {
  std::string Name;
};
// Inner takes part in encoding and decoding through these free functions, declared beside it so
// that overload resolution finds them by its type.
json::Ordered ToJSON(const Inner& i) { return json::RecordEncoder().Put("name", i.Name).Done(); }
// The type_identity argument carries no data. It picks the overload, since C++ cannot choose one
// by return type alone.
json::Result<Inner> FromJSON(const Value& v, std::type_identity<Inner>) {
  Inner i;
  STATUS_RETURN_IF_ERROR(json::RecordDecoder(v, "pkg.Inner").Text("name", i.Name).Done());
  return i;
}
// Supplies the type name in error texts where an Inner is expected, also inside
// "map[string]pkg.Inner". It takes a pointer, so no Inner has to exist to ask for the name.
std::string_view ErrorTypeNameOf(const Inner*) { return "pkg.Inner"; }

// One field for each kind the encoder and decoder handle. M and A start as null, and the scalars
// are initialised so that an absent key leaves a known value.
struct Rec {
  std::string Text;
  std::int64_t I = 0;
  std::uint32_t U = 0;
  double D = 0;
  bool B = false;
  Value M;
  Value A;
  std::optional<Inner> Ptr;
  std::map<std::string, Inner> Inners;
  std::vector<std::string> List;
};
// The order of the calls is the order of the output. Put writes a field even when it is empty;
// PutOmitEmpty leaves out zero, false, null and empty maps.
json::Ordered ToJSON(const Rec& r) {
  return json::RecordEncoder()
      .Put("text", r.Text)
      .PutOmitEmpty("i", r.I)
      .PutOmitEmpty("u", r.U)
      .Put("d", r.D)
      .PutOmitEmpty("b", r.B)
      .Put("m", r.M)
      .PutOmitEmpty("a", r.A)
      .Put("ptr", r.Ptr)
      .PutOmitEmpty("inners", r.Inners)
      .Put("list", r.List)
      .Done();
}
// Fills `r` member by member (RecordDecoder's rules).
json::Status Fill(const Value& v, Rec& r) {
  // Kept apart from FromJSON so that a record which already holds values can be filled again,
  // which the null and merge rules need. The names given here also appear in error texts.
  return json::RecordDecoder(v, "pkg.Rec")
      .Text("text", r.Text)
      .Int("i", r.I)
      .Uint("u", r.U)
      .Number("d", r.D)
      .Bool("b", r.B)
      .Map("m", r.M)
      .Any("a", r.A)
      .Field("ptr", r.Ptr)
      .Field("inners", r.Inners)
      .Field("list", r.List)
      .Done();
}
json::Result<Rec> FromJSON(const Value& v, std::type_identity<Rec>) {
  // Starts from a blank record, and on error r is dropped, so a caller of Unmarshal never sees a
  // half-filled Rec.
  Rec r;
  STATUS_RETURN_IF_ERROR(Fill(v, r));
  return r;
}

TEST(Record, EncodesInDeclaredOrderWithOmitEmpty) {
  Rec r;
  // i, u, b, a and inners are empty and left out; the others appear in their empty forms, null for
  // m and ptr but [] for the list.
  EXPECT_EQ(json::Marshal(r).value(), R"({"text":"","d":0,"m":null,"ptr":null,"list":[]})");
  r.Text = "<t>";
  r.I = -5;
  r.U = 7;
  r.D = 2.5;
  r.B = true;
  // Inside m the keys come out sorted, a before z, because M is a Value; only the record's own
  // fields keep their declared order.
  r.M = {{"z", 1}, {"a", "运行"}};
  r.A = Value::array({1.0});
  r.Ptr = Inner{"p"};
  r.Inners["b"] = Inner{"2"};
  r.Inners["a"] = Inner{"1"};
  r.List = {"x"};
  EXPECT_EQ(json::Marshal(r).value(),
            R"({"text":"\u003ct\u003e","i":-5,"u":7,"d":2.5,"b":true,"m":{"a":"运行","z":1},"a":[1],)"
            R"("ptr":{"name":"p"},"inners":{"a":{"name":"1"},"b":{"name":"2"}},"list":["x"]})");
}

TEST(Record, DecodesCaseInsensitiveAndIgnoresUnknown) {
  // Keys match in any case (TEXT, U, NAME), and "other" is passed over without an error.
  auto read =
      json::Unmarshal<Rec>(R"({"TEXT":"t","i":9007199254740993,"U":7,"d":3,"b":true,"m":{"n":1,"s":"x"},)"
                           R"("a":[2],"ptr":{"NAME":"p"},"inners":{"k":{"name":"v"}},"list":["a","b"],"other":{}})");
  ASSERT_TRUE(read.has_value());
  const Rec& r = *read;
  EXPECT_EQ(r.Text, "t");
  EXPECT_EQ(r.I, 9007199254740993);  // exact: typed integers are not read through double
  EXPECT_EQ(r.U, 7u);
  EXPECT_EQ(r.D, 3.0);
  EXPECT_TRUE(r.B);
  // Numbers in Map and Any fields become doubles, although typed integers from the same text stay
  // exact.
  EXPECT_TRUE(r.M.at("n").is_number_float());
  EXPECT_TRUE(r.A[0].is_number_float());
  ASSERT_TRUE(r.Ptr.has_value());
  EXPECT_EQ(r.Ptr->Name, "p");
  EXPECT_EQ(r.Inners.at("k").Name, "v");
  EXPECT_EQ(r.List, (std::vector<std::string>{"a", "b"}));
}

TEST(Record, NullKeepsScalarsAndClearsReferences) {
  Rec r;
  r.Text = "keep";
  r.I = 3;
  r.M = {{"a", 1}};
  r.Ptr = Inner{"p"};
  // Fill is called directly because Unmarshal would start from a blank record. Null leaves the
  // string and the integer alone but empties the map and the optional.
  ASSERT_TRUE(Fill(*json::ParseExact(R"({"text":null,"i":null,"m":null,"ptr":null})"), r).has_value());
  EXPECT_EQ(r.Text, "keep");
  EXPECT_EQ(r.I, 3);
  EXPECT_TRUE(r.M.is_null());
  EXPECT_FALSE(r.Ptr.has_value());
  // A map that holds entries keeps them; equal keys are replaced.
  r.M = {{"a", 1}, {"b", 2}};
  ASSERT_TRUE(Fill(*json::ParseExact(R"({"m":{"b":3,"c":4}})"), r).has_value());
  // a is untouched, b is replaced and c is added. The new numbers are doubles, as in any decoded
  // map.
  EXPECT_EQ(r.M, (Value{{"a", 1}, {"b", 3.0}, {"c", 4.0}}));
}

TEST(Record, WrongKindsFailTheDecode) {
  // A wrong kind says just "number", while a number of the right kind that does not fit is quoted:
  // 1.5, 2^63 for int64, -1 and 2^32 for uint32. A nested failure names the inner record
  // (Inner.name), not the path to it. With two bad fields the first in decoding order is reported,
  // and a syntax error is reported as the parser words it.
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"text":1})", "json: cannot unmarshal number into Go struct field Rec.text of type string"},
      {R"({"i":"1"})", "json: cannot unmarshal string into Go struct field Rec.i of type int64"},
      {R"({"i":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Rec.i of type int64"},
      {R"({"i":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Rec.i of type int64"},
      {R"({"u":-1})", "json: cannot unmarshal number -1 into Go struct field Rec.u of type uint32"},
      {R"({"u":4294967296})", "json: cannot unmarshal number 4294967296 into Go struct field Rec.u of type uint32"},
      {R"({"d":"x"})", "json: cannot unmarshal string into Go struct field Rec.d of type float64"},
      {R"({"b":1})", "json: cannot unmarshal number into Go struct field Rec.b of type bool"},
      {R"({"m":[1]})", "json: cannot unmarshal array into Go struct field Rec.m of type map[string]interface {}"},
      {R"({"m":"x"})", "json: cannot unmarshal string into Go struct field Rec.m of type map[string]interface {}"},
      {R"({"ptr":true})", "json: cannot unmarshal bool into Go struct field Rec.ptr of type pkg.Inner"},
      {R"({"ptr":{"name":2}})", "json: cannot unmarshal number into Go struct field Inner.name of type string"},
      {R"({"inners":[]})", "json: cannot unmarshal array into Go struct field Rec.inners of type map[string]pkg.Inner"},
      {R"({"list":["a",1]})", "json: cannot unmarshal number into Go struct field Rec.list of type string"},
      {R"("x")", "json: cannot unmarshal string into Go value of type pkg.Rec"},
      {R"([])", "json: cannot unmarshal array into Go value of type pkg.Rec"},
      {R"({"text":1,"b":1})", "json: cannot unmarshal number into Go struct field Rec.text of type string"},
      {R"({"text":"x"} y)", "invalid character 'y' after top-level value"},
  };
  for (const auto& c : cases) {
    auto s = json::Unmarshal<Rec>(c.in);
    ASSERT_FALSE(s.has_value()) << c.in;
    EXPECT_EQ(s.error().Text(), c.want) << c.in;
  }
  // A top-level null is no error: the record simply stays as it was initialised.
  EXPECT_TRUE(json::Unmarshal<Rec>("null").has_value());
}

// calls tells which decoder ran: 1 from UnmarshalJSON, 0 from FromJSON.
struct Fast {
  int calls = 0;
};
json::Result<Fast> FromJSON(const Value&, std::type_identity<Fast>) { return Fast{}; }
json::Result<Fast> UnmarshalJSON(std::string_view, std::type_identity<Fast>) { return Fast{1}; }

TEST(Record, UnmarshalPrefersTheRecordsOwnTextDecoder) {
  // The text is not JSON, so success also shows that the parser was never asked.
  auto f = json::Unmarshal<Fast>("not even json");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->calls, 1);
}

TEST(Reader, MembersAndSkippingFollowParseRules) {
  // The order of calls matters: BeginObject first, then for each NextMember its value is read or
  // skipped before the next member, and Finish at the end to check what follows the object.
  json::Reader r(R"( {"a" : [1, {"x": "\u0041"}], "b": 2 , "c":{}} )");
  std::string key;
  ASSERT_TRUE(r.BeginObject());
  std::vector<std::string> keys;
  Value b;
  while (r.NextMember(key)) {
    keys.push_back(key);
    // Passing true keeps integers as integers, which the check on b further down relies on; the
    // other members are skipped unread.
    if (key == "b")
      ASSERT_TRUE(r.ReadValue(b, true));
    else
      ASSERT_TRUE(r.SkipValue());
  }
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.Finish());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(b.is_number_integer());

  // Errors inside skipped values are the parser's errors.
  for (std::string bad :
       {R"({"a":[1,]})", R"({"a":1e400})", R"({"a":)", R"({"a":1 "b":2})", R"({"a":1} x)", R"({,})"}) {
    json::Reader rr(bad);
    // The results of SkipValue are not looked at here, because an error stays in the reader and
    // ends the loop.
    ASSERT_TRUE(rr.BeginObject());
    while (rr.NextMember(key)) rr.SkipValue();
    // Needed for the case {"a":1} x, where all members are fine and the error is only found after
    // the closing brace.
    rr.Finish();
    EXPECT_FALSE(rr.ok()) << bad;
    EXPECT_EQ(rr.error(), ParseError(bad)) << bad;
  }
  // The object itself is one level, so kMaxDepth arrays inside it go one past the limit even
  // though SkipValue sees only the arrays.
  std::string deep = "{\"a\":" + std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']') + "}";
  json::Reader rd(deep);
  ASSERT_TRUE(rd.BeginObject());
  ASSERT_TRUE(rd.NextMember(key));
  EXPECT_FALSE(rd.SkipValue());
  EXPECT_EQ(rd.error(), "exceeded max depth");
  EXPECT_EQ(ParseError(deep), "exceeded max depth");
}

TEST(Stream, EncoderWritesLinesDecoderReadsValues) {
  std::ostringstream out;
  json::Encoder enc(out);
  // Encode ends each value with a line break, so a stream of values holds one per line.
  ASSERT_TRUE(enc.Encode(Value{{"b", 1}, {"a", "<"}}).has_value());
  ASSERT_TRUE(enc.Encode(Value(2.5)).has_value());
  EXPECT_EQ(out.str(), "{\"a\":\"\\u003c\",\"b\":1}\n2.5\n");

  // Braces and an escaped quote inside a string must not end the value, and true{"x":1} shows that
  // values may touch without a space.
  std::istringstream in(R"({"a":"}{\""} [1,[2]] 3 "s" true{"x":1})"
                        "\n");
  json::Decoder dec(in);
  std::vector<std::string> got;
  while (true) {
    auto v = dec.Decode<Value>();
    if (!v) {
      // The end of the input between values is reported as the error "EOF", which is how a reading
      // loop knows to stop.
      EXPECT_EQ(v.error().Text(), "EOF");
      break;
    }
    got.push_back(json::Marshal(*v).value());
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"({"a":"}{\""})", "[1,[2]]", "3", R"("s")", "true", R"({"x":1})"}));

  // Input that stops inside a value is different from "EOF": the first value is still delivered,
  // then the cut one is a syntax error.
  std::istringstream cut(R"({"a":1} {"b":)");
  json::Decoder dec2(cut);
  EXPECT_TRUE(dec2.Decode<Value>().has_value());
  EXPECT_EQ(dec2.Decode<Value>().error().Text(), "unexpected end of JSON input");
  std::istringstream bad(R"({"a" 1})");
  json::Decoder dec3(bad);
  EXPECT_EQ(dec3.Decode<Value>().error().Text(), "invalid character '1' after object key");
}

}  // namespace

namespace {

// Numbers take shortcuts for short literals; every reading must still be the
// correctly rounded one that the full conversion gives.
TEST(Parse, NumbersMatchFullConversion) {
  // Picked by hand around the hard spots: signed zeros, the largest and smallest doubles, 15 and
  // 16 digits, 1e22 and 1e23, and both sides of the 64-bit integer limits. The last one has 401
  // digits before its exponent yet equals 1.
  std::vector<std::string> literals = {"0",
                                       "-0",
                                       "0.0",
                                       "-0.0",
                                       "1",
                                       "-1",
                                       "8192",
                                       "8191.9",
                                       "12.5",
                                       "0.1",
                                       "0.3",
                                       "1.7976931348623157e308",
                                       "2.2250738585072014e-308",
                                       "4.9e-324",
                                       "1e22",
                                       "1e23",
                                       "123456789012345",
                                       "1234567890123456",
                                       "9007199254740993",
                                       "0.000000000000000000001",
                                       "3.141592653589793",
                                       "1E+2",
                                       "1e-22",
                                       "5e-23",
                                       "99999999999999999999",
                                       "18446744073709551615",
                                       "18446744073709551616",
                                       "-9223372036854775808",
                                       "-9223372036854775809",
                                       "0.1e1",
                                       "100e-2",
                                       "123.456e-5",
                                       "7e-10",
                                       "1" + std::string(400, '0') + "e-400"};
  // A spread of generated decimals around the shortcut's limits.
  unsigned seed = 12345;
  for (int i = 0; i < 2000; ++i) {
    // Unsigned overflow wraps by definition, and the seed is fixed, so each run tests the same
    // literals.
    seed = seed * 1103515245 + 12345;
    std::uint64_t m = seed % 1000000000000000ull;
    seed = seed * 1103515245 + 12345;
    // Gives exponents from -30 to 29.
    int e = static_cast<int>(seed % 60) - 30;
    literals.push_back(std::to_string(m) + "e" + std::to_string(e));
    literals.push_back("0." + std::to_string(m));
  }
  for (const auto& lit : literals) {
    double want = std::strtod(lit.c_str(), nullptr);
    auto v = json::Parse(lit);
    ASSERT_TRUE(v.has_value()) << lit;
    double got = v->get<double>();
    // Compares the bits, because == would take -0 for 0.
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << lit << " " << got << " " << want;
    auto exact = json::ParseExact(lit);
    ASSERT_TRUE(exact.has_value()) << lit;
    // The second route to a double goes through the exact integer and must round the same way:
    // 9007199254740993 lies halfway between two doubles and becomes 9007199254740992 on both.
    json::NumbersToDouble(*exact);
    double via_exact = exact->get<double>();
    EXPECT_EQ(std::memcmp(&via_exact, &want, sizeof want), 0) << lit;
  }
  // Skipped values still reject what cannot be a double.
  for (std::string bad : std::vector<std::string>{"1e309", "1" + std::string(309, '0'), "0.1e310", "1e100000000"}) {
    // 1 with 309 zeros and 0.1e310 are both 1e309, past the largest double of about 1.8e308, so
    // the range must be judged by value and not by the written exponent.
    const std::string text = "{\"a\":" + bad + "}";
    json::Reader r(text);
    std::string key;
    ASSERT_TRUE(r.BeginObject());
    ASSERT_TRUE(r.NextMember(key));
    EXPECT_FALSE(r.SkipValue()) << bad;
    // The bare literal gives the same message as the skipped member, so the text names the number
    // but not the key it stood under.
    EXPECT_EQ(r.error(), ParseError(bad)) << bad;
  }
}

}  // namespace
