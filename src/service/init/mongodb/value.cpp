/*
 * Carries the out-of-line part of the generic BSON value: its copies, comparison and key lookup,
 * its JSON form, and the decoders that turn one value into a typed field. ToJSON and FromJSON walk
 * nested arrays and documents by calling themselves for each element. The decoders share one
 * pattern: null gives the type's empty value, an accepted kind is converted, and another kind
 * fails with a text built from KindName. Nothing here keeps state between calls, so a result
 * depends only on the value passed in.
 */
#include "service/init/mongodb/value.h"

#include <bson/bson.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "service/util/formatx/formatx.h"

namespace service::init::mongodb {

namespace {

// Returns 0 to 15, or -1 for a character that is no hexadecimal digit; FromHex relies on the
// negative value to refuse the text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 3339 in UTC with the fraction trimmed of trailing zeros, as JSON
// encoders of time values write it: 2024-05-01T08:30:00.12Z.
std::string FormatDate(int64_t millis) {
  // Division truncates towards zero, so an instant before 1970 leaves a negative remainder.
  // Borrowing one second makes the fraction positive again: -1 ms gives secs 0 and ms -1, then
  // secs -1 and ms 999, printed as 1969-12-31T23:59:59.999Z.
  int64_t secs = millis / 1000;
  int64_t ms = millis % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (ms != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
    // The fraction is 1 to 999 here, so a non-zero digit stops the trimming before the dot is
    // reached: 120 gives ".120", then ".12".
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

std::string formatx_overflow(int64_t v, std::string_view target) {
  return util::formatx::Sprintf("%d overflows %s", v, target);
}

// Null gives 0, and an int32 fits either target. An int64 is checked against the range of Int, so
// 3000000000 asked for as int32 fails with "3000000000 overflows a 32-bit integer". A double
// passes only without a fraction: 3.0 gives 3, 3.5 fails.
template <class Int>
Result<Int> DecodeInteger(const Value& v, std::string_view target) {
  auto fits = [](auto x) { return x >= std::numeric_limits<Int>::min() && x <= std::numeric_limits<Int>::max(); };
  if (v.IsNull()) return Int{};
  if (auto* i = v.Get<int32_t>()) return static_cast<Int>(*i);
  if (auto* i = v.Get<int64_t>()) {
    if (!fits(*i)) return errors::Fail(formatx_overflow(*i, target));
    return static_cast<Int>(*i);
  }
  if (auto* d = v.Get<double>()) {
    if (std::trunc(*d) == *d && *d >= static_cast<double>(std::numeric_limits<Int>::min()) &&
        *d <= static_cast<double>(std::numeric_limits<Int>::max())) {
      return static_cast<Int>(*d);
    }
    return errors::Fail(util::formatx::Sprintf("cannot decode double %v into %s", *d, target));
  }
  return errors::Fail("cannot decode " + std::string(v.KindName()) + " into " + std::string(target));
}

// A value of the one kind `Kind`, or null (Kind{}); anything else fails with
// "cannot decode <kind> into <what>".
template <class Kind>
Result<Kind> DecodeKind(const Value& v, std::string_view what) {
  if (v.IsNull()) return Kind{};
  if (auto* k = v.Get<Kind>()) return *k;
  return errors::Fail("cannot decode " + std::string(v.KindName()) + " into " + std::string(what));
}

}  // namespace

// --- ObjectID -----------------------------------------------------------------

ObjectID ObjectID::New() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  ObjectID id;
  std::copy(std::begin(oid.bytes), std::end(oid.bytes), id.Bytes.begin());
  return id;
}

Result<ObjectID> ObjectID::FromHex(std::string_view hex) {
  // The length is checked first because the loop reads up to hex[23] without a further bounds
  // check.
  if (hex.size() != 24) return errors::Fail("the provided hex string is not a valid ObjectID");
  ObjectID id;
  for (std::size_t i = 0; i < 12; ++i) {
    int hi = HexDigit(hex[2 * i]);
    int lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return errors::Fail("the provided hex string is not a valid ObjectID");
    // The first digit of a pair is the high half of the byte: "4f" gives 4 * 16 + 15 = 79.
    id.Bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return id;
}

// Writes the high half of each byte first, the order FromHex reads, so parsing the result gives
// the same id back. Upper-case input to FromHex therefore comes out in lower case.
std::string ObjectID::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(24, '0');
  for (std::size_t i = 0; i < 12; ++i) {
    out[2 * i] = kDigits[Bytes[i] >> 4];
    out[2 * i + 1] = kDigits[Bytes[i] & 0xF];
  }
  return out;
}

// --- Value ----------------------------------------------------------------------

Value::Value(Array a) : v_(std::move(a)) {}
Value::Value(Document d) : v_(std::move(d)) {}
Value::Value(OrderedDocument d) : v_(std::move(d)) {}
Value::Value(const Value&) = default;
// Being noexcept lets std::vector move its elements when it grows; otherwise enlarging an Array
// would copy every nested document in it.
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

// The kinds must match before the contents are compared: int32 3 differs from int64 3, and a
// Document differs from an OrderedDocument with the same pairs. Two OrderedDocuments must also
// agree in order.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

// A Document is searched by its sorted keys, an OrderedDocument from front to back. A value of
// another kind gives nullptr rather than an error. The pointer leads into this value, so it must
// not be used after the entry is removed or the value reassigned.
const Value* Value::Find(std::string_view key) const {
  if (auto* d = Get<Document>()) {
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
  }
  if (auto* d = Get<OrderedDocument>()) {
    for (const auto& [k, v] : *d) {
      if (k == key) return &v;
    }
  }
  return nullptr;
}

// KindName needs one of these for each alternative of Value::Storage. The general template is only
// declared, so an alternative added without its own name fails at link time. They stand before
// KindName because a specialisation must be declared before its first use.
template <>
std::string_view KindNameOf<std::nullptr_t>() {
  return "null";
}
template <>
std::string_view KindNameOf<bool>() {
  return "boolean";
}
template <>
std::string_view KindNameOf<int32_t>() {
  return "int32";
}
template <>
std::string_view KindNameOf<int64_t>() {
  return "int64";
}
template <>
std::string_view KindNameOf<double>() {
  return "double";
}
template <>
std::string_view KindNameOf<std::string>() {
  return "string";
}
template <>
std::string_view KindNameOf<DateTime>() {
  return "date";
}
template <>
std::string_view KindNameOf<ObjectID>() {
  return "objectId";
}
template <>
std::string_view KindNameOf<Array>() {
  return "array";
}
template <>
std::string_view KindNameOf<Document>() {
  return "embedded document";
}
// Same name as for Document, since BSON has one document type; an error text does not tell the two
// apart.
template <>
std::string_view KindNameOf<OrderedDocument>() {
  return "embedded document";
}

std::string_view Value::KindName() const noexcept {
  return std::visit([](const auto& x) { return KindNameOf<std::decay_t<decltype(x)>>(); }, v_);
}

// --- JSON -----------------------------------------------------------------------

util::json::Value ToJSON(const Value& v) {
  using J = util::json::Value;
  struct Visitor {
    J operator()(std::nullptr_t) const { return J(nullptr); }
    J operator()(bool b) const { return J(b); }
    // JSON keeps no integer width. An int64 3 sent through ToJSON and FromJSON comes back as an
    // int32.
    J operator()(int32_t i) const { return J(static_cast<int64_t>(i)); }
    J operator()(int64_t i) const { return J(i); }
    J operator()(double d) const { return J(d); }
    J operator()(const std::string& s) const { return J(s); }
    // Dates and object ids become plain texts, which FromJSON returns as strings, so this
    // direction cannot be undone by it.
    J operator()(DateTime t) const { return J(FormatDate(t.Millis)); }
    J operator()(const ObjectID& id) const { return J(id.Hex()); }
    J operator()(const Array& a) const {
      J out = J::array();
      for (const auto& e : a) out.push_back(ToJSON(e));
      return out;
    }
    J operator()(const Document& d) const {
      J out = J::object();
      for (const auto& [k, e] : d) out[k] = ToJSON(e);
      return out;
    }
    J operator()(const OrderedDocument& d) const {
      // An untyped JSON object has no order; a repeated key keeps its first value.
      J out = J::object();
      for (const auto& [k, e] : d) {
        if (!out.contains(k)) out[k] = ToJSON(e);
      }
      return out;
    }
  };
  return std::visit(Visitor{}, v.storage());
}

Value FromJSON(const util::json::Value& j) {
  using T = util::json::Value::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded: return Value();
    case T::boolean: return Value(j.get<bool>());
    case T::number_integer: {
      int64_t i = j.get<int64_t>();
      // The smallest fitting width is chosen: 2147483647 stays an int32, 2147483648 becomes an
      // int64.
      if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max()) {
        return Value(static_cast<int32_t>(i));
      }
      return Value(i);
    }
    // The limits are cast to uint64_t so that the comparisons stay unsigned. A number above the
    // int64 range has no BSON integer here and becomes a double, which may round it:
    // 18446744073709551615 turns into 18446744073709551616.
    case T::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return Value(static_cast<int32_t>(u));
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value(static_cast<int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case T::number_float: return Value(j.get<double>());
    case T::string: return Value(j.get<std::string>());
    case T::array: {
      Array a;
      a.reserve(j.size());
      for (const auto& e : j) a.push_back(FromJSON(e));
      return Value(std::move(a));
    }
    case T::object: {
      Document d;
      // Document is a sorted map, so the members end up in key order, whatever order the JSON
      // object had.
      for (auto it = j.begin(); it != j.end(); ++it) d.emplace(it.key(), FromJSON(it.value()));
      return Value(std::move(d));
    }
    case T::binary: break;
  }
  // JSON binary values never come out of the JSON codec; keep them visible.
  return Value(j.dump());
}

void AppendDefaultForm(std::string& out, const Value& v, bool plus) {
  util::formatx::Spec spec;
  spec.plus = plus;
  util::formatx::AppendJSON(out, ToJSON(v), spec);
}

// --- Decoders ----------------------------------------------------------------------

Result<std::string> Decode(const Value& v, std::type_identity<std::string>) {
  return DecodeKind<std::string>(v, "a string");
}
Result<bool> Decode(const Value& v, std::type_identity<bool>) { return DecodeKind<bool>(v, "a boolean"); }
Result<int32_t> Decode(const Value& v, std::type_identity<int32_t>) {
  return DecodeInteger<int32_t>(v, "a 32-bit integer");
}
Result<int64_t> Decode(const Value& v, std::type_identity<int64_t>) {
  return DecodeInteger<int64_t>(v, "a 64-bit integer");
}

// Integers are accepted without a precision check: an int64 beyond 2^53 may be rounded, as
// 9007199254740993 is to 9007199254740992.
Result<double> Decode(const Value& v, std::type_identity<double>) {
  if (v.IsNull()) return 0.0;
  if (auto* d = v.Get<double>()) return *d;
  if (auto* i = v.Get<int32_t>()) return static_cast<double>(*i);
  if (auto* l = v.Get<int64_t>()) return static_cast<double>(*l);
  return errors::Fail("cannot decode " + std::string(v.KindName()) + " into a double");
}

Result<Value> Decode(const Value& v, std::type_identity<Value>) { return v; }

Result<Document> Decode(const Value& v, std::type_identity<Document>) {
  if (v.IsNull()) return Document{};
  if (auto* d = v.Get<Document>()) return *d;
  if (auto* d = v.Get<OrderedDocument>()) {
    Document out;
    // emplace leaves an existing key alone, so of repeated keys the first one counts, in agreement
    // with Find and ToJSON. The order of the pairs is lost.
    for (const auto& [k, e] : *d) out.emplace(k, e);
    return out;
  }
  return errors::Fail("cannot decode " + std::string(v.KindName()) + " into a document");
}

// Only a real object id is taken; its 24-digit text fails as a string and has to go through
// FromHex.
Result<ObjectID> Decode(const Value& v, std::type_identity<ObjectID>) { return DecodeKind<ObjectID>(v, "an ObjectID"); }
Result<DateTime> Decode(const Value& v, std::type_identity<DateTime>) { return DecodeKind<DateTime>(v, "a date"); }

}  // namespace service::init::mongodb
