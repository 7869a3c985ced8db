#include "service/init/mq/topic.h"

#include <cstddef>

namespace service::init::mq {

namespace {

// MQTT sends a string's length in two bytes, so this is the largest size it can carry. The limit
// counts bytes, not characters.
constexpr std::size_t kMaxTopicBytes = 65535;

errors::Status CheckCommon(std::string_view topic, std::string_view what) {
  if (topic.empty()) return errors::Fail(std::string("invalid ") + std::string(what) + ": empty string");
  if (topic.size() > kMaxTopicBytes)
    return errors::Fail(std::string("invalid ") + std::string(what) + ": longer than 65535 bytes");
  if (topic.find('\0') != std::string_view::npos)
    return errors::Fail(std::string("invalid ") + std::string(what) + ": contains a NUL character");
  return errors::Ok();
}

}  // namespace

std::string JoinTopic(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  SplitNInto(s, sep, n, out);
  return out;
}

void SplitNInto(std::string_view s, std::string_view sep, int n, std::vector<std::string>& out) {
  // Parts are assigned in place, so that a reused list keeps its strings'
  // storage from one topic to the next.
  std::size_t used = 0;
  auto add = [&](std::string_view part) {
    if (used < out.size())
      out[used].assign(part);
    else
      out.emplace_back(part);
    ++used;
  };
  auto count = [&] { return static_cast<int>(used); };
  if (n != 0) {
    if (sep.empty()) {  // never used by the transports: one part per byte
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (n > 0 && count() == n - 1) {
          add(s.substr(i));
          break;
        }
        add(s.substr(i, 1));
      }
    } else {
      std::size_t start = 0;
      while (n < 0 || count() < n - 1) {
        std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) break;
        add(s.substr(start, at - start));
        start = at + sep.size();
      }
      add(s.substr(start));
    }
  }
  out.resize(used);
}

errors::Status ValidateTopicName(std::string_view topic) {
  STATUS_RETURN_IF_ERROR(CheckCommon(topic, "topic"));
  if (topic.find_first_of("+#") != std::string_view::npos)
    return errors::Fail("invalid topic: wildcards \"+\" and \"#\" are not allowed in a published topic: " +
                        std::string(topic));
  return errors::Ok();
}

errors::Status ValidateTopicFilter(std::string_view filter) {
  STATUS_RETURN_IF_ERROR(CheckCommon(filter, "topic filter"));
  std::size_t start = 0;
  for (;;) {
    std::size_t end = filter.find('/', start);
    std::string_view level = filter.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Refuses "a/b#" because the level is more than "#", and "a/#/b" because another level
    // follows.
    if (level.find('#') != std::string_view::npos && (level != "#" || end != std::string_view::npos))
      return errors::Fail("invalid topic filter: \"#\" must be the whole last level: " + std::string(filter));
    if (level.find('+') != std::string_view::npos && level != "+")
      return errors::Fail("invalid topic filter: \"+\" must be a whole level: " + std::string(filter));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return errors::Ok();
}

bool TopicMatches(std::string_view filter, std::string_view topic) {
  // A shared subscription "$share/<group>/<filter>" matches what <filter> does.
  if (filter.starts_with("$share/") && filter.find('/', 7) != std::string_view::npos)
    filter.remove_prefix(filter.find('/', 7) + 1);
  // Runs after the shared prefix is removed, so the "$" rule looks at the inner filter's first
  // level.
  if (!topic.empty() && topic.front() == '$' && !filter.empty() && (filter.front() == '+' || filter.front() == '#'))
    return false;
  std::size_t f = 0, t = 0;
  for (;;) {
    std::size_t fe = filter.find('/', f);
    std::string_view flevel = filter.substr(f, fe == std::string_view::npos ? std::string_view::npos : fe - f);
    // Must come before the test for an ended topic: with filter "a/#" and topic "a", the second
    // round has no topic level left, yet it matches.
    if (flevel == "#") return true;                 // this level and all below, the parent level included
    if (t == std::string_view::npos) return false;  // topic ended, filter goes on
    std::size_t te = topic.find('/', t);
    std::string_view tlevel = topic.substr(t, te == std::string_view::npos ? std::string_view::npos : te - t);
    if (flevel != "+" && flevel != tlevel) return false;
    // The filter's last level matched, so the topic must end here too: "a/+" matches "a/b" but not
    // "a/b/c".
    if (fe == std::string_view::npos) return te == std::string_view::npos;
    f = fe + 1;
    t = te == std::string_view::npos ? std::string_view::npos : te + 1;
  }
}

}  // namespace service::init::mq
