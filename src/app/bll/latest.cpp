/*
 * Names the Redis hash and field of an asset's latest value, reads that value's time, and builds
 * the online and offline messages. Reading takes two steps: LatestValueTime separates broken text
 * from a missing time, then MillisOf turns the double into whole milliseconds. The functions keep
 * no changing state.
 */
#include "app/bll/latest.h"

#include <limits>

#include "app/entity/data_message.h"
#include "app/entity/status.h"
#include "service/util/formatx/formatx.h"
#include "service/util/json/json.h"
#include "service/util/numberx/numberx.h"

namespace app::bll {

namespace errors = service::errors;
namespace json = service::util::json;

std::string LatestValuesKey(std::string_view project) { return service::util::formatx::Sprintf("%s/data", project); }

std::string LatestValueField(std::string_view asset) {
  std::string field;
  field.reserve(asset.size() + 1 + entity::kKeyDCStatus.size());
  field.append(asset).append("|").append(entity::kKeyDCStatus);
  return field;
}

errors::Result<std::optional<double>> LatestValueTime(std::string_view text) {
  // Decoded as a map: an object, or null for none.
  auto parsed = json::Parse(text);
  if (!parsed) return errors::Fail(parsed.error());
  auto latest = json::decode::Map(std::move(*parsed), json::Place{});
  if (!latest) return errors::Fail(latest.error());
  // JSON null passes the decoding above and ends here as no time, not as an error.
  if (!latest->is_object()) return std::nullopt;
  auto it = latest->find(entity::kKeyTime);
  if (it == latest->end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// 1700000000999.7 gives 1700000000999; NaN gives the smallest int64, which StaleAt can add its
// threshold to without overflow.
std::int64_t MillisOf(double millis) {
  return service::util::numberx::TruncateToInt64(millis).value_or(std::numeric_limits<std::int64_t>::min());
}

std::string OnlineDataMessage(const std::string& yjid, const std::string& asset, bool offline) {
  // Built on first use and then only copied into messages.
  static const json::Value offlineFields{{std::string(entity::kKeyOfflineFlag), 1},
                                         {std::string(entity::kKeyQTStatus), 2}};
  static const json::Value onlineFields{{std::string(entity::kKeyOfflineFlag), 0},
                                        {std::string(entity::kKeyQTStatus), 1}};
  entity::DataMessage msg;
  msg.ModelID = yjid;
  msg.NodeID = asset;
  msg.Uid = asset;
  msg.Fields = offline ? offlineFields : onlineFields;
  auto body = json::Marshal(msg);
  // An encoding failure shows only as an empty string, so callers must check for it.
  return body ? std::move(*body) : std::string();
}

}  // namespace app::bll
