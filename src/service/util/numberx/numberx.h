// Numbers: pulling them out of free text, and fitting doubles into int64.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace service::util::numberx {

// Whether `d` truncated toward zero fits in an int64: -2^63 <= d < 2^63.
// NaN and the infinities do not fit.
constexpr bool FitsInt64(double d) noexcept { return d >= -9223372036854775808.0 && d < 9223372036854775808.0; }

// `d` truncated toward zero to an int64; nothing when it does not fit.
//   2.9 -> 2   -2.9 -> -2   -2^63 -> -2^63   2^63, NaN, inf -> nothing
constexpr std::optional<std::int64_t> TruncateToInt64(double d) noexcept {
  if (!FitsInt64(d)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// The leftmost match of -?\d+(\.\d+)? in `data` (ASCII digits): an optional
// minus sign directly before the digits, and a fraction only when a point is
// followed by at least one digit. "" when `data` holds no digit.
//   "温度-12.5度" -> "-12.5"   "v1.2.3" -> "1.2"   ".5" -> "5"   "- 3" -> "3"
std::string GetNumberExp(std::string_view data);

}  // namespace service::util::numberx
