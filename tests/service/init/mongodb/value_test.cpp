/*
 * Checks how store values pass through BSON, JSON and typed records, without a server. One
 * document holding many kinds of value is encoded and decoded in both directions, with the raw
 * BSON inspected through libbson iterators so that a matching mistake in encoder and decoder
 * cannot hide. Further tests cover ordered documents, array keys, refused input, ObjectID text and
 * the JSON conversion. The last part decodes a small record type through its own FromBSON, one
 * field at a time, and compares the exact error texts.
 */
#include "service/init/mongodb/value.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "service/init/mongodb/bson_codec.h"
#include "service/util/formatx/formatx.h"

namespace service::init::mongodb {
namespace {

// One value of every kind, nested the ways the store nests them.
Document EveryKind() {
  // FromHex yields an optional-like result; it is dereferenced unchecked because the literal is 24
  // valid hex digits.
  ObjectID id = *ObjectID::FromHex("65a1b2c3d4e5f60718293a4b");
  // Near pairs are deliberate test data: int64 5 would fit an int32 and 3.0 would fit an integer,
  // so a codec that narrows by value would change their type. The explicit length in "nul" keeps
  // the byte after the embedded NUL.
  return Document{
      {"_id", id},
      {"null", nullptr},
      {"t", true},
      {"f", false},
      {"i32", int32_t{-7}},
      {"i32max", std::numeric_limits<int32_t>::max()},
      {"i64", int64_t{1} << 40},
      {"i64small", int64_t{5}},
      {"dbl", 2.5},
      {"dblint", 3.0},
      {"text", "运行 \"quoted\" <&>"},
      {"empty", ""},
      {"nul", std::string("a\0b", 3)},
      {"date", DateTime{1700000000123}},
      {"before1970", DateTime{-1500}},
      {"arr", Array{int32_t{1}, "x", Array{}, Document{{"_id", "c"}}, nullptr}},
      {"doc", Document{{"nested", Document{{"deep", int64_t{9}}}}, {"list", Array{DateTime{0}}}}},
      {"emptydoc", Document{}},
  };
}

// Follows a dotted path, in which array elements are addressed by index ("arr.2"), and gives the
// type found there. A path that does not exist gives BSON_TYPE_EOD, so a comparison reports it
// instead of reading an unset iterator.
bson_type_t TypeOf(const bson_t* b, const char* dotted) {
  bson_iter_t it, found;
  EXPECT_TRUE(bson_iter_init(&it, b));
  if (!bson_iter_find_descendant(&it, dotted, &found)) return BSON_TYPE_EOD;
  return bson_iter_type(&found);
}

TEST(BSONCodec, EveryKindRoundTripsWithItsOwnBSONType) {
  Value in = EveryKind();
  auto enc = EncodeDocument(in);
  ASSERT_TRUE(enc) << enc.error().Text();
  // Borrowed from enc, which must stay alive for as long as b is read.
  const bson_t* b = enc->get();

  // Each kind is written as its own BSON type: widths are not merged.
  struct Case {
    const char* path;
    bson_type_t type;
  } cases[] = {
      {"_id", BSON_TYPE_OID},
      {"null", BSON_TYPE_NULL},
      {"t", BSON_TYPE_BOOL},
      {"i32", BSON_TYPE_INT32},
      {"i64", BSON_TYPE_INT64},
      {"i64small", BSON_TYPE_INT64},
      {"dbl", BSON_TYPE_DOUBLE},
      {"dblint", BSON_TYPE_DOUBLE},
      {"text", BSON_TYPE_UTF8},
      {"date", BSON_TYPE_DATE_TIME},
      {"arr", BSON_TYPE_ARRAY},
      {"arr.2", BSON_TYPE_ARRAY},
      {"arr.3", BSON_TYPE_DOCUMENT},
      {"doc.nested.deep", BSON_TYPE_INT64},
      {"emptydoc", BSON_TYPE_DOCUMENT},
  };
  // The path is printed on failure because the enum values alone would not tell which entry
  // differed.
  for (const auto& c : cases) EXPECT_EQ(TypeOf(b, c.path), c.type) << c.path;

  // "_id" leads the document, as the server stores it.
  bson_iter_t it;
  // An iterator starts before the first element, so one bson_iter_next is needed before the key
  // can be read.
  ASSERT_TRUE(bson_iter_init(&it, b));
  ASSERT_TRUE(bson_iter_next(&it));
  EXPECT_STREQ(bson_iter_key(&it), "_id");

  auto back = DecodeDocument(b);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(Value(*back), in);
  // Checks the length on its own: text cut at the NUL would have size 1, not 3.
  EXPECT_EQ(std::get<std::string>(back->at("nul").storage()).size(), 3u);

  // Encoding what was decoded gives the same bytes.
  auto again = EncodeDocument(Value(*back));
  ASSERT_TRUE(again);
  // Comparing bytes covers key order and length prefixes as well as the values.
  EXPECT_EQ(Bytes(again->get()), Bytes(b));
}

TEST(BSONCodec, OrderedDocumentsKeepTheirOrder) {
  // The keys z, a, m are neither ascending nor descending, and the nested y, b are out of order
  // too, so sorting at either level would show up.
  OrderedDocument sort{{"z", int32_t{1}}, {"a", int32_t{-1}}, {"m", OrderedDocument{{"y", 1.5}, {"b", "x"}}}};
  auto enc = EncodeDocument(Value(sort));
  ASSERT_TRUE(enc);
  auto back = DecodeOrdered(enc->get());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(Value(*back), Value(sort));

  // Decoded as unordered, the same data compares equal to the map form.
  auto unordered = DecodeDocument(enc->get());
  ASSERT_TRUE(unordered);
  // The expected value is built from Document at both levels, since DecodeDocument yields the
  // unordered form for nested documents as well.
  EXPECT_EQ(Value(*unordered),
            Value(Document{{"z", int32_t{1}}, {"a", int32_t{-1}}, {"m", Document{{"y", 1.5}, {"b", "x"}}}}));
}

TEST(BSONCodec, ArraysEncodeWithIndexKeys) {
  // Shaped like an aggregation pipeline, mixing an unordered and an ordered stage in one array.
  Array pipeline{Document{{"$match", Document{{"a", int32_t{1}}}}}, OrderedDocument{{"$sort", OrderedDocument{}}}};
  auto enc = EncodeArray(pipeline);
  ASSERT_TRUE(enc);
  EXPECT_EQ(TypeOf(enc->get(), "0"), BSON_TYPE_DOCUMENT);
  EXPECT_EQ(TypeOf(enc->get(), "1.$sort"), BSON_TYPE_DOCUMENT);
  // Two elements use the keys "0" and "1", so "2" must not be found.
  EXPECT_EQ(TypeOf(enc->get(), "2"), BSON_TYPE_EOD);
}

TEST(BSONCodec, RefusesWhatItCannotRepresent) {
  // Not a document at the top.
  for (const Value& v : {Value(int32_t{1}), Value("x"), Value(Array{}), Value()}) {
    // A BSON message is a document at its root, so a number, a text, an array and a null are each
    // refused there.
    auto enc = EncodeDocument(v);
    ASSERT_FALSE(enc) << v.KindName();
    EXPECT_NE(enc.error().Text().find("cannot encode"), std::string::npos);
  }
  // A NUL byte in a key, at any depth.
  auto nul = EncodeDocument(Value(Document{{"ok", Document{{std::string("a\0b", 3), 1}}}}));
  // BSON keys end at the first NUL, so writing "a\0b" would silently turn it into the key "a"; the
  // encoder has to fail instead.
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().Text().find("NUL"), std::string::npos) << nul.error().Text();

  // BSON types outside the value kinds fail the decoding and name the key.
  bson_t* raw =
      BCON_NEW("fine", BCON_INT32(1), "sub", "{", "blob", BCON_BIN(BSON_SUBTYPE_BINARY, (const uint8_t*)"ab", 2), "}");
  // Takes ownership at once, so the built document is freed even when an assertion below returns
  // early.
  BSONPtr owned(raw);
  auto dec = DecodeDocument(owned.get());
  ASSERT_FALSE(dec);
  // The message names the innermost key, "blob", and not the path "sub.blob".
  EXPECT_EQ(dec.error().Text(), "cannot decode BSON type 0x05 at key \"blob\"");
}

TEST(ObjectID, HexTextRoundTripsAndNewIDsDiffer) {
  auto id = ObjectID::FromHex("65A1b2c3d4e5f60718293a4b");
  ASSERT_TRUE(id);
  // The input has an upper-case A; the output is lower case, so the text form is normalised.
  EXPECT_EQ(id->Hex(), "65a1b2c3d4e5f60718293a4b");
  EXPECT_EQ(id->Bytes[0], 0x65);
  EXPECT_EQ(id->Bytes[11], 0x4b);
  // In turn: empty, 23 digits, 25 digits, and the right length of 24 but with a non-hex last
  // character.
  for (const char* bad : {"", "65a1b2c3d4e5f60718293a4", "65a1b2c3d4e5f60718293a4bb", "65a1b2c3d4e5f60718293a4g"}) {
    EXPECT_FALSE(ObjectID::FromHex(bad)) << bad;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string hex = ObjectID::New().Hex();
    ASSERT_EQ(hex.size(), 24u);
    ASSERT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(hex);
  }
  // A set drops duplicates, so 1000 entries after 1000 inserts means that no ID repeated.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(ValueJSON, ConvertsBothWays) {
  auto id = *ObjectID::FromHex("65a1b2c3d4e5f60718293a4b");
  Value v = Document{{"_id", id},
                     {"at", DateTime{1700000000120}},
                     {"old", DateTime{-1}},
                     {"whole", DateTime{0}},
                     {"n32", int32_t{1}},
                     {"n64", int64_t{1} << 40},
                     {"d", 0.5},
                     {"list", Array{true, nullptr, "x"}},
                     {"ord", OrderedDocument{{"b", 1}, {"a", 2}, {"b", 3}}}};
  auto j = ToJSON(v);
  auto text = util::json::Marshal(j);
  ASSERT_TRUE(text);
  // Keys come out sorted. Milliseconds lose trailing zeros (.120 becomes .12) and vanish when
  // zero, and -1 ms falls just before 1970. Of the repeated key "b" in the ordered document, the
  // first value, 1, is kept.
  EXPECT_EQ(*text,
            "{\"_id\":\"65a1b2c3d4e5f60718293a4b\",\"at\":\"2023-11-14T22:13:20.12Z\",\"d\":0.5,"
            "\"list\":[true,null,\"x\"],\"n32\":1,\"n64\":1099511627776,\"old\":\"1969-12-31T23:59:59.999Z\","
            "\"ord\":{\"a\":2,\"b\":1},\"whole\":\"1970-01-01T00:00:00Z\"}");

  // JSON integers become int32 when they fit, int64 otherwise; other numbers double.
  auto parsed =
      util::json::Value::parse(R"({"a":1,"b":-2147483649,"c":1.5,"d":18446744073709551615,"e":[{}],"f":null})");
  Value back = FromJSON(parsed);
  // The bounds are chosen on purpose: -2147483649 is one below the int32 minimum and so becomes
  // int64, while 18446744073709551615 exceeds int64 and becomes a double.
  Value want = Document{{"a", int32_t{1}},
                        {"b", int64_t{-2147483649LL}},
                        {"c", 1.5},
                        {"d", 18446744073709551615.0},
                        {"e", Array{Document{}}},
                        {"f", nullptr}};
  EXPECT_EQ(back, want);
  // Through the codec's own parser every number is a double.
  auto viaCodec = util::json::Parse(R"({"a":1})");
  ASSERT_TRUE(viaCodec);
  EXPECT_EQ(FromJSON(*viaCodec), Value(Document{{"a", 1.0}}));

  EXPECT_EQ(util::formatx::Sprintf("%v", Value(Document{{"a", Array{int32_t{1}, "x"}}})), "map[a:[1 x]]");
}

// Has one field for each decoding rule under test: plain text, an integer, an optional number and
// a list.
struct Tag {
  std::string ID;
  std::string Name;
  int64_t Count = 0;
  std::optional<double> Ratio;
  std::vector<std::string> Parents;
};
// The type_identity argument carries no data; it selects the overload for Tag, because C++ cannot
// overload on the return type. Fields are read in this order, and a failing one ends the decoding
// with its error.
Result<Tag> FromBSON(const Document& d, std::type_identity<Tag>) {
  Tag t;
  STATUS_TRY(t.ID, DecodeField<std::string>(d, "_id"));
  STATUS_TRY(t.Name, DecodeField<std::string>(d, "name"));
  STATUS_TRY(t.Count, DecodeField<int64_t>(d, "count"));
  STATUS_TRY(t.Ratio, DecodeField<std::optional<double>>(d, "ratio"));
  STATUS_TRY(t.Parents, DecodeField<std::vector<std::string>>(d, "parents"));
  return t;
}

TEST(RecordDecoding, AcceptsCompatibleKindsAndNamesTheKeyOnMismatch) {
  auto t = Decode<Tag>(
      Value(Document{{"_id", "a"}, {"count", 3.0}, {"ratio", int32_t{2}}, {"parents", Array{"p", nullptr}}}));
  // Kinds convert when nothing is lost: the double 3.0 fills the integer Count and the int32 2
  // fills the double Ratio.
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ID, "a");
  EXPECT_EQ(t->Name, "");  // missing key: empty
  EXPECT_EQ(t->Count, 3);
  EXPECT_EQ(t->Ratio, 2.0);
  EXPECT_EQ(t->Parents, (std::vector<std::string>{"p", ""}));  // null: empty
  auto nulls = Decode<Tag>(Value(Document{{"name", nullptr}, {"ratio", nullptr}, {"parents", nullptr}}));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->Name, "");
  EXPECT_EQ(nulls->Ratio, std::nullopt);
  EXPECT_TRUE(nulls->Parents.empty());
  // A null in place of the whole document decodes like an empty one, leaving the fields at their
  // defaults.
  auto none = Decode<Tag>(Value(nullptr));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ID, "");

  struct Case {
    Document doc;
    const char* error;
  } cases[] = {
      {{{"name", int32_t{5}}}, "error decoding key name: cannot decode int32 into a string"},
      {{{"count", 1.5}}, "error decoding key count: cannot decode double 1.5 into a 64-bit integer"},
      {{{"count", "7"}}, "error decoding key count: cannot decode string into a 64-bit integer"},
      {{{"parents", Array{"a", 1}}}, "error decoding key parents: index 1: cannot decode int32 into a string"},
      {{{"parents", "a"}}, "error decoding key parents: cannot decode string into a list"},
  };
  // Each document holds one bad field and omits the others; missing keys are accepted, so the
  // error can come from that field alone.
  for (const auto& c : cases) {
    auto st = FromBSON(c.doc, std::type_identity<Tag>{});
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().Text(), c.error);
  }
  // 1 << 40 is 1099511627776, beyond the int32 maximum of 2147483647, so it is refused rather than
  // truncated.
  auto st = Decode<int32_t>(Value(int64_t{1} << 40));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "1099511627776 overflows a 32-bit integer");
}

}  // namespace
}  // namespace service::init::mongodb
