/*
 * Checks that GetNumberExp returns the leftmost number as written, taking a minus only directly
 * before the digits and a fraction only when digits follow the point, and gives an empty string
 * otherwise.
 */
#include "service/util/numberx/numberx.h"

#include <gtest/gtest.h>

namespace {

TEST(GetNumberExp, LeftmostMatch) {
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

}  // namespace
