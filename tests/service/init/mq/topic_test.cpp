/*
 * Runs the topic helpers over tables of cases and compares what they return with hand-written
 * results. Splitting and joining take the separator as an argument, so both "/" and "." are tried.
 * Validation tells names, which may hold no wildcard, from filters, which may. Matching then
 * applies filters, including shared subscriptions, to concrete topics. The cases are independent
 * except in the split test, where one list is carried from case to case.
 */
#include "service/init/mq/topic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace service::init::mq {
namespace {

using Parts = std::vector<std::string>;

// A positive n caps the number of parts, 0 gives an empty list, and a negative n of whatever size
// means no cap. An empty topic still splits into one empty part unless n is 0.
TEST(SplitN, AtMostNPartsTheLastKeepsTheRest) {
  struct Case {
    std::string topic;
    int n;
    Parts want;
  };
  const Case cases[] = {
      {"data/proj/pump", 3, {"data", "proj", "pump"}},
      {"data/proj/pump/extra", 3, {"data", "proj", "pump/extra"}},  // remainder stays whole
      {"data/proj", 3, {"data", "proj"}},                           // fewer parts than n
      {"data/proj/pump", 0, {}},                                    // 0: no parts
      {"data/proj/pump/extra", -1, {"data", "proj", "pump", "extra"}},
      {"data/proj/pump/extra", -7, {"data", "proj", "pump", "extra"}},
      {"data/proj/pump", 1, {"data/proj/pump"}},
      {"data//pump/", -1, {"data", "", "pump", ""}},  // empty levels are kept
      {"", 3, {""}},
      {"", 0, {}},
      {"solo", 2, {"solo"}},
  };
  // One list reused through every case, as the receiving thread does:
  // leftovers of a longer topic never show in a shorter one.
  Parts reused{"left", "over", "from", "before", "x"};
  for (const auto& c : cases) {
    EXPECT_EQ(SplitN(c.topic, "/", c.n), c.want) << c.topic << " n=" << c.n;
    // The list is not cleared here, so SplitNInto has to do it. The n=0 case, for instance, starts
    // with the two parts of "data/proj" and must end with none.
    SplitNInto(c.topic, "/", c.n, reused);
    EXPECT_EQ(reused, c.want) << "reused list: " << c.topic << " n=" << c.n;
  }
  EXPECT_EQ(SplitN("data.proj.pump.extra", ".", 3), (Parts{"data", "proj", "pump.extra"}));
}

TEST(JoinTopic, JoinsWithSeparatorOnly) {
  EXPECT_EQ(JoinTopic({"data", "#"}, "/"), "data/#");
  EXPECT_EQ(JoinTopic({"data", "#"}, "."), "data.#");
  EXPECT_EQ(JoinTopic({"node", "p1", "n1"}, "/"), "node/p1/n1");
  EXPECT_EQ(JoinTopic({"only"}, "/"), "only");
  EXPECT_EQ(JoinTopic({}, "/"), "");
}

TEST(TopicValidation, NamesAndFilters) {
  struct Case {
    std::string topic;
    bool name_ok;
    bool filter_ok;
  };
  // The 65536-byte topic is one byte over what MQTT's two-byte length prefix can carry. The topic
  // with a NUL is built with an explicit length, as a plain literal would end at "da".
  const Case cases[] = {
      {"data/p/n", true, true},
      {"data/#", false, true},
      {"#", false, true},
      {"data/+/n", false, true},
      {"+", false, true},
      {"data/#/n", false, false},   // "#" not last
      {"data/a#", false, false},    // "#" not a whole level
      {"data/a+/n", false, false},  // "+" not a whole level
      {"", false, false},
      {std::string("da\0ta", 5), false, false},
      {std::string(65536, 'a'), false, false},
      {"data//n", true, true},
  };
  for (const auto& c : cases) {
    // Cutting the topic to 20 characters keeps a failure on the 65536-byte case readable.
    EXPECT_EQ(ValidateTopicName(c.topic).has_value(), c.name_ok) << c.topic.substr(0, 20);
    EXPECT_EQ(ValidateTopicFilter(c.topic).has_value(), c.filter_ok) << c.topic.substr(0, 20);
  }
  auto st = ValidateTopicName("data/+");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("data/+"), std::string::npos);
}

TEST(TopicMatches, Wildcards) {
  struct Case {
    std::string filter, topic;
    bool want;
  };
  // A wildcard in the first level must not match a topic that starts with "$"; such topics need
  // that level spelled out, as in "$SYS/#".
  const Case cases[] = {
      {"data/#", "data/p/n", true},
      {"data/#", "data", true},  // "#" covers the parent level too
      {"data/#", "datax/p", false},
      {"data/#", "node/p/n", false},
      {"data/+/n", "data/p/n", true},
      {"data/+/n", "data/p/m", false},
      {"data/+", "data/p/n", false},
      {"data/+", "data", false},
      {"data/+", "data/", true},
      {"data/p", "data/p", true},
      {"data/p", "data/p/n", false},
      {"data/p/n", "data/p", false},
      {"#", "anything/at/all", true},
      {"#", "$SYS/broker", false},
      {"+/broker", "$SYS/broker", false},
      {"$SYS/#", "$SYS/broker", true},
      // A shared subscription matches what its filter after the group does.
      {"$share/g/data/#", "data/p/n", true},
      {"$share/g/data/+/n", "data/p/n", true},
      {"$share/g/data/#", "node/p/n", false},
      {"$share/g/data/#", "$share/g/data/p", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TopicMatches(c.filter, c.topic), c.want) << c.filter << " ~ " << c.topic;
}

}  // namespace
}  // namespace service::init::mq
