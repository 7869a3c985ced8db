// Answers of the InfluxDB 1.x query API: the decode into results, series
// and cells, the number reading the running-time job applies to cells, and
// the printed forms.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "check.h"
#include "service/init/influxdb/answer.h"

namespace influxdb = service::init::influxdb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  auto resp = influxdb::DecodeResponse(body);
  if (!resp) {
    FUZZ_CHECK(!resp.error().Text().empty());
    return 0;
  }
  std::string shown;
  for (const auto& result : resp->Results) {
    influxdb::AppendDefaultForm(shown, result, true);
    for (const auto& series : result.Series) {
      for (const auto& row : series.Values) {
        for (const auto& cell : row) {
          if (const auto* num = std::get_if<influxdb::Number>(&cell)) {
            (void)num->Float64();
            (void)num->Int64();
          }
          influxdb::AppendDefaultForm(shown, cell, false);
        }
      }
    }
  }
  return 0;
}
