#include "service/util/numberx/numberx.h"

namespace service::util::numberx {
namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// A direct scan finds the same match as the regular expression would,
// without building one on every call.
std::string GetNumberExp(std::string_view data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::size_t start = i;
    std::size_t j = i;
    if (data[j] == '-') {
      if (j + 1 >= data.size() || !IsDigit(data[j + 1])) continue;
      ++j;
    } else if (!IsDigit(data[j])) {
      continue;
    }
    while (j < data.size() && IsDigit(data[j])) ++j;
    if (j + 1 < data.size() && data[j] == '.' && IsDigit(data[j + 1])) {
      ++j;
      while (j < data.size() && IsDigit(data[j])) ++j;
    }
    return std::string(data.substr(start, j - start));
  }
  return "";
}

}  // namespace service::util::numberx
