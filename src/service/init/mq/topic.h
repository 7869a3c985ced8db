// Topic helpers shared by the bus transports.
//
// Callers never hand the bus a finished topic: they pass its parts, and the
// transport joins them with its own separator ("/" for MQTT). A received
// topic is split back for the handler on every occurrence of the separator,
// left to right, into the texts between them (empty ones included), limited
// by a count n:
//   n > 0   at most n parts, the last one holding the unsplit remainder;
//   n == 0  no parts at all;
//   n < 0   a part for every separator, and one more.
//   "data/p1/a1", n = 2 -> "data", "p1/a1"    "a//b", n = -1 -> "a", "", "b"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/errors/error.h"

namespace service::init::mq {

// The parts joined with `sep`; nothing is added in front or behind.
std::string JoinTopic(const std::vector<std::string>& parts, std::string_view sep);

// `s` split on `sep` into at most `n` parts (rules above). An empty `s`
// gives one empty part for n != 0 (with a non-empty `sep`). An empty `sep`
// splits into single bytes, the last part holding the remainder when n > 0.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
// The same into `out`, replacing its contents and reusing its strings.
void SplitNInto(std::string_view s, std::string_view sep, int n, std::vector<std::string>& out);

// MQTT topic rules (3.1.1, section 4.7).
//
// A topic a message is published to: not empty, no "+" or "#", no NUL, at
// most 65535 bytes. Checked before sending because the broker answers a bad
// topic by closing the connection, which this process treats as fatal.
errors::Status ValidateTopicName(std::string_view topic);
// A subscription filter: not empty, no NUL, at most 65535 bytes, "+" only as
// a whole level, "#" only as the whole last level.
errors::Status ValidateTopicFilter(std::string_view filter);
// Whether `topic` matches the subscription `filter` ("+" one level, "#" this
// level and everything below; wildcards at the first level do not match
// topics starting with "$"). A shared subscription "$share/<group>/<filter>"
// matches what <filter> matches.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace service::init::mq
