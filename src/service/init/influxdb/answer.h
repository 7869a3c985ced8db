// The answer of an InfluxDB 1.x query, as the server's HTTP API sends it.
//
// Cells keep what the server wrote: a number stays the text of its JSON
// number (so 1, 1.0 and 1e3 are told apart and nothing is rounded on the
// way), times stay RFC 3339 text, strings are text, booleans booleans and
// missing values null. Nested arrays or objects, which the server does not
// send for InfluxQL answers, are kept as untyped JSON values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace service::init::influxdb {

// A JSON number cell, as its text.
// The JSON number text `text` read as a 64-bit floating point value; an
// error when it is no number or does not fit.
errors::Result<double> ParseFloat64(std::string_view text);

struct Number {
  std::string text;

  // The number read as a 64-bit floating point value; an error when the text
  // is no number or does not fit.
  errors::Result<double> Float64() const;
  // The number read as a signed 64-bit integer; an error when it has a
  // fraction or exponent, or does not fit.
  errors::Result<int64_t> Int64() const;

  friend bool operator==(const Number&, const Number&) = default;
};

// One cell: null, boolean, number text, text, or a nested JSON value.
using Cell = std::variant<std::nullptr_t, bool, Number, std::string, util::json::Value>;

struct Series {
  std::string Name;
  std::map<std::string, std::string> Tags;
  std::vector<std::string> Columns;
  std::vector<std::vector<Cell>> Values;
  bool Partial = false;
};

struct Message {
  std::string Level;
  std::string Text;
};

// The outcome of one statement.
struct Result {
  int StatementId = 0;
  std::vector<influxdb::Series> Series;
  std::vector<Message> Messages;
  std::string Err;  // empty on success
};

// A whole answer: the statements' results, or a response-level error text.
struct Response {
  std::vector<Result> Results;
  std::string Err;  // empty unless the request as a whole was refused
};

// Decodes a query answer body. Fails with the decoder's text when the body is
// no JSON or not shaped like an answer.
errors::Result<Response> DecodeResponse(std::string_view body);

// What %v and %+v print for these values (util/formatx). A record is "{",
// its fields' values separated by spaces, "}"; under %+v each value follows
// its field's name and a colon ("{Level:warning Text:...}"). A number prints
// the text the answer gave, an absent cell "<nil>".
void AppendDefaultForm(std::string& out, const Number& n, bool plus);
void AppendDefaultForm(std::string& out, const Cell& c, bool plus);
void AppendDefaultForm(std::string& out, const Series& s, bool plus);
void AppendDefaultForm(std::string& out, const Message& m, bool plus);
void AppendDefaultForm(std::string& out, const Result& r, bool plus);

}  // namespace service::init::influxdb
