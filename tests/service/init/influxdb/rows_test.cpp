#include "service/init/influxdb/rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "service/util/json/json.h"

namespace service::init::influxdb {
namespace {

// Writes down every series and row it is handed, in order; skips the series
// named "skip".
class Recorder final : public RowVisitor {
 public:
  bool Series(const SeriesHead& h) override {
    std::string line = "S " + std::to_string(h.StatementId) + " " + std::string(h.Name) + " {";
    for (const auto& [k, v] : h.Tags) line += k + "=" + v + ";";
    line += "} [";
    for (const auto& c : h.Columns) line += c + ";";
    log.push_back(line + "]");
    return h.Name != "skip";
  }
  void Row(std::span<const CellView> cells) override {
    std::string line = "R";
    for (const auto& c : cells) {
      line += " " + std::to_string(static_cast<int>(c.kind)) + ":";
      if (c.kind == CellView::Kind::kBool) line += c.boolean ? "true" : "false";
      line += c.text;
    }
    log.push_back(line);
  }
  std::vector<std::string> log;
};

// The rest of an answer, written down.
std::string Rest(const Response& r) {
  std::string out = "err=" + r.Err;
  for (const auto& res : r.Results) {
    out += " | " + std::to_string(res.StatementId) + " err=" + res.Err + " series=" + std::to_string(res.Series.size());
    for (const auto& m : res.Messages) out += " msg=" + m.Level + ":" + m.Text;
  }
  return out;
}

// `body` handed over `step` bytes per read.
ReadFn Reader(const std::string& body, std::size_t step) {
  auto at = std::make_shared<std::size_t>(0);
  return [&body, step, at](char* buf, std::size_t n) -> errors::Result<std::size_t> {
    std::size_t k = std::min({n, step, body.size() - *at});
    std::memcpy(buf, body.data() + *at, k);
    *at += k;
    return k;
  };
}

// Read row by row, in pieces of any size, an answer gives the visitor what
// the whole decoded answer holds, and the same rest; an answer that cannot
// be decoded fails either way.
TEST(DecodeRowsTest, ReadInPiecesItHandsOverWhatTheWholeAnswerHolds) {
  const std::string big = [] {
    std::string rows;
    for (int i = 0; i < 5000; ++i)
      rows += std::string(i ? "," : "") + "[\"2026-01-09T08:" + std::to_string(10 + i % 50) + ":00Z\"," +
              std::to_string(i % 7) + "]";
    return R"({"results":[{"statement_id":0,"series":[{"name":"m","tags":{"id":"a","record":"0"},"columns":["time","val"],"values":[)" +
           rows + "]}]}]}";
  }();
  auto nested = [](int depth) {
    return R"({"results":[{"series":[{"columns":["c"],"values":[)" + std::string(depth, '[') + std::string(depth, ']') +
           "]}]}]}";
  };
  const std::vector<std::string> bodies = {
      // Cells of every kind, escapes, an unknown member, messages.
      R"({"results":[{"statement_id":3,"series":[{"name":"cpu","tags":{"id":"n\u00e91","record":"1"},
        "columns":["time","val","s","b","n","x"],
        "values":[["2024-05-01T08:30:00.25Z",1.50,"t\"e\\x\/t\n",true,null,[1,{"k":[2]}]],
                  ["2024-05-01T08:40:00Z",-7e-3,"\ud83d\ude00 \u00e9x",false,0,{}]],
        "partial":true,"other":{"a":[1,2,{"b":null}]}}],"messages":[{"level":"warning","text":"deprecated"}]}]})",
      // Several results, one failed, a series skipped, one without tags.
      R"({"results":[{"statement_id":0,"series":[{"name":"skip","tags":{"id":"x"},"columns":["v"],"values":[[1],[2]]},
                                                  {"name":"keep","columns":["v"],"values":[[3]]}]},
                     {"statement_id":1,"error":"database not found: x"}]})",
      R"({"error":"error parsing query: found EOF"})",
      // Members in another order: the rows wait for the series' end.
      R"({"results":[{"series":[{"values":[[1,"a"],[2,"b"]],"columns":["v","w"],"tags":{"id":"z"},"name":"late"}]}]})",
      // Keys in another case, null members, blanks everywhere.
      " { \"Results\" : [ { \"Statement_ID\" : 2 , \"SERIES\" : [ { \"Name\" : null , \"Columns\" : [ \"v\" ] , "
      "\"Values\" : [ [ 1 ] , [ ] ] } ] , \"messages\" : null } ] , \"error\" : null } \n",
      R"({"results":[]})",
      // A series without rows is begun all the same.
      R"({"results":[{"series":[{"name":"empty","tags":{"id":"e"},"columns":["v"]},{"name":"none"}]}]})",
      R"({})",
      // Of repeated members the first counts, whatever the case of its key.
      R"({"results":[{"Messages":[{"level":"a","LEVEL":"b"}],"messages":[{"level":"c"}],"error":"x","Error":"y",)"
      R"("series":[{"name":"n","columns":["v"],"values":[[1]],"VALUES":[[2]]}],"series":[{"name":"m"}]}]})",
      std::string(R"({"error":"e"} )") + '\0' + "anything",
      big,
      nested(util::json::kMaxDepth - 6),
      // Undecodable.
      "",
      "hello",
      "{\"results\":[",
      "[1,2]",
      R"({"results":5})",
      R"({"results":[{"series":[{"columns":[1]}]}]})",
      R"({"results":[{"series":[{"tags":{"a":1}}]}]})",
      R"({"results":[{"series":[{"values":[1]}]}]})",
      R"({"error":7})",
      R"({"results":[{"statement_id":"zero"}]})",
      R"({"results":[{"statement_id":1.5}]})",
      R"({"results":[]} x)",
      R"({"results":[{"series":[{"columns":["a"],"values":[[01]]}]}]})",
      R"({"results":[{"series":[{"columns":["a"],"values":[["a	b"]]}]}]})",
      R"({"results":[{"series":[{"columns":["a"],"values":[[tru]]}]}]})",
      R"({"results":[{"series":[{"columns":["a"],"values":[["\ud800x"]]}]}]})",
      R"({"results":[{"series":[{"columns":["a"],"values":[["\udc00"]]}]}]})",
      nested(util::json::kMaxDepth - 5),
      big.substr(0, big.size() / 2),
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 120));
    auto whole = DecodeResponse(body);
    Recorder want;
    if (whole) VisitRows(whole->Results, want);
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(step);
      Recorder got;
      auto rest = DecodeRows(Reader(body, step), got);
      ASSERT_EQ(rest.has_value(), whole.has_value()) << (rest ? std::string("decoded") : rest.error().Text());
      if (!whole) {
        EXPECT_FALSE(rest.error().Text().empty());
        continue;
      }
      EXPECT_EQ(got.log, want.log);
      // The rest is the answer without its series.
      Response bare = *whole;
      for (auto& r : bare.Results) r.Series.clear();
      EXPECT_EQ(Rest(*rest), Rest(bare));
    }
  }
}

TEST(DecodeRowsTest, ErrorsNameWhatWentWrong) {
  struct Case {
    std::string body, error;
  };
  const std::vector<Case> cases = {
      {"hello", "invalid character 'h' looking for beginning of value"},
      {R"({"results":[{"series":[)", "unexpected end of JSON input"},
      {R"({"results":[{"series":[{"tags":{"a":1}}]}]})",
       "json: cannot unmarshal number into field tags of type string"},
      {R"([1])", "json: cannot unmarshal array into a query answer"},
      {R"({"results":[{"series":[{"columns":["v"],"values":[[1]],"tags":{"id":"a"}}]}]})",
       "json: series tags after its values"},
  };
  for (const auto& c : cases) {
    Recorder r;
    auto got = DecodeRows(Reader(c.body, 3), r);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().Text(), c.error) << c.body;
  }
  // A failing read ends the answer with the read's error.
  Recorder r;
  const std::string head = R"({"results":[{"series":[{"columns":["v"],"values":[[1],[2],)";
  std::size_t calls = 0;
  auto got = DecodeRows(
      [&](char* buf, std::size_t n) -> errors::Result<std::size_t> {
        if (calls++ > 0) return errors::Fail("transfer closed with 12 bytes remaining to read");
        std::size_t k = std::min(n, head.size());
        std::memcpy(buf, head.data(), k);
        return k;
      },
      r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "transfer closed with 12 bytes remaining to read");
}

}  // namespace
}  // namespace service::init::influxdb
