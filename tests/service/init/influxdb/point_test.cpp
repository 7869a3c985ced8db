/*
 * Checks how measurements turn into InfluxDB line protocol and how finished lines fill payloads of
 * bounded size. NewPoint either refuses its input with an error or yields a point, which Line
 * renders at a chosen time precision. SplitLines spreads a wide point over several lines that
 * repeat its tags and time, while PackDatagrams joins whole lines with newlines. Both take a byte
 * limit and return an error when one field or line cannot fit on its own.
 */
#include "service/init/influxdb/point.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "service/init/influxdb/client.h"

namespace service::init::influxdb {
namespace {

using namespace std::chrono_literals;
using Json = util::json::Value;

TimePoint At(int64_t ns) { return TimePoint(std::chrono::nanoseconds(ns)); }

TEST(PointTest, LinesEscapeWhatLineProtocolRequires) {
  struct Case {
    std::string name;
    Tags tags;
    Fields fields;
    std::optional<TimePoint> time;
    // The unit the time is cut to: 90'000'000'000 ns is 1.5 minutes and gives 1 with "m". Without
    // a time the line ends after its fields.
    std::string precision;
    std::string line;
  };
  // Integers carry the suffix i and doubles none, so Json(2) gives 2i but Json(2.0) a bare 2. The
  // unsigned 7 still comes out as 7i; 18446744073709551615, which no signed 64-bit integer holds,
  // gets u instead.
  const std::vector<Case> cases = {
      {"cpu",
       {{"host", "a"}},
       {{"v", Json(1.5)}},
       At(1'700'000'000'123'456'789),
       "ms",
       "cpu,host=a v=1.5 1700000000123"},
      {"cpu load,x",
       {{"a b=c", "d,e f=g"}},
       {{"k 1,=", Json(2)}},
       At(5'000'000'000),
       "s",
       "cpu\\ load\\,x,a\\ b\\=c=d\\,e\\ f\\=g k\\ 1\\,\\==2i 5"},
      {"m", {}, {{"s", Json("say \"hi\" \\ bye")}}, std::nullopt, "ms", "m s=\"say \\\"hi\\\" \\\\ bye\""},
      {"m", {}, {{"b", Json(true)}, {"f", Json(false)}}, At(0), "ns", "m b=true,f=false 0"},
      // Fields and tags come out in key order; an empty tag value is left out.
      {"m",
       {{"z", "1"}, {"a", "2"}, {"e", ""}},
       {{"y", Json(-3)}, {"x", Json(2.0)}},
       At(1'000'000),
       "ms",
       "m,a=2,z=1 x=2,y=-3i 1"},
      {"m",
       {},
       {{"u", Json(uint64_t{18446744073709551615ULL})}, {"v", Json(uint64_t{7})}},
       At(0),
       "ms",
       "m u=18446744073709551615u,v=7i 0"},
      {"m", {}, {{"v", Json(1e300)}, {"w", Json(0.1)}}, At(0), "ms", "m v=1e+300,w=0.1 0"},
      // Before 1970 the time is truncated toward the past.
      {"m", {}, {{"v", Json(1)}}, At(-1'500'000), "ms", "m v=1i -2"},
      {"m", {}, {{"v", Json(1)}}, At(90'000'000'000), "m", "m v=1i 1"},
      // Quotes and '#' inside a measurement are plain characters.
      {"we\"ird#", {}, {{"v", Json(1)}}, At(0), "u", "we\"ird# v=1i 0"},
  };
  for (const auto& c : cases) {
    auto p = NewPoint(c.name, c.tags, c.fields, c.time);
    // ASSERT rather than EXPECT, because p->Line below needs a value; p.error() is read only when
    // the check fails.
    ASSERT_TRUE(p.has_value()) << c.line << ": " << p.error().Text();
    EXPECT_EQ(p->Line(c.precision), c.line);
  }
}

TEST(PointTest, WhatCannotBeWrittenIsRefused) {
  struct Case {
    std::string what;
    std::string name;
    Tags tags;
    Fields fields;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"no measurement", "", {}, {{"v", Json(1)}}},
      {"comment line", "#cpu", {}, {{"v", Json(1)}}},
      {"line break in measurement", "cpu\nx v=1", {}, {{"v", Json(1)}}},
      {"line break in tag value", "cpu", {{"t", "a\nevil v=1"}}, {{"v", Json(1)}}},
      {"carriage return in tag key", "cpu", {{"t\r", "a"}}, {{"v", Json(1)}}},
      {"backslash ends tag value", "cpu", {{"t", "a\\"}}, {{"v", Json(1)}}},
      {"backslash ends measurement", "cpu\\", {}, {{"v", Json(1)}}},
      {"empty tag key", "cpu", {{"", "a"}}, {{"v", Json(1)}}},
      {"no fields", "cpu", {}, {}},
      {"empty field name", "cpu", {}, {{"", Json(1)}}},
      {"line break in field key", "cpu", {}, {{"a\nb", Json(1)}}},
      {"NaN", "cpu", {}, {{"v", Json(nan)}}},
      {"infinity", "cpu", {}, {{"v", Json(-inf)}}},
      {"null", "cpu", {}, {{"v", Json(nullptr)}}},
      {"array", "cpu", {}, {{"v", Json::array({1, 2})}}},
      {"object", "cpu", {}, {{"v", Json::object({{"a", 1}})}}},
  };
  for (const auto& c : cases) {
    auto p = NewPoint(c.name, c.tags, c.fields, At(0));
    EXPECT_FALSE(p.has_value()) << c.what;
  }
  // A line break inside a string field value is fine: it is quoted.
  EXPECT_TRUE(NewPoint("cpu", {}, {{"s", Json("a\nb")}}, At(0)).has_value());
  EXPECT_EQ(NewPoint("cpu", {}, {{"", Json(1)}}, At(0)).error().Text(), "point \"cpu\" has a field with an empty name");
}

TEST(PointTest, SplitLinesKeepsTagsAndTimeOnEveryPart) {
  Fields fields;
  // Each field takes 30 or 31 bytes, such as field_0="xxxxxxxxxxxxxxxxxxxx", so 40 of them need
  // over 1200 bytes and at least three lines of 512.
  for (int i = 0; i < 40; ++i) fields["field_" + std::to_string(i)] = Json(std::string(20, 'x'));
  auto p = NewPoint("wide", {{"id", "n1"}}, fields, At(7'000'000));
  ASSERT_TRUE(p.has_value());
  auto lines = p->SplitLines("ms", 512);
  ASSERT_TRUE(lines.has_value());
  EXPECT_GT(lines->size(), 1u);
  std::size_t field_count = 0;
  for (const auto& l : *lines) {
    EXPECT_LE(l.size(), 512u);
    EXPECT_TRUE(l.starts_with("wide,id=n1 ")) << l;
    EXPECT_TRUE(l.ends_with(" 7")) << l;
    // The tag id=n1 holds one '=' on each line, hence the - 1; the values are all x and add none.
    // A total other than 40 would mean a lost or repeated field.
    field_count += std::count(l.begin(), l.end(), '=') - 1;
  }
  EXPECT_EQ(field_count, 40u);

  auto huge = NewPoint("wide", {}, {{"s", Json(std::string(600, 'y'))}}, At(0));
  ASSERT_TRUE(huge.has_value());
  EXPECT_FALSE(huge->SplitLines("ms", 512).has_value());
  auto small = NewPoint("m", {}, {{"v", Json(1)}}, At(0));
  EXPECT_EQ(*small->SplitLines("ms", 512), std::vector<std::string>{"m v=1i 0"});
}

TEST(PackDatagramsTest, FillsDatagramsWithoutCuttingLines) {
  std::vector<std::string> lines;
  std::string all;
  for (int i = 0; i < 100; ++i) {
    lines.push_back("m,id=" + std::to_string(i) + " v=" + std::to_string(i * 7) + "i " + std::to_string(1000 + i));
    all += (i ? "\n" : "") + lines.back();
  }
  auto grams = PackDatagrams(lines, 512);
  ASSERT_TRUE(grams.has_value());
  std::string joined;
  for (const auto& g : *grams) {
    EXPECT_LE(g.size(), 512u);
    EXPECT_FALSE(g.empty());
    EXPECT_NE(g.back(), '\n');
    joined += (joined.empty() ? "" : "\n") + g;
  }
  EXPECT_EQ(joined, all);
  // As few datagrams as the lines allow: each one but the last is too full
  // to take the next line.
  EXPECT_LE(grams->size(), all.size() / 400 + 1);

  // A line of exactly the payload size fits; one byte more does not.
  EXPECT_EQ(PackDatagrams({std::string(512, 'a')}, 512)->size(), 1u);
  // One oversized line fails the call even though "x" would fit; an empty list is no error and
  // gives no datagrams.
  EXPECT_FALSE(PackDatagrams({"x", std::string(513, 'a')}, 512).has_value());
  EXPECT_TRUE(PackDatagrams({}, 512)->empty());
}

}  // namespace
}  // namespace service::init::influxdb
