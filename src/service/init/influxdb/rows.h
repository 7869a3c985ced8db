// A query answer read row by row as its bytes arrive.
//
// The rows of every series go to a RowVisitor while the answer is still
// being read; nothing of them is kept once the visitor has had them, so
// reading an answer holds a read buffer and one row, whatever its size.
// What is left of the answer (statement ids, messages, error texts) comes
// back as a Response whose results carry no series.
//
// A series' name, tags and columns are the members read before its
// "values", which is the order the server writes them in. An answer that
// puts "values" first has those rows held until its series object ends;
// one that puts "tags" or "columns" after rows already handed over fails,
// since those rows went out under the wrong head. Of a member that an object
// repeats, the first counts (for the whole-answer decoder too).
//
//   struct Count : RowVisitor {
//     bool Series(const SeriesHead& h) override { return h.Tags.contains("id"); }
//     void Row(std::span<const CellView> cells) override { ++rows; }
//     long rows = 0;
//   } count;
//   STATUS_TRY(Response rest, DecodeRows(read, count));
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/error.h"
#include "service/init/influxdb/answer.h"

namespace service::init::influxdb {

// One cell while it is handed over: the kinds of Cell, with texts as views
// that are valid for the call that hands them over only.
struct CellView {
  enum class Kind { kNull, kBool, kNumber, kString, kNested };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string_view text;  // the number's JSON text, or the string

  // The view of a record's cell (a nested JSON value is kNested, no text).
  static CellView Of(const Cell& c);
  // The number text read as a 64-bit floating point value, the same way as
  // Number::Float64; an error for any other kind.
  errors::Result<double> Float64() const;
};

// What comes before a series' rows; valid for the Series call only.
struct SeriesHead {
  int StatementId = 0;
  std::string_view Name;
  const std::map<std::string, std::string>& Tags;
  const std::vector<std::string>& Columns;
};

// Receives the rows of an answer, series by series, in answer order.
class RowVisitor {
 public:
  virtual ~RowVisitor() = default;
  // A series begins; false skips its rows.
  virtual bool Series(const SeriesHead& head) = 0;
  // One row of the series last begun, cells in the answer's order (which is
  // the column order).
  virtual void Row(std::span<const CellView> cells) = 0;
};

// Reads up to n bytes of an answer into buf: the count, 0 at the end, or the
// transfer's error.
using ReadFn = std::function<errors::Result<std::size_t>(char* buf, std::size_t n)>;

// Reads a whole answer through `read`, handing its rows to `visitor` as they
// are decoded. Fails with the read's error, or with the decoder's text when
// the bytes are no JSON or not shaped like an answer (the same texts as
// DecodeResponse gives for the shape); rows already handed over then belong
// to an answer that failed.
errors::Result<Response> DecodeRows(const ReadFn& read, RowVisitor& visitor);

// Hands the rows of decoded results to `visitor`, as DecodeRows would have.
void VisitRows(const std::vector<Result>& results, RowVisitor& visitor);

}  // namespace service::init::influxdb
