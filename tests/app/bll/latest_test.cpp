// The rules the online check and the deadlines share about a latest value.
#include "app/bll/latest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace app::bll {
namespace {

// Pins the exact text of both names, because data already stored under them is found only by the
// same bytes. The id goes in unchanged: a non-ASCII group keeps its bytes, and an empty asset id
// still gives a field, "|DCSTATUS", and no error.
TEST(LatestValue, KeyAndField) {
  EXPECT_EQ(LatestValuesKey("p1"), "p1/data");
  EXPECT_EQ(LatestValuesKey("默认"), "默认/data");
  EXPECT_EQ(LatestValueField("a-1"), "a-1|DCSTATUS");
  EXPECT_EQ(LatestValueField(""), "|DCSTATUS");
}

// Separates three results: a time, a readable text without a numeric time, and an error. An object
// or null never fails here, even when "time" is a string or the key is "Time"; an array, a bare
// scalar or a broken text does.
TEST(LatestValue, TimeOfATextAsTheCheckReadsIt) {
  struct Case {
    const char* text;
    // Left empty both for a text without a usable time and for an error; `error` tells the two
    // apart.
    std::optional<double> time;  // when read
    bool error;
  };
  const Case cases[] = {
      {R"({"time":1700000000123,"value":1})", 1700000000123.0, false},
      {R"({"time":1.5e12})", 1.5e12, false},
      {R"({"time":-1})", -1.0, false},
      {"null", std::nullopt, false},
      {"{}", std::nullopt, false},
      {R"({"time":"1700000000123"})", std::nullopt, false},
      {R"({"time":null})", std::nullopt, false},
      {R"({"Time":1})", std::nullopt, false},
      {"[1,2]", std::nullopt, true},
      {"17", std::nullopt, true},
      {R"("text")", std::nullopt, true},
      {"{", std::nullopt, true},
      {"", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = LatestValueTime(c.text);
    ASSERT_EQ(got.has_value(), !c.error) << (got ? "" : got.error().Text());
    // Compares optional with optional, so a missing time must be missing in the result too, not
    // read as 0.
    if (got) {
      EXPECT_EQ(*got, c.time);
    }
  }
  // The error is the decoder's, word for word.
  auto array = LatestValueTime("[1,2]");
  ASSERT_FALSE(array);
  EXPECT_NE(array.error().Text().find("array"), std::string::npos) << array.error().Text();
}

// Truncation goes toward zero, so -1.9 gives -1 and not -2. 9.2e18 still fits in int64, whose end
// is near 9.22e18; 1e19, NaN and infinity do not, and give the minimum.
TEST(LatestValue, MillisecondsTruncateAndOutOfRangeIsTheOldest) {
  constexpr auto kOldest = std::numeric_limits<std::int64_t>::min();
  struct Case {
    double millis;
    std::int64_t want;
  };
  const Case cases[] = {
      {1700000000123.9, 1700000000123},
      {-1.9, -1},
      {0.0, 0},
      {9.2e18, 9200000000000000000},
      {1e19, kOldest},
      {-1e19, kOldest},
      {std::nan(""), kOldest},
      {std::numeric_limits<double>::infinity(), kOldest},
  };
  for (const auto& c : cases) EXPECT_EQ(MillisOf(c.millis), c.want) << c.millis;
  // Stale after the threshold: a value at second 1000 is stale from 1361.
  EXPECT_FALSE(StaleAt(1000, 1360));
  // The default threshold is 360 seconds and the comparison is strict: an age of 360 is still
  // fresh, 361 is stale.
  EXPECT_TRUE(StaleAt(1000, 1361));
  EXPECT_FALSE(StaleAt(1000, 1002, 2));
  EXPECT_TRUE(StaleAt(1000, 1003, 2));
  // The first stale second is value + threshold + 1: 1000 + 360 + 1 = 1361, and with a threshold
  // of 2, 1003. It has to agree with StaleAt above.
  EXPECT_EQ(FirstStaleSecond(1000), 1361);
  EXPECT_EQ(FirstStaleSecond(1000, 2), 1003);
}

// Compares whole texts, so member order and the null and empty members count as well. The flag
// moves two fields together: false gives OFFLINEFLAG 0 with QTSTATUS 1, true gives 1 with 2.
TEST(LatestValue, OnlineAndOfflineDataMessages) {
  const std::string tail =
      R"(,"uid":"a1","time":0,"inputMap":null,"custom":null,"mapping":null,"source":"","onlineType":"","fieldTypes":null})";
  EXPECT_EQ(OnlineDataMessage("yj", "a1", false),
            R"({"modelId":"yj","nodeId":"a1","fields":{"OFFLINEFLAG":0,"QTSTATUS":1})" + tail);
  EXPECT_EQ(OnlineDataMessage("yj", "a1", true),
            R"({"modelId":"yj","nodeId":"a1","fields":{"OFFLINEFLAG":1,"QTSTATUS":2})" + tail);
}

}  // namespace
}  // namespace app::bll
