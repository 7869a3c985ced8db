// Topics of received messages: splitting into parts (as handed to the
// handlers), the subscription match of the MQTT transport, and the topic
// rules checked before publishing or subscribing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "service/init/mq/topic.h"

namespace mq = service::init::mq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const int n = static_cast<int>(static_cast<std::int8_t>(in.Byte()));
  static constexpr std::string_view kSeps[] = {"/", ".", "//", ""};
  const std::string_view sep = kSeps[in.Byte() % 4];
  const std::string_view filter = in.Until('\n');
  const std::string_view topic = in.Rest();

  // Splitting: SplitN's rules, and the parts join back to the topic.
  auto parts = mq::SplitN(topic, sep, n);
  if (n == 0 || (sep.empty() && topic.empty())) {
    // n == 0 gives no parts, nor does an empty text split into bytes.
    FUZZ_CHECK(parts.empty());
  } else {
    FUZZ_CHECK(!parts.empty());
    if (n > 0) FUZZ_CHECK(parts.size() <= static_cast<std::size_t>(n));
    if (!sep.empty() || topic.empty()) FUZZ_CHECK(mq::JoinTopic(parts, sep) == topic);
  }
  // Splitting into a list already used by a longer topic gives the same parts.
  std::vector<std::string> reused{"left", "over", "from", "before", "x", "y"};
  mq::SplitNInto(topic, sep, n, reused);
  FUZZ_CHECK(reused == parts);

  // Matching and the topic rules.
  const bool filter_ok = mq::ValidateTopicFilter(filter).has_value();
  const bool topic_ok = mq::ValidateTopicName(topic).has_value();
  const bool matches = mq::TopicMatches(filter, topic);
  if (topic_ok) {
    // A topic is a filter that matches itself (a shared subscription's
    // prefix is not part of what it matches), and "#" matches every topic
    // outside the "$" ones.
    FUZZ_CHECK(mq::ValidateTopicFilter(topic).has_value());
    if (!topic.starts_with("$share/")) FUZZ_CHECK(mq::TopicMatches(topic, topic));
    if (topic.front() != '$') FUZZ_CHECK(mq::TopicMatches("#", topic));
  }
  (void)filter_ok;
  (void)matches;
  return 0;
}
