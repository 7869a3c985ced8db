// The rules the online check and the deadlines share about an asset's
// latest value: where it is kept, how its time is read, when it is stale,
// and the data messages that say an asset is online or offline.
//
// The latest values of a project's assets are the hash "<project>/data",
// one field "<asset>|DCSTATUS" per asset holding a JSON object whose "time"
// is the value's time in milliseconds since the epoch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/errors/error.h"

namespace app::bll {

// A latest value turns stale this many seconds after its time: stale at
// second `now` when its whole seconds plus this are before `now`.
inline constexpr std::int64_t kStaleAfterSeconds = 360;
// Whether a latest value at `value_second` (its time's whole seconds) is
// stale at second `now`.
constexpr bool StaleAt(std::int64_t value_second, std::int64_t now, std::int64_t threshold = kStaleAfterSeconds) {
  return value_second + threshold < now;
}
// The first second at which a value at `value_second` is stale.
constexpr std::int64_t FirstStaleSecond(std::int64_t value_second, std::int64_t threshold = kStaleAfterSeconds) {
  return value_second + threshold + 1;
}

// The hash of a project's latest values.
std::string LatestValuesKey(std::string_view project);
// The field of an asset's latest "DCSTATUS" value in that hash.
std::string LatestValueField(std::string_view asset);

// The "time" of a latest value's text: nullopt when the text is JSON null
// or an object without a numeric "time"; an error when it is no JSON
// object (or null).
service::errors::Result<std::optional<double>> LatestValueTime(std::string_view text);

// A latest value's time in milliseconds: truncated toward zero to 64 bits;
// a value that is not finite or does not fit counts as the oldest time.
std::int64_t MillisOf(double millis);

// The online (offline false) or offline data message of an asset of model
// `yjid`, as published on data/<project>/<asset>; empty in the unlikely
// case it cannot be encoded.
std::string OnlineDataMessage(const std::string& yjid, const std::string& asset, bool offline);

}  // namespace app::bll
