// The one JSON codec configuration of the service and its library.
//
// Encoding:
//   - records keep their fields in declared order (they build an
//     nlohmann::ordered_json in that order, see ToJSON below); RecordEncoder
//     writes every field, or skips empty ones marked omit-empty;
//   - generic maps (nlohmann::json objects) are written with keys in
//     ascending byte order;
//   - "<", ">" and "&" are written as \u003c, \u003e, \u0026, as are
//     U+2028 and U+2029; other UTF-8 is written as is, invalid bytes as
//     \ufffd;
//   - floating point numbers in their shortest exact form, with an exponent
//     only below 1e-6 or from 1e21 on; NaN and infinities are an error.
// Decoding:
//   - numbers in untyped places become double (Value);
//   - keys are matched to record fields without regard to (ASCII) case
//     (Find): an exact match first, else the first match in byte order;
//     unknown keys are ignored; of duplicate keys the last one wins;
//   - strings: invalid UTF-8 bytes and lone surrogate escapes become U+FFFD;
//   - malformed input is an error value, never an exception or a crash.
//     Objects and arrays nested deeper than kMaxDepth levels are rejected
//     ("exceeded max depth"), which bounds the recursion of every walk over
//     a decoded value. Error texts read like
//     "invalid character 'x' looking for beginning of value" or
//     "unexpected end of JSON input".
//
// A record T takes part by providing, found by argument-dependent lookup:
//   Ordered ToJSON(const T&);
//   Result<T> FromJSON(const Value&, std::type_identity<T>);   // a wrong kind fails the decode
// and, optionally, a hand-written decoder straight from the text that
// Unmarshal then prefers (it must give the same results and errors):
//   Result<T> UnmarshalJSON(std::string_view, std::type_identity<T>);
// The decoders take the type as a tag, so that each lives beside its type
// and is found by argument-dependent lookup; callers name the type
// (Unmarshal<T>(text), Decode<T>(v)).
//
//   Ordered ToJSON(const Grant& g) {
//     return RecordEncoder().Put("duration", g.Duration).Put("startTime", g.StartTime).Done();
//   }
//   Result<Grant> FromJSON(const Value& v, std::type_identity<Grant>) {
//     Grant g;
//     STATUS_RETURN_IF_ERROR(
//         RecordDecoder(v, "Grant").Uint("duration", g.Duration).Text("startTime", g.StartTime).Done());
//     return g;
//   }
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "service/errors/error.h"

namespace service::util::json {

using Value = nlohmann::json;            // untyped value; objects keep keys sorted
using Ordered = nlohmann::ordered_json;  // record form; fields in declared order
using errors::Result;
using errors::Status;

// Objects and arrays may nest this many levels; deeper input is an error.
inline constexpr int kMaxDepth = 1000;

// Appends `s` as a JSON string literal with the escaping rules above.
void AppendQuoted(std::string& out, std::string_view s);

Result<std::string> Marshal(const Value& v);
Result<std::string> Marshal(const Ordered& v);
Result<std::string> MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent);
Result<std::string> MarshalIndent(const Ordered& v, std::string_view prefix, std::string_view indent);

// Parses a JSON text into an untyped value (all numbers as double).
Result<Value> Parse(std::string_view text);

// Parses like Parse, but integer literals that fit 64 bits stay integers
// (number_integer / number_unsigned), so typed integer fields decode
// exactly; record decoders turn them into double in untyped places.
Result<Value> ParseExact(std::string_view text);

// Looks up `key` in an object: exact match first, then without regard to
// case. nullptr when `obj` is not an object or holds no such key.
const Value* Find(const Value& obj, std::string_view key);

// Replaces every integer number inside `v` by its double value.
void NumbersToDouble(Value& v);

// The word for the JSON kind of `v` in type errors: "string", "number",
// "bool", "object", "array", "null".
std::string_view KindName(const Value& v);

// ---------------------------------------------------------------------------
// Pull reader over one JSON text, for decoders that go straight from text to
// a record. It applies exactly the rules of Parse/ParseExact; once a call
// fails every later call fails too and error() holds the text. It keeps a
// view of `text`, which must outlive it.
//
//   Reader r(text);
//   std::string key;
//   if (!r.BeginObject()) ...;
//   while (r.NextMember(key)) { if (key == "a") r.ReadValue(a); else r.SkipValue(); }
//   if (!r.ok() || !r.Finish()) ...;
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Consumes the '{' that must come next (after white space).
  bool BeginObject();
  // Reads the next member's key of the innermost open object and its ':'.
  // False at the object's closing '}' (consumed; ok() stays true) or on error.
  bool NextMember(std::string& key);
  // The same, with the key as a view: into the text when it holds no escape,
  // else into a buffer of the reader; valid until the next call.
  bool NextMember(std::string_view& key);
  // Reads one whole value. exact_numbers: as ParseExact, else as Parse.
  bool ReadValue(Value& out, bool exact_numbers = false);
  // Reads a string value (Peek() must be '"') into `out`, decoded as ReadValue would.
  bool ReadString(std::string& out);
  // Reads one whole value, checking it like ReadValue, and drops it.
  bool SkipValue();
  // Checks that only white space remains.
  bool Finish();
  // The next byte after white space (not consumed), or 0 at the end or after an error.
  char Peek();

  bool ok() const noexcept { return error_.empty(); }
  const std::string& error() const noexcept { return error_; }

 private:
  template <bool kBuild>
  bool ParseValue(Value* out, int depth, bool exact);
  bool ParseString(std::string& out, bool build);
  // Reads a string; `view` is the text itself when it has no escape or
  // invalid byte, else the decoded copy in `scratch`.
  bool ParseStringView(std::string_view& view, std::string& scratch);
  template <bool kBuild>
  bool ParseNumber(Value* out, bool exact);
  bool ParseLiteral(std::string_view word);
  bool Fail(std::string text);
  bool FailChar(std::string_view context);
  void SkipSpace() noexcept;

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;  // objects opened by BeginObject and not yet closed
  bool first_member_ = false;
  std::string key_scratch_;
  std::string error_;
};

// ---------------------------------------------------------------------------
// Typed decoding of single values. A value of the wrong kind fails with
//   json: cannot unmarshal <kind> into <place> of type <type>
// byte for byte, for example (the words are part of the service's texts):
//   json: cannot unmarshal string into Go struct field DataMessage.fields of type map[string]interface {}
// null gives the type's empty value (0, "", false; an absent map is null).

// Where a value sits, for error texts; formatted only when an error is made.
struct Place {
  std::string_view record;  // "entity.DataMessage"; empty for a whole value
  std::string_view field;   // the JSON key
  // "Go struct field DataMessage.fields", or "Go value".
  std::string Text() const;
};

namespace decode {

Status TypeError(const Value& v, const Place& where, std::string_view type_name);

Result<std::string> Text(const Value& v, const Place& where);
Result<std::int64_t> Int(const Value& v, const Place& where, std::string_view type_name = "int64");
Result<std::uint64_t> Uint(const Value& v, const Place& where, std::string_view type_name = "uint64");
Result<std::int32_t> Int32(const Value& v, const Place& where);
Result<std::uint32_t> Uint32(const Value& v, const Place& where);
Result<double> Number(const Value& v, const Place& where);
Result<bool> Bool(const Value& v, const Place& where);
// Any kind, which cannot fail; numbers become double.
Value Any(const Value& v);
Value Any(Value&& v);
// An object or null (an absent map).
Result<Value> Map(const Value& v, const Place& where);
Result<Value> Map(Value&& v, const Place& where);
// The same merged into `out`, which keeps what `v` does not name: an object
// `v` adds its keys to an object `out` (equal keys replaced, the others
// kept); null makes `out` null.
Status Map(const Value& v, Value& out, const Place& where);
Status Map(Value&& v, Value& out, const Place& where);

}  // namespace decode

// The type's name in type errors for a decoded C++ type: "string", "int64",
// "float64", "bool", "map[string]interface {}", "[]<elem>", "<record>" ...
template <class T>
std::string ErrorTypeName();

// A record: one with FromJSON.
template <class T>
concept JSONRecord = requires(const Value& v) {
  { FromJSON(v, std::type_identity<T>{}) } -> std::same_as<Result<T>>;
};

// ---------------------------------------------------------------------------
// Fills a record's fields from the members of one JSON object, field by
// field, for a record's FromJSON. Each call looks the key up with Find; a
// missing key or null leaves the field as it is. The first wrong kind is
// kept and returned by Done(); later calls then do nothing. A `v` that is
// null decodes nothing; one that is not an object fails with
// "json: cannot unmarshal <kind> into Go value of type <record>".
class RecordDecoder {
 public:
  RecordDecoder(const Value& v, std::string_view record);

  RecordDecoder& Text(std::string_view key, std::string& out);
  RecordDecoder& Int(std::string_view key, std::int64_t& out);
  RecordDecoder& Int(std::string_view key, std::int32_t& out);
  RecordDecoder& Uint(std::string_view key, std::uint64_t& out);
  RecordDecoder& Uint(std::string_view key, std::uint32_t& out);
  RecordDecoder& Number(std::string_view key, double& out);
  RecordDecoder& Bool(std::string_view key, bool& out);
  RecordDecoder& Any(std::string_view key, Value& out);
  RecordDecoder& Map(std::string_view key, Value& out);

  // A nested record, an optional record (null -> nullopt), a map or list of
  // records or texts; each element goes through FromJSON or the helpers above.
  template <class T>
  RecordDecoder& Field(std::string_view key, T& out);

  // Sets `out` to f(const Value&, const Place&) -> Result<T> for a member
  // that needs its own rule.
  template <class T, class F>
  RecordDecoder& Custom(std::string_view key, T& out, F&& f);

  Status Done() const { return status_; }

 private:
  // The member's value, or nullptr when absent/null or after an error.
  const Value* Member(std::string_view key);
  Place Where(std::string_view key) const { return Place{record_, key}; }
  // Moves a decoded member into its field, or keeps the error.
  template <class T>
  void Take(Result<T>&& r, T& out) {
    if (r) {
      out = std::move(*r);
    } else {
      status_ = errors::Fail(std::move(r).error());
    }
  }

  const Value* obj_ = nullptr;
  std::string_view record_;
  Status status_;
};

// `v` decoded as a T, any supported C++ type (used by RecordDecoder::Field
// and for whole values): std::string, integers, double, bool, Value, records
// with FromJSON, std::optional, std::vector, std::map<std::string, T>. null
// gives T{} (an empty optional, list or map).
template <class T>
Result<T> Decode(const Value& v, const Place& where = {});

// ---------------------------------------------------------------------------
// Builds a record's JSON object in declared field order.
class RecordEncoder {
 public:
  RecordEncoder() : obj_(Ordered::object()) {}

  // Writes the field whatever its value.
  template <class T>
  RecordEncoder& Put(std::string_view key, const T& v) {
    obj_[std::string(key)] = ToOrdered(v);
    return *this;
  }
  // Writes the field unless it is empty: false, 0, "", an absent optional or
  // map, an empty map or list. A record is never empty.
  template <class T>
  RecordEncoder& PutOmitEmpty(std::string_view key, const T& v) {
    if (!IsEmpty(v)) Put(key, v);
    return *this;
  }
  Ordered Done() { return std::move(obj_); }

  template <class T>
  static Ordered ToOrdered(const T& v);
  template <class T>
  static bool IsEmpty(const T& v);

 private:
  Ordered obj_;
};

// ---------------------------------------------------------------------------
// Encodes any value with a ToJSON overload, or a Value/Ordered itself.
template <class T>
Result<std::string> Marshal(const T& v) requires requires {
  ToJSON(v);
}
{ return Marshal(Ordered(ToJSON(v))); }

template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) requires requires {
  ToJSON(v);
}
{ return MarshalIndent(Ordered(ToJSON(v)), prefix, indent); }

// `text` decoded as a T: an untyped value (Parse), or a record through its
// UnmarshalJSON when it has one, else ParseExact + FromJSON.
template <class T>
requires(std::is_same_v<T, Value> || JSONRecord<T>) Result<T> Unmarshal(std::string_view text) {
  if constexpr (std::is_same_v<T, Value>) {
    return Parse(text);
  } else if constexpr (requires { UnmarshalJSON(text, std::type_identity<T>{}); }) {
    return UnmarshalJSON(text, std::type_identity<T>{});
  } else {
    STATUS_TRY(Value v, ParseExact(text));
    return FromJSON(v, std::type_identity<T>{});
  }
}

// ---------------------------------------------------------------------------
// Streaming forms. An Encoder writes each value as one line (Marshal's text
// and "\n"). A Decoder reads one JSON value after another from a stream;
// values may be separated by white space.
class Encoder {
 public:
  explicit Encoder(std::ostream& out) : out_(&out) {}
  void SetIndent(std::string prefix, std::string indent) {
    prefix_ = std::move(prefix);
    indent_ = std::move(indent);
  }
  Status Encode(const Value& v);
  Status Encode(const Ordered& v);
  template <class T>
  Status Encode(const T& v) requires requires {
    ToJSON(v);
  }
  { return Encode(Ordered(ToJSON(v))); }

 private:
  Status Write(Result<std::string> text);
  std::ostream* out_;
  std::string prefix_, indent_;
};

class Decoder {
 public:
  explicit Decoder(std::istream& in) : in_(&in) {}
  // The text of the next value; the error "EOF" when the stream holds no
  // further value, "unexpected end of JSON input" when it ends inside one.
  Result<std::string> NextText();
  // The next value decoded as a T (Unmarshal).
  template <class T>
  Result<T> Decode() {
    STATUS_TRY(std::string text, NextText());
    return Unmarshal<T>(text);
  }

 private:
  bool Fill();
  std::istream* in_;
  std::string buf_;
  std::size_t start_ = 0;
};

// ===========================================================================
// Template implementations.

namespace internal {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
}  // namespace internal

template <class T>
std::string ErrorTypeName() {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, std::string>)
    return "string";
  else if constexpr (std::is_same_v<D, bool>)
    return "bool";
  else if constexpr (std::is_same_v<D, double>)
    return "float64";
  else if constexpr (std::is_same_v<D, float>)
    return "float32";
  else if constexpr (std::is_same_v<D, std::int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<D, std::int32_t>)
    return "int32";
  else if constexpr (std::is_same_v<D, std::uint64_t>)
    return "uint64";
  else if constexpr (std::is_same_v<D, std::uint32_t>)
    return "uint32";
  else if constexpr (std::is_same_v<D, Value> || std::is_same_v<D, Ordered>)
    return "interface {}";
  else if constexpr (internal::IsOptional<D>::value)
    return "*" + ErrorTypeName<typename D::value_type>();
  else if constexpr (internal::IsVector<D>::value)
    return "[]" + ErrorTypeName<typename D::value_type>();
  else if constexpr (internal::IsStringMap<D>::value)
    return "map[string]" + ErrorTypeName<typename D::mapped_type>();
  else if constexpr (requires { ErrorTypeNameOf(static_cast<const D*>(nullptr)); })
    return std::string(ErrorTypeNameOf(static_cast<const D*>(nullptr)));
  else
    return "struct";
}

template <class T>
Result<T> Decode(const Value& v, const Place& where) {
  using D = T;
  auto type_error = [&]() -> Result<D> {
    return errors::Fail(decode::TypeError(v, where, ErrorTypeName<D>()).error());
  };
  if constexpr (std::is_same_v<D, std::string>) {
    return decode::Text(v, where);
  } else if constexpr (std::is_same_v<D, bool>) {
    return decode::Bool(v, where);
  } else if constexpr (std::is_same_v<D, double>) {
    return decode::Number(v, where);
  } else if constexpr (std::is_same_v<D, std::int64_t>) {
    return decode::Int(v, where);
  } else if constexpr (std::is_same_v<D, std::int32_t>) {
    return decode::Int32(v, where);
  } else if constexpr (std::is_same_v<D, std::uint64_t>) {
    return decode::Uint(v, where);
  } else if constexpr (std::is_same_v<D, std::uint32_t>) {
    return decode::Uint32(v, where);
  } else if constexpr (std::is_same_v<D, Value>) {
    return decode::Any(v);
  } else if constexpr (internal::IsOptional<D>::value) {
    if (v.is_null()) return D{};
    STATUS_TRY(auto value, Decode<typename D::value_type>(v, where));
    return D(std::move(value));
  } else if constexpr (internal::IsVector<D>::value) {
    if (v.is_null()) return D{};
    if (!v.is_array()) return type_error();
    D result;
    result.reserve(v.size());
    for (const auto& e : v) {
      STATUS_TRY(auto item, Decode<typename D::value_type>(e, where));
      result.push_back(std::move(item));
    }
    return result;
  } else if constexpr (internal::IsStringMap<D>::value) {
    if (v.is_null()) return D{};
    if (!v.is_object()) return type_error();
    D result;
    for (auto it = v.begin(); it != v.end(); ++it) {
      STATUS_TRY(auto item, Decode<typename D::mapped_type>(it.value(), where));
      result.insert_or_assign(it.key(), std::move(item));
    }
    return result;
  } else if constexpr (JSONRecord<D>) {
    if (v.is_null()) return D{};
    if (!v.is_object() && !(requires { typename D::DecodesAnyKind; })) return type_error();
    return FromJSON(v, std::type_identity<D>{});
  } else {
    static_assert(sizeof(D) == 0, "no JSON decoding for this type: add FromJSON");
  }
}

template <class T>
RecordDecoder& RecordDecoder::Field(std::string_view key, T& out) {
  const Value* m = Member(key);
  if (m == nullptr) {
    // null still empties optionals, lists and maps.
    if (status_ && obj_ != nullptr) {
      if constexpr (internal::IsOptional<T>::value || internal::IsVector<T>::value || internal::IsStringMap<T>::value) {
        if (const Value* n = Find(*obj_, key); n != nullptr && n->is_null()) out = T{};
      }
    }
    return *this;
  }
  Take(Decode<T>(*m, Where(key)), out);
  return *this;
}

template <class T, class F>
RecordDecoder& RecordDecoder::Custom(std::string_view key, T& out, F&& f) {
  const Value* m = Member(key);
  if (m == nullptr) return *this;
  Take(Result<T>(f(*m, Where(key))), out);
  return *this;
}

template <class T>
Ordered RecordEncoder::ToOrdered(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Ordered>) {
    return v;
  } else if constexpr (std::is_same_v<D, Value>) {
    return Ordered(v);
  } else if constexpr (std::is_same_v<D, bool> || std::is_arithmetic_v<D>) {
    return Ordered(v);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return Ordered(std::string(std::string_view(v)));
  } else if constexpr (internal::IsOptional<D>::value) {
    return v ? ToOrdered(*v) : Ordered(nullptr);
  } else if constexpr (internal::IsVector<D>::value) {
    Ordered a = Ordered::array();
    for (const auto& e : v) a.push_back(ToOrdered(e));
    return a;
  } else if constexpr (internal::IsStringMap<D>::value) {
    // std::map iterates in byte order of the keys.
    Ordered o = Ordered::object();
    for (const auto& [k, e] : v) o[k] = ToOrdered(e);
    return o;
  } else if constexpr (requires { ToJSON(v); }) {
    return Ordered(ToJSON(v));
  } else {
    static_assert(sizeof(D) == 0, "no JSON encoding for this type: add ToJSON");
  }
}

template <class T>
bool RecordEncoder::IsEmpty(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Value> || std::is_same_v<D, Ordered>) {
    return v.is_null() || ((v.is_object() || v.is_array()) && v.empty()) ||
           (v.is_string() && v.template get_ref<const std::string&>().empty()) ||
           (v.is_boolean() && !v.template get<bool>()) || (v.is_number() && v == 0);
  } else if constexpr (std::is_same_v<D, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<D>) {
    return v == 0;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return std::string_view(v).empty();
  } else if constexpr (internal::IsOptional<D>::value) {
    return !v.has_value();
  } else if constexpr (internal::IsVector<D>::value || internal::IsStringMap<D>::value) {
    return v.empty();
  } else if constexpr (requires { IsEmptyJSON(v); }) {
    return IsEmptyJSON(v);
  } else {
    return false;  // records are never empty
  }
}

}  // namespace service::util::json
