// Answers of the InfluxDB 1.x query API read row by row, in pieces whose
// sizes the input chooses, against the whole-answer decoder: an answer the
// whole-answer decoder reads is read row by row too, with the same series,
// rows and cells (numbers compared by their values) and the same rest.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "service/init/influxdb/answer.h"
#include "service/init/influxdb/rows.h"

namespace influxdb = service::init::influxdb;

namespace {

class Recorder final : public influxdb::RowVisitor {
 public:
  bool Series(const influxdb::SeriesHead& h) override {
    std::string line = "S" + std::to_string(h.StatementId) + "|" + std::string(h.Name) + "|";
    for (const auto& [k, v] : h.Tags) line += k + "=" + v + ";";
    for (const auto& c : h.Columns) line += c + ";";
    log.push_back(line);
    return true;
  }
  void Row(std::span<const influxdb::CellView> cells) override {
    std::string line = "R";
    for (const auto& c : cells) {
      line += "|" + std::to_string(static_cast<int>(c.kind));
      if (c.kind == influxdb::CellView::Kind::kNumber) {
        auto v = c.Float64();
        line += v ? std::to_string(*v) : "bad";
      } else if (c.kind == influxdb::CellView::Kind::kBool) {
        line += c.boolean ? "t" : "f";
      } else {
        line += c.text;
      }
    }
    log.push_back(line);
  }
  std::vector<std::string> log;
};

std::string Rest(const influxdb::Response& r) {
  std::string out = r.Err;
  for (const auto& res : r.Results) {
    out += "|" + std::to_string(res.StatementId) + ":" + res.Err;
    for (const auto& m : res.Messages) out += "," + m.Level + "=" + m.Text;
  }
  return out;
}

bool HasHighBytes(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::size_t step = 1 + in.Byte() % 64;
  const std::string body(in.Rest());

  std::size_t at = 0;
  Recorder got;
  auto rows = influxdb::DecodeRows(
      [&](char* buf, std::size_t n) -> service::errors::Result<std::size_t> {
        const std::size_t k = std::min({n, step, body.size() - at});
        std::memcpy(buf, body.data() + at, k);
        at += k;
        return k;
      },
      got);
  if (!rows) FUZZ_CHECK(!rows.error().Text().empty());

  auto whole = influxdb::DecodeResponse(body);
  if (!whole) {
    // The whole-answer decoder also refuses text that is not UTF-8; the row
    // decoder hands such bytes on as they are.
    FUZZ_CHECK(!rows || HasHighBytes(body));
    return 0;
  }
  // The one answer the row decoder refuses on purpose: a series whose tags
  // or columns come after rows it has handed over.
  if (!rows && rows.error().Text().starts_with("json: series ") && rows.error().Text().ends_with(" after its values"))
    return 0;
  FUZZ_CHECK(rows.has_value());
  Recorder want;
  influxdb::VisitRows(whole->Results, want);
  FUZZ_CHECK(got.log == want.log);
  FUZZ_CHECK(Rest(*rows) == Rest(*whole));
  return 0;
}
