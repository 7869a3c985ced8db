/*
 * Checks printf-style formatting with Go's verbs, and Go's shortest float form, against exact
 * expected strings. The tests share no state; Rec and the AppendDefaultForm overload beside it
 * show how a user type gets its %v text. Wrong or missing arguments are expected as markers inside
 * the result.
 */
#include "service/util/formatx/formatx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "service/errors/error.h"

namespace {

using service::util::formatx::FormatFloat;
using service::util::formatx::Sprintf;

struct Rec {
  std::string Name;
  int N;
};
// plus is true for %+v and picks the form with field names: Rec{"a", 1} gives {Name:a N:1} with it
// and {a 1} without.
void AppendDefaultForm(std::string& out, const Rec& r, bool plus) {
  out += plus ? "{Name:" + r.Name + " N:" + std::to_string(r.N) + "}" : "{" + r.Name + " " + std::to_string(r.N) + "}";
}

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("服务启动，运行模式：%s，版本号：%s，进程号：%d", "debug", "v3.0.4", 42),
            "服务启动，运行模式：debug，版本号：v3.0.4，进程号：42");
  EXPECT_EQ(Sprintf("%v %v %v %v", 1.5, 8192.0, true, std::string("x")), "1.5 8192 true x");
  EXPECT_EQ(Sprintf("%+v|%v", Rec{"a", 1}, Rec{"a", 1}), "{Name:a N:1}|{a 1}");
  // The sign counts towards the width: %05d pads -12 with two zeros to five characters, -0012.
  EXPECT_EQ(Sprintf("%.2f %5d|%-4s|%05d", 3.14159, 42, "ab", -12), "3.14    42|ab  |-0012");
  EXPECT_EQ(Sprintf("100%% %q", "a\"b"), "100% \"a\\\"b\"");
  EXPECT_EQ(Sprintf("%v", nlohmann::json::parse(R"({"b":[1,"x"],"a":null})")), "map[a:<nil> b:[1 x]]");
  EXPECT_EQ(Sprintf("%v", std::vector<int>{1, 2}), "[1 2]");
  EXPECT_EQ(Sprintf("%v", std::optional<int>{}), "<nil>");
}

TEST(Sprintf, WrongArgumentsLoseNothing) {
  EXPECT_EQ(Sprintf("%s %s", "a"), "a %!s(MISSING)");
  EXPECT_EQ(Sprintf("%s", "a", 2), "a%!(EXTRA 2)");
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("50%"), "50%!(NOVERB)");
}

TEST(Sprintf, ErrorsShowStackOnlyInDetailedForm) {
  auto e = service::errors::Error("boom").WithStack();
  EXPECT_EQ(Sprintf("%s|%v", e, e), "boom|boom");
  std::string detailed = Sprintf("%+v", e);
  // rfind from position 0 can match only at the start, so this is a prefix test. "boom\n" has five
  // characters, so the size check demands text after it.
  EXPECT_EQ(detailed.rfind("boom\n", 0), 0u) << detailed;
  EXPECT_GT(detailed.size(), 6u);
}

TEST(FormatFloat, ShortestLikeGo) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {-2.5, "-2.5"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;
}

}  // namespace

namespace {
TEST(Sprintf, PlusOnlyNamesFieldsForValues) {
  // %+v prints numbers like %v (the plus adds field names, never a sign);
  // %+d does sign them.
  EXPECT_EQ(Sprintf("%+v %+v %+d", 8192.0, 5, 5), "8192 5 +5");
}
}  // namespace
