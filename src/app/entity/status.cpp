#include "app/entity/status.h"

#include <cstdint>

#include "service/util/numberx/numberx.h"

namespace app::entity {

std::string_view StatusFromDCStatus(double value) {
  // The status word is the value truncated toward zero; one that does not
  // fit in 64 bits (NaN included) is no word, and reads as stopped.
  auto word = service::util::numberx::TruncateToInt64(value);
  if (!word) return kStatusStopped;
  return (*word & kDCStatusRunningMask) != 0 ? kStatusRunning : kStatusStopped;
}

std::vector<std::string> DataSubscription() { return {std::string(kTopicData), std::string(kTopicAll)}; }

std::vector<std::string> DataTopic(std::string_view project_id, std::string_view node_id) {
  return {std::string(kTopicData), std::string(project_id), std::string(node_id)};
}

std::vector<std::string> NodeTopic(std::string_view project_id, std::string_view node_id) {
  return {std::string(kTopicNode), std::string(project_id), std::string(node_id)};
}

}  // namespace app::entity
