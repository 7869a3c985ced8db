// Points and their InfluxDB 1.x line-protocol form.
//
// A Point is checked when it is made, so a batch either encodes as a whole
// or is refused before anything is sent. Names and values are escaped as the
// line protocol requires (measurement: comma and blank; tag keys, tag values
// and field keys: comma, blank and equals sign; string field values: double
// quote and backslash). What the protocol cannot carry at all is refused
// rather than sent in a form that the server would read differently: a line
// break in a name or tag, a name or tag ending in a backslash (it would
// escape the separator after it), a measurement beginning with "#" (a
// comment line), fields that are not finite numbers, booleans or text.
// Tags with an empty value are left out, as the server refuses them.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace service::init::influxdb {

using TimePoint = std::chrono::system_clock::time_point;
using Tags = std::map<std::string, std::string>;
using Fields = std::map<std::string, util::json::Value>;

class Point {
 public:
  const std::string& Name() const { return name_; }
  const Tags& tags() const { return tags_; }
  const Fields& fields() const { return fields_; }
  const std::optional<TimePoint>& Time() const { return time_; }

  // The point as one line without the line break. `precision` is "ns" (or
  // "n" or empty), "u", "ms", "s", "m" or "h": the timestamp is written in
  // that unit, truncated toward the past. A point without time carries no
  // timestamp (the server stamps it).
  std::string Line(std::string_view precision = "ns") const;
  // The point split into lines of at most `max_size` bytes, each with a part
  // of the fields and the same measurement, tags and time. Fails when one
  // field alone does not fit.
  errors::Result<std::vector<std::string>> SplitLines(std::string_view precision, std::size_t max_size) const;
  // A copy whose time is truncated toward the past to the precision's unit.
  Point Truncated(std::string_view precision) const;

 private:
  friend errors::Result<Point> NewPoint(std::string, Tags, Fields, std::optional<TimePoint>);
  std::string Prefix() const;                            // measurement and tags, escaped
  std::string Suffix(std::string_view precision) const;  // " <timestamp>" or empty
  std::string name_;
  Tags tags_;
  Fields fields_;
  std::optional<TimePoint> time_;
  std::map<std::string, std::string> encoded_fields_;  // escaped key -> encoded value
};

// Makes a point; fails with a text naming what cannot be written.
errors::Result<Point> NewPoint(std::string name, Tags tags, Fields fields, std::optional<TimePoint> time);

// Whether the precision text is one the server knows.
bool ValidPrecision(std::string_view precision);

// A batch of points and where it goes.
struct BatchPoints {
  std::string Precision = "ns";
  std::string Database;
  std::string RetentionPolicy;
  std::vector<Point> Points;
};

// The points in %v form (their lines, in the batch's precision).
void AppendDefaultForm(std::string& out, const Point& p, bool plus);

}  // namespace service::init::influxdb
