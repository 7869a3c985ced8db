/*
 * Maps a numeric status word to one of two status texts and builds the ordered part lists that the
 * bus joins into topics.
 */
#include "app/entity/status.h"

#include <cmath>
#include <cstdint>

namespace app::entity {

std::string_view StatusFromDCStatus(double value) {
  // -2^63 <= value < 2^63 after truncation; NaN fails both comparisons.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return kStatusStopped;
  // The range check has to come first, because converting a double outside the int64 range is
  // undefined behaviour. 8192.7 becomes 8192, which has bit 13 set.
  auto word = static_cast<std::int64_t>(value);  // truncates toward zero
  return (word & kDCStatusRunningMask) != 0 ? kStatusRunning : kStatusStopped;
}

std::vector<std::string> DataSubscription() { return {std::string(kTopicData), std::string(kTopicAll)}; }

std::vector<std::string> DataTopic(std::string_view project_id, std::string_view node_id) {
  return {std::string(kTopicData), std::string(project_id), std::string(node_id)};
}

std::vector<std::string> NodeTopic(std::string_view project_id, std::string_view node_id) {
  return {std::string(kTopicNode), std::string(project_id), std::string(node_id)};
}

}  // namespace app::entity
