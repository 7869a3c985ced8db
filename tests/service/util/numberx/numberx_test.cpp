/*
 * Table tests for taking the first decimal number out of a text and for turning a double into a
 * 64-bit integer. The second table is checked twice: the range predicate has to be true exactly
 * where the conversion gives a value.
 */
#include "service/util/numberx/numberx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(GetNumberExp, LeftmostMatch) {
  // A sign counts only right before a digit and a point only between digits, so "-.5" gives "5"
  // and "1." gives "1".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},          {"没有数字", ""}, {"abc-", ""},     {"42", "42"},           {"温度-12.5度", "-12.5"},
      {"v1.2.3", "1.2"}, {".5", "5"},      {"-.5", "5"},     {"- 3", "3"},           {"--7x", "-7"},
      {"1.", "1"},       {"1.a2", "1"},    {"a-1b-2", "-1"}, {"007.250", "007.250"}, {"x 3.14e5", "3.14"},
      {"１２3", "3"},  // full-width digits are not \d
  };
  for (const auto& c : cases) EXPECT_EQ(service::util::numberx::GetNumberExp(c.in), c.want) << c.in;
}

TEST(TruncateToInt64, TowardZeroWithinTheRange) {
  // The upper bound is exclusive: 2^63 is a double but not an int64, and the next double below it
  // is 2^63 - 1024.
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    double in;
    std::optional<std::int64_t> want;
  } cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {2.9, 2},
      {-2.9, -2},
      {8192.5, 8192},
      {-kTwo63, kMin},
      {std::nextafter(kTwo63, 0.0), 9223372036854774784},
      {kTwo63, std::nullopt},
      {std::nextafter(-kTwo63, -1e300), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {-std::numeric_limits<double>::infinity(), std::nullopt},
      {std::nan(""), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::util::numberx::TruncateToInt64(c.in), c.want) << c.in;
    EXPECT_EQ(service::util::numberx::FitsInt64(c.in), c.want.has_value()) << c.in;
  }
}

}  // namespace
