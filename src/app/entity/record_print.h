// Prints a record for "%v" and "%+v": its field values in braces, separated
// by single spaces, {a b}; with "%+v" each value is preceded by its field
// name and a colon, {A:a B:b}. Private to the package.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "service/util/formatx/formatx.h"
#include "service/util/json/json.h"

namespace app::entity {

class RecordPrinter {
 public:
  RecordPrinter(std::string& out, bool plus) : out_(out), plus_(plus) { out_ += '{'; }
  ~RecordPrinter() { out_ += '}'; }
  RecordPrinter(const RecordPrinter&) = delete;
  RecordPrinter& operator=(const RecordPrinter&) = delete;

  // Starts a field; the caller writes its value.
  void Name(std::string_view name) {
    if (!first_) out_ += ' ';
    first_ = false;
    if (plus_) {
      out_ += name;
      out_ += ':';
    }
  }
  // "%+v" means field names, not signs: numbers are printed with plain
  // "%v", and the flag is passed on to records alone (and to containers,
  // which hold records here).
  template <class T>
  void Field(std::string_view name, const T& v) {
    Name(name);
    const bool plus = plus_ && !std::is_arithmetic_v<T>;
    service::util::formatx::Append(out_, v, service::util::formatx::Spec{.verb = 'v', .plus = plus});
  }

 private:
  std::string& out_;
  bool plus_;
  bool first_ = true;
};

// A record's "%v" / "%+v" form from its field list (see
// service/util/json/fields.h): {ModelID:m1 Fields:map[...] ...}. An untyped
// map prints as map[...] without naming anything inside (map[] when
// absent), an absent optional map as map[]; the rest as RecordPrinter::Field.
template <class T>
void FormatFields(std::string& out, const T& record, bool plus) {
  namespace formatx = service::util::formatx;
  RecordPrinter s(out, plus);
  auto field = [&]<class M>(std::string_view name, std::string_view, const M& member) {
    if constexpr (std::is_same_v<M, service::util::json::Value>) {
      s.Name(name);
      if (member.is_null())
        out += "map[]";
      else
        formatx::Append(out, member, formatx::Spec{.verb = 'v'});
    } else if constexpr (formatx::IsOptional<M>::value && requires { typename M::value_type::mapped_type; }) {
      s.Name(name);
      if (!member)
        out += "map[]";
      else
        formatx::Append(out, *member, formatx::Spec{.verb = 'v', .plus = plus});
    } else {
      s.Field(name, member);
    }
  };
  VisitFields(field, record);
}

}  // namespace app::entity
