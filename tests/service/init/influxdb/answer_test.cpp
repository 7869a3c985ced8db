/*
 * Feeds literal JSON bodies to the decoder and checks the typed answer that comes out. Number
 * cells keep the text the server sent and are converted only when a reader asks, so precision is
 * not lost on the way. An error reported inside a well-formed body counts as a decoded answer,
 * while broken JSON, wrongly typed fields and too deep nesting make the decoding itself fail.
 */
#include "service/init/influxdb/answer.h"

#include <gtest/gtest.h>

#include "service/util/formatx/formatx.h"

namespace service::init::influxdb {
namespace {

TEST(DecodeResponseTest, CellsKeepTheServersForm) {
  // The two rows together cover the kinds of cell: strings, numbers in several notations,
  // booleans, null, an array and an object. The statement id is 3 although it is the first result,
  // so it must come from the body and not from the position.
  const std::string body = R"({"results":[{"statement_id":3,"series":[{"name":"cpu","tags":{"id":"n1","record":"1"},
    "columns":["time","a","b","c","d","e","f","g","h"],
    "values":[["2024-05-01T08:30:00.25Z",1.50,-7,123456789012345678901234567890,1e3,"text",true,null,0.1],
              ["2024-05-01T08:40:00Z",18446744073709551615,-9223372036854775808,2.5E-3,0,"",false,[1,"x"],{"k":1}]],
    "partial":true}],"messages":[{"level":"warning","text":"deprecated"}]}]})";
  auto resp = DecodeResponse(body);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  ASSERT_EQ(resp->Results.size(), 1u);
  const Result& r = resp->Results[0];
  EXPECT_EQ(r.StatementId, 3);
  EXPECT_TRUE(r.Err.empty());
  ASSERT_EQ(r.Messages.size(), 1u);
  EXPECT_EQ(r.Messages[0].Level, "warning");
  EXPECT_EQ(r.Messages[0].Text, "deprecated");
  ASSERT_EQ(r.Series.size(), 1u);
  const Series& s = r.Series[0];
  EXPECT_EQ(s.Name, "cpu");
  EXPECT_EQ(s.Tags, (std::map<std::string, std::string>{{"id", "n1"}, {"record", "1"}}));
  EXPECT_EQ(s.Columns.size(), 9u);
  EXPECT_TRUE(s.Partial);
  ASSERT_EQ(s.Values.size(), 2u);

  const auto& row = s.Values[0];
  EXPECT_EQ(std::get<std::string>(row[0]), "2024-05-01T08:30:00.25Z");
  EXPECT_EQ(std::get<Number>(row[1]).text, "1.50");
  EXPECT_EQ(std::get<Number>(row[2]).text, "-7");
  // Thirty digits fit neither a 64-bit integer nor a double exactly, so only keeping the text
  // preserves them.
  EXPECT_EQ(std::get<Number>(row[3]).text, "123456789012345678901234567890");
  EXPECT_EQ(std::get<Number>(row[4]).text, "1e3");
  EXPECT_EQ(std::get<std::string>(row[5]), "text");
  EXPECT_EQ(std::get<bool>(row[6]), true);
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(row[7]));
  EXPECT_EQ(std::get<Number>(row[8]).text, "0.1");

  const auto& row2 = s.Values[1];
  EXPECT_EQ(std::get<Number>(row2[1]).text, "18446744073709551615");
  EXPECT_EQ(std::get<Number>(row2[2]).text, "-9223372036854775808");
  EXPECT_EQ(std::get<Number>(row2[3]).text, "2.5E-3");
  // An empty string stays a string and is not confused with null.
  EXPECT_EQ(std::get<std::string>(row2[5]), "");
  EXPECT_EQ(std::get<bool>(row2[6]), false);
  // Inside a nested value the numbers are plain JSON numbers, not Number cells, so they compare
  // with 1.0.
  EXPECT_EQ(std::get<util::json::Value>(row2[7]), util::json::Value::array({1.0, "x"}));
  EXPECT_EQ(std::get<util::json::Value>(row2[8]), util::json::Value::object({{"k", 1.0}}));

  // Number readers.
  EXPECT_DOUBLE_EQ(*std::get<Number>(row[1]).Float64(), 1.5);
  EXPECT_DOUBLE_EQ(*std::get<Number>(row[4]).Float64(), 1000);
  // The smallest 64-bit value must still convert. The two Int64 calls below give nothing: 1.50 is
  // no integer, and 18446744073709551615 is above the signed maximum.
  EXPECT_EQ(*std::get<Number>(row2[2]).Int64(), INT64_MIN);
  EXPECT_FALSE(std::get<Number>(row[1]).Int64().has_value());
  EXPECT_FALSE(std::get<Number>(row2[1]).Int64().has_value());
  EXPECT_FALSE((Number{"abc"}.Float64()).has_value());
  // Well formed but beyond the range of a double, so the reader gives no value rather than
  // infinity.
  EXPECT_FALSE((Number{"1e999"}.Float64()).has_value());

  EXPECT_EQ(util::formatx::Sprintf("%v", row[1]), "1.50");
  EXPECT_EQ(util::formatx::Sprintf("%v", row[7]), "<nil>");
}

TEST(DecodeResponseTest, ErrorTextsAtBothLevels) {
  // The decoding succeeds and the server's message lands in Err, so a caller has to check both the
  // returned state and this field.
  auto whole = DecodeResponse(R"({"error":"error parsing query: found EOF"})");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->Err, "error parsing query: found EOF");
  EXPECT_TRUE(whole->Results.empty());

  // One failed statement does not discard the others: the first result is kept, and the error
  // stays with the second.
  auto stmt = DecodeResponse(
      R"({"results":[{"statement_id":0,"series":[{"name":"a","columns":["x"],"values":[[1]]}]},
                     {"statement_id":1,"error":"database not found: x"}]})");
  ASSERT_TRUE(stmt.has_value());
  EXPECT_TRUE(stmt->Err.empty());
  ASSERT_EQ(stmt->Results.size(), 2u);
  EXPECT_EQ(stmt->Results[1].StatementId, 1);
  EXPECT_EQ(stmt->Results[1].Err, "database not found: x");

  auto empty = DecodeResponse(R"({"results":[{"statement_id":0}]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Results[0].Series.empty());
}

TEST(DecodeResponseTest, BodiesThatAreNoAnswerFail) {
  // The first six are empty, not JSON, cut off or not an object at the top. The rest are valid
  // JSON with a wrong type at one place, such as a number for a column name, a tag value or a row.
  for (const char* body :
       {"", "hello", "<html>502</html>", "{\"results\":[", "[1,2]", "\"text\"", R"({"results":5})",
        R"({"results":[{"series":[{"columns":[1]}]}]})", R"({"results":[{"series":[{"tags":{"a":1}}]}]})",
        R"({"results":[{"series":[{"values":[1]}]}]})", R"({"error":7})", R"({"results":[{"statement_id":"zero"}]})"}) {
    auto r = DecodeResponse(body);
    EXPECT_FALSE(r.has_value()) << body;
    if (!r) {
      EXPECT_FALSE(r.error().Text().empty());
    }
  }
  EXPECT_EQ(DecodeResponse("hello").error().Text(), "invalid character 'h' looking for beginning of value");
}

TEST(DecodeResponseTest, NestingDepthIsBoundedLikeTheSharedCodec) {
  // Six brackets and braces are open before the repeated part begins, so the total depth is depth
  // + 6. With kMaxDepth - 6 the body reaches the limit exactly, and with kMaxDepth - 5 it is one
  // level over.
  auto nested = [](int depth) {
    return R"({"results":[{"series":[{"values":[)" + std::string(depth, '[') + std::string(depth, ']') + "]}]}]}";
  };
  // The answer's own four levels and the row leave room for 994 more.
  auto deepest = DecodeResponse(nested(util::json::kMaxDepth - 6));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().Text();
  // The outermost repeated bracket is the row itself, and everything inside it forms a single
  // cell.
  EXPECT_EQ(deepest->Results.at(0).Series.at(0).Values.at(0).size(), 1u);
  // The second depth is far over the limit and must end in the same plain error as being one level
  // over.
  for (int depth : {util::json::kMaxDepth - 5, 100000}) {
    auto r = DecodeResponse(nested(depth));
    ASSERT_FALSE(r.has_value()) << depth;
    EXPECT_EQ(r.error().Text(), "exceeded max depth") << depth;
  }
}

}  // namespace
}  // namespace service::init::influxdb
