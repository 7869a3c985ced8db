// printf-style formatting for the service's log and error texts.
//
// The service's messages are written with the verbs %s, %d, %v and %+v (plus
// %f, %g, %x, %q, %t, %c and %%), with optional flags, width and precision.
// Each argument is formatted by its type:
//   - texts: as they are (%q quotes them);
//   - integers and floating point numbers: decimal; %v of a float is its
//     shortest exact form, with an exponent outside [1e-4, 1e21);
//   - bool: true/false; an empty std::optional: <nil>;
//   - nlohmann::json: objects as map[k:v ...] with keys in byte order,
//     arrays as [a b], null as <nil> (map[a:1 b:x], [1 2]);
//   - containers: [a b c]; maps: map[k:v];
//   - a record: provide `void AppendDefaultForm(std::string& out, const T& v, bool plus)`
//     found by argument-dependent lookup; %+v sets `plus` (write field names);
//   - a type that needs the verb, flags and width itself (the error type):
//     provide `void AppendDefaultForm(std::string& out, const T& v, const Spec& spec)`,
//     also found by argument-dependent lookup.
// A verb without argument writes %!v(MISSING); extra arguments are appended
// as %!(EXTRA <v1>, <v2>) in %v form, so a wrong format never loses data.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace service::util::formatx {

struct Spec {
  char verb = 'v';
  bool plus = false;
  bool minus = false;
  bool zero = false;
  bool sharp = false;
  bool space = false;
  int width = -1;
  int precision = -1;
};

// Appenders for the built-in kinds; the public entry points are below.
// Appends s in double quotes with \" \\ \n \r \t escaped and other control
// bytes as \xNN (the %q form; also the logger's quoted values).
void AppendQuoted(std::string& out, std::string_view s);
void AppendString(std::string& out, std::string_view s, const Spec& spec);
void AppendInt(std::string& out, long long v, const Spec& spec);
void AppendUint(std::string& out, unsigned long long v, const Spec& spec);
void AppendFloat(std::string& out, double v, const Spec& spec);
void AppendBool(std::string& out, bool v, const Spec& spec);
void AppendJSON(std::string& out, const nlohmann::json& j, const Spec& spec);
void AppendJSON(std::string& out, const nlohmann::ordered_json& j, const Spec& spec);
void AppendBadVerb(std::string& out, const Spec& spec, std::string_view type, std::string_view value);
void Pad(std::string& out, std::size_t start, const Spec& spec);

// Shortest exact text of a double (what %v prints): the fewest digits that
// read back as the same double, in plain decimal when the decimal exponent
// is in [-4, 21), otherwise as d.ddde±XX with at least two exponent digits
// (1e+21, 1e-05, 123.456, 0.0001); NaN, +Inf, -Inf, -0 as such.
std::string FormatFloat(double v);

template <class T>
concept HasDefaultForm = requires(std::string& out, const T& v) {
  AppendDefaultForm(out, v, true);
};
template <class T>
concept HasDefaultFormSpec = requires(std::string& out, const T& v, const Spec& spec) {
  AppendDefaultForm(out, v, spec);
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
void Append(std::string& out, const T& v, const Spec& spec);

template <class T>
void AppendRange(std::string& out, const T& range, const Spec& spec) {
  std::size_t start = out.size();
  Spec inner = spec;
  inner.width = -1;
  out += '[';
  bool first = true;
  for (const auto& e : range) {
    if (!first) out += ' ';
    first = false;
    Append(out, e, inner);
  }
  out += ']';
  Pad(out, start, spec);
}

template <class M>
void AppendMap(std::string& out, const M& m, const Spec& spec) {
  std::size_t start = out.size();
  Spec inner = spec;
  inner.width = -1;
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    Append(out, k, inner);
    out += ':';
    Append(out, v, inner);
  }
  out += ']';
  Pad(out, start, spec);
}

template <class T>
void Append(std::string& out, const T& v, const Spec& spec) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    AppendBool(out, v, spec);
  } else if constexpr (std::is_same_v<D, char>) {
    if (spec.verb == 'c' || spec.verb == 's' || spec.verb == 'v')
      AppendString(out, std::string_view(&v, 1), spec);
    else
      AppendInt(out, v, spec);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    AppendInt(out, static_cast<long long>(v), spec);
  } else if constexpr (std::is_integral_v<D>) {
    AppendUint(out, static_cast<unsigned long long>(v), spec);
  } else if constexpr (std::is_enum_v<D>) {
    AppendInt(out, static_cast<long long>(v), spec);
  } else if constexpr (std::is_floating_point_v<D>) {
    AppendFloat(out, static_cast<double>(v), spec);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    AppendString(out, std::string_view(v), spec);
  } else if constexpr (HasDefaultFormSpec<D>) {
    AppendDefaultForm(out, v, spec);
  } else if constexpr (std::is_same_v<D, nlohmann::json> || std::is_same_v<D, nlohmann::ordered_json>) {
    AppendJSON(out, v, spec);
  } else if constexpr (IsOptional<D>::value) {
    if (v)
      Append(out, *v, spec);
    else
      AppendString(out, "<nil>", Spec{.verb = 'v', .width = spec.width});
  } else if constexpr (HasDefaultForm<D>) {
    std::size_t start = out.size();
    AppendDefaultForm(out, v, spec.plus);
    Pad(out, start, spec);
  } else if constexpr (requires {
                         typename D::mapped_type;
                         v.begin();
                       }) {
    AppendMap(out, v, spec);
  } else if constexpr (requires {
                         v.begin();
                         v.end();
                       }) {
    AppendRange(out, v, spec);
  } else if constexpr (requires { v.Text(); }) {
    AppendString(out, v.Text(), spec);
  } else {
    static_assert(sizeof(D) == 0, "no formatting for this type: add AppendDefaultForm");
  }
}

// One erased argument: a pointer to the value and the function that formats it.
struct Arg {
  const void* value;
  void (*append)(std::string&, const void*, const Spec&);
};

template <class T>
Arg MakeArg(const T& v) {
  return Arg{&v,
             [](std::string& out, const void* p, const Spec& spec) { Append(out, *static_cast<const T*>(p), spec); }};
}

std::string Vsprintf(std::string_view format, const Arg* args, std::size_t n);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return Vsprintf(format, nullptr, 0);
  } else {
    const Arg erased[] = {MakeArg(args)...};
    return Vsprintf(format, erased, sizeof...(Args));
  }
}

// The arguments in %v form, separated by single spaces, no newline.
template <class... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  bool first = true;
  ((out += first ? "" : " ", first = false, Append(out, args, Spec{})), ...);
  return out;
}

// The value in %v (or %+v with plus) form.
template <class T>
std::string ToString(const T& v, bool plus = false) {
  std::string out;
  Append(out, v, Spec{.verb = 'v', .plus = plus});
  return out;
}

}  // namespace service::util::formatx
