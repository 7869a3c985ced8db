// Schedule expressions from the configuration and the jobs: the parse, the
// next firing times of what parsed, and the duration parser of "@every".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "service/init/cron/schedule.h"

namespace cron = service::init::cron;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)cron::ParseDuration(text);

  auto schedule = cron::Parse(text);
  if (!schedule) {
    FUZZ_CHECK(!schedule.error().Text().empty());
    return 0;
  }
  FUZZ_CHECK(*schedule != nullptr);
  // 2026-03-01 12:34:56 UTC; each firing time is strictly after the last.
  cron::TimePoint t{std::chrono::duration_cast<cron::TimePoint::duration>(std::chrono::seconds(1772368496))};
  for (int i = 0; i < 3; ++i) {
    auto next = (*schedule)->Next(t);
    if (!next) break;
    FUZZ_CHECK(*next > t);
    t = *next;
  }
  return 0;
}
