// Pulling numbers out of free text.
#pragma once

#include <string>
#include <string_view>

namespace service::util::numberx {

// The leftmost match of -?\d+(\.\d+)? in `data` (ASCII digits): an optional
// minus sign directly before the digits, and a fraction only when a point is
// followed by at least one digit. "" when `data` holds no digit.
//   "温度-12.5度" -> "-12.5"   "v1.2.3" -> "1.2"   ".5" -> "5"   "- 3" -> "3"
std::string GetNumberExp(std::string_view data);

}  // namespace service::util::numberx
