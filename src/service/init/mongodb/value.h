// Generic document values: what the collection helpers accept and return.
//
// A Value holds one BSON value of the kinds the platform stores:
//   null, bool, 32- and 64-bit integers, double, text, DateTime (milliseconds
//   since the epoch), ObjectID (12 bytes), Array, Document (unordered map of
//   key -> value) and OrderedDocument (key/value pairs in the order given,
//   for pipelines, sorts and "$set" where order matters).
// Integers keep their width and documents keep their kind, so a value read
// from BSON and written back is the same BSON (see bson_codec.h).
//
//   Document d{{"status", "运行"}, {"count", int64_t{3}}};
//   Value v = Array{Document{{"$match", Document{{"model", "m1"}}}}};
//   if (auto* doc = v.Get<Document>()) ...
//
// Conversion to and from the untyped JSON value (util/json) serves callers
// that only need JSON-like values: ObjectID becomes its 24-hex text, DateTime
// an RFC 3339 text in UTC; JSON integers become int32 when they fit, else
// int64.
//
// Typed records take part in reads by providing, found by argument-dependent
// lookup:
//   errors::Result<T> FromBSON(const Document& doc, std::type_identity<T>);
// and decoding their fields with DecodeField (a value of another kind than
// the field's type fails the decode; a missing or null key gives the field's
// empty value).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace service::init::mongodb {

using errors::Result;
using errors::Status;

// A 12-byte object id; its text form is 24 lower-case hexadecimal digits.
struct ObjectID {
  std::array<uint8_t, 12> Bytes{};

  // A fresh id (time, process-unique random part, counter), as the server
  // would make it.
  static ObjectID New();
  // Parses 24 hexadecimal digits (either case).
  static Result<ObjectID> FromHex(std::string_view hex);
  std::string Hex() const;

  friend bool operator==(const ObjectID&, const ObjectID&) = default;
};

// A BSON date: milliseconds since 1970-01-01T00:00:00Z.
struct DateTime {
  int64_t Millis = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

class Value;
using Array = std::vector<Value>;
using Document = std::map<std::string, Value, std::less<>>;
using OrderedDocument = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, int32_t, int64_t, double, std::string, DateTime, ObjectID, Array,
                               Document, OrderedDocument>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int32_t i) : v_(i) {}
  Value(int64_t i) : v_(i) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(DateTime t) : v_(t) {}
  Value(ObjectID id) : v_(id) {}
  Value(Array a);
  Value(Document d);
  Value(OrderedDocument d);
  // Any other integer type would be ambiguous; say which width is meant.
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int32_t> &&
           !std::is_same_v<T, int64_t> && !std::is_same_v<T, long long>) Value(T)
  = delete;

  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  bool IsNull() const noexcept { return std::holds_alternative<std::nullptr_t>(v_); }
  template <class T>
  bool Is() const noexcept {
    return std::holds_alternative<T>(v_);
  }
  // The held value of kind T, or nullptr when the value is of another kind.
  template <class T>
  T* Get() noexcept {
    return std::get_if<T>(&v_);
  }
  template <class T>
  const T* Get() const noexcept {
    return std::get_if<T>(&v_);
  }
  // The value under `key` of a Document or OrderedDocument (the first match
  // in an OrderedDocument), or nullptr.
  const Value* Find(std::string_view key) const;

  Storage& storage() noexcept { return v_; }
  const Storage& storage() const noexcept { return v_; }

  // The kind's name as BSON calls it ("string", "int32", "objectId", ...).
  std::string_view KindName() const noexcept;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Storage v_;
};

// The BSON name of the kind held by each alternative (for error texts).
template <class T>
std::string_view KindNameOf();

// --- JSON -------------------------------------------------------------------

util::json::Value ToJSON(const Value& v);
Value FromJSON(const util::json::Value& j);

// What %v and %+v print for a value (util/formatx): its JSON form, under
// the same spec.
void AppendDefaultForm(std::string& out, const Value& v, bool plus);

// --- Typed records ------------------------------------------------------------

// Decoding is dispatched by the type asked for. The overloads take the type
// as a tag, std::type_identity<T>, so that each type's decoder lives beside
// the type and is found by argument-dependent lookup, and so that templates
// (std::optional<T>, std::vector<T>) can take part, which specialisations of
// one function template could not. Callers name the type:
//   STATUS_TRY(int64_t n, Decode<int64_t>(v));
template <class T>
concept BSONRecord = requires(const Document& d) {
  { FromBSON(d, std::type_identity<T>{}) } -> std::same_as<Result<T>>;
};

// Decoders of one value into a field of the given type. Integers accept
// int32, int64 and doubles without a fraction; double accepts any number;
// Value accepts anything; null gives the type's empty value (T{}).
Result<std::string> Decode(const Value& v, std::type_identity<std::string>);
Result<bool> Decode(const Value& v, std::type_identity<bool>);
Result<int32_t> Decode(const Value& v, std::type_identity<int32_t>);
Result<int64_t> Decode(const Value& v, std::type_identity<int64_t>);
Result<double> Decode(const Value& v, std::type_identity<double>);
Result<Value> Decode(const Value& v, std::type_identity<Value>);
Result<Document> Decode(const Value& v, std::type_identity<Document>);
Result<ObjectID> Decode(const Value& v, std::type_identity<ObjectID>);
Result<DateTime> Decode(const Value& v, std::type_identity<DateTime>);

template <BSONRecord T>
Result<T> Decode(const Value& v, std::type_identity<T>) {
  if (v.IsNull()) return T{};
  const Document* d = v.Get<Document>();
  if (d == nullptr) return errors::Fail("cannot decode " + std::string(v.KindName()) + " into a record");
  return FromBSON(*d, std::type_identity<T>{});
}

template <class T>
Result<std::optional<T>> Decode(const Value& v, std::type_identity<std::optional<T>>) {
  if (v.IsNull()) return std::optional<T>{};
  STATUS_TRY(T value, Decode(v, std::type_identity<T>{}));
  return std::optional<T>(std::move(value));
}

template <class T>
Result<std::vector<T>> Decode(const Value& v, std::type_identity<std::vector<T>>) {
  if (v.IsNull()) return std::vector<T>{};
  const Array* a = v.Get<Array>();
  if (a == nullptr) return errors::Fail("cannot decode " + std::string(v.KindName()) + " into a list");
  std::vector<T> out;
  out.reserve(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    auto item = Decode((*a)[i], std::type_identity<T>{});
    if (!item) return errors::Fail(item.error().Wrap("index " + std::to_string(i) + ": "));
    out.push_back(std::move(*item));
  }
  return out;
}

// `v` decoded as a T.
template <class T>
Result<T> Decode(const Value& v) {
  return Decode(v, std::type_identity<T>{});
}

// doc[key] decoded as a T; a missing key gives T{}. A failure names the key:
// "error decoding key model: cannot decode int32 into a string".
template <class T>
Result<T> DecodeField(const Document& doc, std::string_view key) {
  auto it = doc.find(key);
  if (it == doc.end()) return T{};
  auto r = Decode(it->second, std::type_identity<T>{});
  if (!r) return errors::Fail(r.error().Wrap("error decoding key " + std::string(key) + ": "));
  return r;
}

}  // namespace service::init::mongodb
