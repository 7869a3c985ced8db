/*
 * Reads configuration text in JSON, TOML or YAML into one Tree form and moves values between such
 * trees and typed fields. Each parser lower-cases table keys through Put, because Decoder::Lookup
 * searches by lower-case name. ApplyEnv can then replace leaves with text from the environment, so
 * it belongs between ParseTree and decoding. The DecodeValue overloads convert loosely, leave a
 * field alone on null, and collect errors instead of stopping. Encoder goes the other way, from
 * strings to output, and masks secrets and the passwords in addresses.
 */
#include "service/config/codec.h"

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "service/util/stringx/stringx.h"

namespace service::config {
namespace {

using util::stringx::ToLower;
using util::stringx::ToUpper;

// Stores `value` under the lower-cased `key`. Two spellings of one table
// (Log and LOG) are merged; for anything else the later one wins.
void Put(Tree& obj, std::string_view key, Tree value) {
  std::string k = ToLower(key);
  auto it = obj.find(k);
  // Merging goes through Put again so that nested spellings meet too: Log with {Level: 1} followed
  // by LOG with {level: 2} leaves log.level as 2.
  if (it != obj.end() && it->is_object() && value.is_object()) {
    for (auto& [ck, cv] : value.items()) Put(*it, ck, std::move(cv));
    return;
  }
  obj[k] = std::move(value);
}

Tree LowerKeys(const nlohmann::json& v) {
  if (v.is_object()) {
    Tree out = Tree::object();
    // nlohmann::json iterates an object in byte order of its keys, not in document order, so of
    // "PORT" and "port" the lower-case one comes last and wins.
    for (auto it = v.begin(); it != v.end(); ++it) Put(out, it.key(), LowerKeys(it.value()));
    return out;
  }
  if (v.is_array()) {
    Tree out = Tree::array();
    for (const auto& e : v) out.push_back(LowerKeys(e));
    return out;
  }
  return v;
}

// ---- TOML ----

Tree FromToml(const toml::node& n) {
  if (auto t = n.as_table()) {
    Tree out = Tree::object();
    for (const auto& [k, v] : *t) Put(out, k.str(), FromToml(v));
    return out;
  }
  if (auto a = n.as_array()) {
    Tree out = Tree::array();
    for (const auto& e : *a) out.push_back(FromToml(e));
    return out;
  }
  if (auto s = n.as_string()) return s->get();
  if (auto i = n.as_integer()) return i->get();
  if (auto f = n.as_floating_point()) return f->get();
  if (auto b = n.as_boolean()) return b->get();
  // Dates and times are kept as their TOML text.
  std::ostringstream os;
  if (auto d = n.as_date())
    os << *d;
  else if (auto tm = n.as_time())
    os << *tm;
  else if (auto dt = n.as_date_time())
    os << *dt;
  return os.str();
}

errors::Result<Tree> ParseToml(std::string_view text) {
  try {
    toml::table t = toml::parse(text);
    return FromToml(t);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return errors::Fail("toml: " + std::string(e.description()) + " (line " + std::to_string(where.line) + ", column " +
                        std::to_string(where.column) + ")");
  }
}

// ---- YAML ----

bool YamlNull(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

Tree FromYaml(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      Tree out = Tree::object();
      for (const auto& kv : n) Put(out, kv.first.Scalar(), FromYaml(kv.second));
      return out;
    }
    case YAML::NodeType::Sequence: {
      Tree out = Tree::array();
      for (const auto& e : n) out.push_back(FromYaml(e));
      return out;
    }
    case YAML::NodeType::Scalar:
      // Plain scalars stay text (numbers and booleans are converted by the
      // field they land in); only the null forms mean "no value".
      if (n.Tag() != "!" && YamlNull(n.Scalar())) return nullptr;
      return n.Scalar();
    default: return nullptr;
  }
}

errors::Result<Tree> ParseYaml(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // An empty document is a valid configuration with no keys; a list or a lone scalar at the top
    // is an error.
    if (root.IsNull()) return Tree::object();
    if (!root.IsMap()) return errors::Fail("yaml: the document is not a map of keys");
    return FromYaml(root);
  } catch (const YAML::Exception& e) {
    return errors::Fail("yaml: " + std::string(e.what()));
  }
}

// ---- JSON ----

// Objects and arrays may nest this deep, as in the shared JSON codec; the
// tree is copied recursively, so deeper nesting would overflow the stack.
constexpr int kMaxJsonDepth = 1000;
// Thrown from the parse callback to stop nlohmann in mid-parse. It derives from no exception
// class, so the json::exception handler does not catch it and ParseJson needs a handler of its
// own.
struct TooDeep {};

errors::Result<Tree> ParseJson(std::string_view text) {
  try {
    auto v = nlohmann::json::parse(text.begin(), text.end(),
                                   [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
                                     // The outermost container has depth 0, so 1000 nested levels
                                     // pass and the 1001st is refused.
                                     if ((event == nlohmann::json::parse_event_t::object_start ||
                                          event == nlohmann::json::parse_event_t::array_start) &&
                                         depth >= kMaxJsonDepth)
                                       throw TooDeep{};
                                     return true;
                                   });
    if (!v.is_object()) return errors::Fail("json: the document is not an object");
    return LowerKeys(v);
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail("json: " + std::string(e.what()));
  } catch (const TooDeep&) {
    return errors::Fail("json: exceeded max depth");
  }
}

// Only keys already in the tree are looked up: level inside log asks for "LOG.LEVEL", and a
// variable for a key the tree lacks has no effect. A list is a leaf here and is replaced whole.
void ApplyEnvAt(Tree& node, const std::string& prefix, const Getenv& getenv) {
  for (auto it = node.begin(); it != node.end(); ++it) {
    std::string name = prefix.empty() ? ToUpper(it.key()) : prefix + "." + ToUpper(it.key());
    if (it->is_object()) {
      ApplyEnvAt(*it, name, getenv);
      continue;
    }
    // An empty variable counts as unset. The new value is text whatever type stood there; the
    // DecodeValue overloads turn it into the field's type later, and a list field splits it at
    // commas.
    if (auto v = getenv(name); v && !v->empty()) *it = *v;
  }
}

std::string KindName(const Tree& v) {
  switch (v.type()) {
    case Tree::value_t::null: return "null";
    case Tree::value_t::boolean: return "bool";
    case Tree::value_t::number_integer:
    case Tree::value_t::number_unsigned: return "integer";
    case Tree::value_t::number_float: return "float";
    case Tree::value_t::string: return "string";
    case Tree::value_t::array: return "list";
    case Tree::value_t::object: return "table";
    default: return "value";
  }
}

std::string Shown(const Tree& v) {
  if (v.is_string()) return "\"" + v.get<std::string>() + "\"";
  // YAML texts may hold bytes that are no UTF-8; they are shown as U+FFFD
  // instead of failing the error message itself.
  return v.dump(-1, ' ', false, Tree::error_handler_t::replace);
}

// Shortest text of a double without exponent ("5", "0.25").
std::string FloatText(double d) {
  // Fixed notation needs about 309 digits for the largest double and under 340 characters for the
  // tiniest, so 400 is enough.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec != std::errc()) return std::to_string(d);
  return std::string(buf, r.ptr);
}

enum class ParseInt { kOk, kSyntax, kRange };

// Decimal, or 0x / 0o / 0b with an optional sign. Empty text is 0.
ParseInt ParseInteger(std::string_view s, bool& negative, unsigned long long& magnitude) {
  negative = false;
  magnitude = 0;
  if (s.empty()) return ParseInt::kOk;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    ++i;
  }
  int base = 10;
  // A prefix needs at least one character after it: "0x1F" is read in base 16 as 31, while "0x"
  // stays in base 10 and fails at the x. A bare leading zero is no prefix, so "010" is 10.
  if (s.size() - i > 2 && s[i] == '0') {
    char p = ToLower(s[i + 1]);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) i += 2;
  }
  if (i >= s.size()) return ParseInt::kSyntax;
  // The target is unsigned, so from_chars accepts no second sign here and "--5" is a syntax error.
  auto r = std::from_chars(s.data() + i, s.data() + s.size(), magnitude, base);
  if (r.ec == std::errc::result_out_of_range) return ParseInt::kRange;
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return ParseInt::kSyntax;
  return ParseInt::kOk;
}

template <class I>
constexpr const char* IntName() {
  if constexpr (std::is_same_v<I, uint16_t>)
    return "uint16";
  else if constexpr (std::is_unsigned_v<I> && sizeof(I) == 8)
    return "uint64";
  else if constexpr (std::is_unsigned_v<I>)
    return "uint";
  else if constexpr (sizeof(I) == 8)
    return "int64";
  else
    return "int";
}

// Converts a whole number given by sign and magnitude into I; false when it
// does not fit.
template <class I>
bool Fit(bool negative, unsigned long long magnitude, I& out) {
  if (negative) {
    // Minus zero fits every type, the unsigned ones too. It must leave before the code below,
    // where magnitude - 1 would wrap.
    if (magnitude == 0) {
      out = 0;
      return true;
    }
    if constexpr (std::is_unsigned_v<I>) {
      return false;
    } else {
      // The negative range reaches one further than the positive: for a 32-bit int the limit is
      // 2147483648.
      const unsigned long long limit = static_cast<unsigned long long>(std::numeric_limits<I>::max()) + 1;
      if (magnitude > limit) return false;
      // Negating magnitude - 1 and then subtracting 1 reaches the minimum without overflow:
      // 2147483648 becomes -2147483647 - 1. For long long, the full magnitude of the minimum has
      // no positive counterpart to negate.
      out = static_cast<I>(-static_cast<long long>(magnitude - 1) - 1);
      return true;
    }
  }
  if (magnitude > static_cast<unsigned long long>(std::numeric_limits<I>::max())) return false;
  out = static_cast<I>(magnitude);
  return true;
}

}  // namespace

// Must name the same formats as ParseTree, which fails for any other.
bool SupportedFormat(std::string_view format) {
  std::string f = ToLower(format);
  return f == "json" || f == "toml" || f == "yaml" || f == "yml";
}

errors::Result<Tree> ParseTree(std::string_view format, std::string_view text) {
  std::string f = ToLower(format);
  if (f == "json") return ParseJson(text);
  if (f == "toml") return ParseToml(text);
  if (f == "yaml" || f == "yml") return ParseYaml(text);
  return errors::Fail("unsupported config type \"" + std::string(format) + "\"");
}

Getenv ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// A tree that is not a table is left alone. The names start with no prefix, so a top-level "port"
// is read from "PORT".
void ApplyEnv(Tree& tree, const Getenv& getenv) {
  if (tree.is_object()) ApplyEnvAt(tree, "", getenv);
}

std::string MaskAddress(std::string_view address) {
  // The user information ends at the last '@' before any query, so that a
  // password holding '@' or '/' is still hidden whole; the password starts
  // after the first ':' of the user information.
  std::size_t start = address.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = address.find('?', start);
  std::string_view head = address.substr(0, end);
  std::size_t at = head.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(address);
  std::size_t colon = address.find(':', start);
  // A colon after the "@" belongs to the port, as in "user@host:5672", so there is no password to
  // hide.
  if (colon == std::string_view::npos || colon > at) return std::string(address);
  std::string out(address.substr(0, colon + 1));
  if (colon + 1 < at) out += kMask;
  out += address.substr(at);
  return out;
}

// ---- Decoder ----

const Tree* Decoder::Lookup(std::string_view name) const {
  // The result points into node_ and is no copy; null means that node_ is no table or lacks the
  // key. A key that holds a null value is still found.
  if (!node_.is_object()) return nullptr;
  auto it = node_.find(ToLower(name));
  return it == node_.end() ? nullptr : &*it;
}

void Decoder::Mismatch(const std::string& path, const Tree& v, std::string_view want) {
  errors_.push_back("'" + path + "' expected " + std::string(want) + ", got " + KindName(v) + " " + Shown(v));
}

// Scalars of every type become text, so 8080 or true fits a text field as "8080" or "true". Null
// leaves out as it was, which keeps a default the caller set beforehand; the other overloads do
// the same.
void Decoder::DecodeValue(const Tree& v, const std::string& path, std::string& out) {
  switch (v.type()) {
    case Tree::value_t::null: return;
    case Tree::value_t::string: out = v.get<std::string>(); return;
    case Tree::value_t::boolean: out = v.get<bool>() ? "true" : "false"; return;
    case Tree::value_t::number_integer: out = std::to_string(v.get<long long>()); return;
    case Tree::value_t::number_unsigned: out = std::to_string(v.get<unsigned long long>()); return;
    case Tree::value_t::number_float: out = FloatText(v.get<double>()); return;
    default: Mismatch(path, v, "a text"); return;
  }
}

void Decoder::DecodeValue(const Tree& v, const std::string& path, bool& out) {
  switch (v.type()) {
    case Tree::value_t::null: return;
    case Tree::value_t::boolean: out = v.get<bool>(); return;
    case Tree::value_t::number_integer: out = v.get<long long>() != 0; return;
    case Tree::value_t::number_unsigned: out = v.get<unsigned long long>() != 0; return;
    case Tree::value_t::number_float: out = v.get<double>() != 0; return;
    case Tree::value_t::string: {
      // Case does not matter and empty text counts as false; anything not listed, "yes" included,
      // is an error and leaves out unchanged.
      std::string s = ToLower(v.get<std::string>());
      if (s.empty() || s == "false" || s == "f" || s == "0") {
        out = false;
      } else if (s == "true" || s == "t" || s == "1") {
        out = true;
      } else {
        errors_.push_back("cannot parse '" + path + "' as bool: " + Shown(v) + " is not a boolean");
      }
      return;
    }
    default: Mismatch(path, v, "a boolean"); return;
  }
}

namespace {

// The shared body of the integer overloads. Numbers and texts are reduced to a sign and a
// magnitude, which Fit checks against I, and out is written only when the value fits; each failure
// adds one message and returns.
template <class I>
void DecodeInteger(const Tree& v, const std::string& path, I& out, std::vector<std::string>& errors) {
  const std::string as = std::string("cannot parse '") + path + "' as " + IntName<I>() + ": ";
  auto range = [&] { errors.push_back(as + Shown(v) + " is out of range"); };
  switch (v.type()) {
    case Tree::value_t::null: return;
    case Tree::value_t::boolean: out = v.get<bool>() ? 1 : 0; return;
    case Tree::value_t::number_integer: {
      long long n = v.get<long long>();
      bool neg = n < 0;
      // Subtracting from an unsigned zero gives the magnitude of the lowest long long too, where
      // -n would overflow.
      unsigned long long mag = neg ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
      if (!Fit(neg, mag, out)) range();
      return;
    }
    case Tree::value_t::number_unsigned:
      if (!Fit(false, v.get<unsigned long long>(), out)) range();
      return;
    case Tree::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d) || d != std::trunc(d)) {
        errors.push_back(as + Shown(v) + " is not a whole number");
        return;
      }
      // The bound is 2 to the power 64, the first value unsigned long long can't hold. Converting
      // a double that large would be undefined behaviour, so it has to be refused before the cast.
      if (std::fabs(d) >= 18446744073709551616.0) {
        range();
        return;
      }
      if (!Fit(d < 0, static_cast<unsigned long long>(std::fabs(d)), out)) range();
      return;
    }
    case Tree::value_t::string: {
      bool neg = false;
      unsigned long long mag = 0;
      switch (ParseInteger(v.get<std::string>(), neg, mag)) {
        case ParseInt::kSyntax: errors.push_back(as + Shown(v) + " is not an integer"); return;
        case ParseInt::kRange: range(); return;
        case ParseInt::kOk:
          if (!Fit(neg, mag, out)) range();
          return;
      }
      return;
    }
    default: errors.push_back("'" + path + "' expected an integer, got " + KindName(v) + " " + Shown(v)); return;
  }
}

}  // namespace

void Decoder::DecodeValue(const Tree& v, const std::string& path, int& out) { DecodeInteger(v, path, out, errors_); }
void Decoder::DecodeValue(const Tree& v, const std::string& path, long& out) { DecodeInteger(v, path, out, errors_); }
void Decoder::DecodeValue(const Tree& v, const std::string& path, long long& out) {
  DecodeInteger(v, path, out, errors_);
}
void Decoder::DecodeValue(const Tree& v, const std::string& path, unsigned& out) {
  DecodeInteger(v, path, out, errors_);
}
void Decoder::DecodeValue(const Tree& v, const std::string& path, unsigned long& out) {
  DecodeInteger(v, path, out, errors_);
}
void Decoder::DecodeValue(const Tree& v, const std::string& path, unsigned long long& out) {
  DecodeInteger(v, path, out, errors_);
}
void Decoder::DecodeValue(const Tree& v, const std::string& path, uint16_t& out) {
  DecodeInteger(v, path, out, errors_);
}

void Decoder::DecodeValue(const Tree& v, const std::string& path, std::vector<std::string>& out) {
  switch (v.type()) {
    case Tree::value_t::null: return;
    case Tree::value_t::object: Mismatch(path, v, "a list"); return;
    case Tree::value_t::string: {
      const std::string s = v.get<std::string>();
      std::vector<std::string> items;
      if (!s.empty()) {
        std::size_t from = 0;
        for (;;) {
          std::size_t comma = s.find(',', from);
          // With no comma left, comma is npos and substr takes the rest. Items are not trimmed and
          // empty ones are kept: "a, b" gives "a" and " b", and "a," gives "a" and an empty item.
          items.push_back(s.substr(from, comma - from));
          if (comma == std::string::npos) break;
          from = comma + 1;
        }
      }
      out = std::move(items);
      return;
    }
    case Tree::value_t::array: {
      std::vector<std::string> items;
      const std::size_t before = errors_.size();
      for (std::size_t i = 0; i < v.size(); ++i) {
        std::string item;
        DecodeValue(v[i], path + "[" + std::to_string(i) + "]", item);
        items.push_back(std::move(item));
      }
      // The list is taken whole or not at all: one bad element leaves out as it was, yet the loop
      // has gone on so that each bad element gets its own message, with a path such as "hosts[2]".
      if (errors_.size() == before) out = std::move(items);
      return;
    }
    default: {
      // A single value where a list is expected is a list of one.
      std::string item;
      DecodeValue(v, path, item);
      out = {std::move(item)};
      return;
    }
  }
}

// ---- Encoder ----

OrderedTree Encoder::Encode(const std::string& v, Show show) {
  switch (show) {
    // An empty secret stays empty, so the output tells whether one is set without showing it.
    case Show::kSecret: return v.empty() ? std::string() : std::string(kMask);
    case Show::kAddress: return MaskAddress(v);
    case Show::kPlain: break;
  }
  return v;
}

OrderedTree Encoder::Encode(const std::vector<std::string>& v, Show show) {
  OrderedTree out = OrderedTree::array();
  for (const auto& e : v) out.push_back(Encode(e, show));
  return out;
}

}  // namespace service::config
