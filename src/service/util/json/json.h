// The one JSON codec configuration of the service and its library.
//
// Encoding:
//   - records keep their fields in declared order (they build an
//     nlohmann::ordered_json in that order, see ToJSON below);
//   - generic maps (nlohmann::json objects) are written with keys in
//     ascending byte order;
//   - "<", ">" and "&" are written as \u003c, \u003e, \u0026, as are
//     U+2028 and U+2029; other UTF-8 is written as is, invalid bytes as
//     \ufffd;
//   - floating point numbers in their shortest exact form.
// Decoding:
//   - numbers in untyped places become double (Value);
//   - keys are matched to record fields without regard to case (Find),
//     exact matches first; unknown keys are ignored.
//
// A record T takes part by providing, found by argument-dependent lookup:
//   nlohmann::ordered_json ToJSON(const T&);
//   errors::Status FromJSON(const Value&, T&);   // a wrong kind fails the decode
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "service/errors/error.h"

namespace service::util::json {

using Value = nlohmann::json;           // untyped value; objects keep keys sorted
using Ordered = nlohmann::ordered_json;  // record form; fields in declared order
using errors::Result;
using errors::Status;

// Appends `s` as a JSON string literal with the escaping rules above.
void AppendQuoted(std::string& out, std::string_view s);

Result<std::string> Marshal(const Value& v);
Result<std::string> Marshal(const Ordered& v);
Result<std::string> MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent);
Result<std::string> MarshalIndent(const Ordered& v, std::string_view prefix, std::string_view indent);

// Parses a JSON text into an untyped value (all numbers as double).
// The error text names what is wrong and where, like
// "invalid character 'x' looking for beginning of value".
Result<Value> Parse(std::string_view text);

// Looks up `key` in an object: exact match first, then without regard to
// case. nullptr when `obj` is not an object or holds no such key.
const Value* Find(const Value& obj, std::string_view key);

// Encodes any value with a ToJSON overload, or a Value/Ordered itself.
template <class T>
Result<std::string> Marshal(const T& v)
  requires requires { ToJSON(v); }
{
  return Marshal(Ordered(ToJSON(v)));
}

// Decodes `text` into a record with a FromJSON overload.
template <class T>
Status Unmarshal(std::string_view text, T& target)
  requires requires(const Value& j) { FromJSON(j, target); }
{
  STATUS_TRY(Value v, Parse(text));
  return FromJSON(v, target);
}

// Decodes into an untyped value.
inline Status Unmarshal(std::string_view text, Value& target) {
  STATUS_TRY(target, Parse(text));
  return {};
}

}  // namespace service::util::json
