// Writes a record in Go's %v / %+v layout: {a b} or {A:a B:b}.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "service/util/formatx/formatx.h"

namespace app::entity {

class GoStruct {
 public:
  GoStruct(std::string& out, bool plus) : out_(out), plus_(plus) { out_ += '{'; }
  ~GoStruct() { out_ += '}'; }
  GoStruct(const GoStruct&) = delete;
  GoStruct& operator=(const GoStruct&) = delete;

  // Starts a field; the caller writes its value.
  void Name(std::string_view name) {
    if (!first_) out_ += ' ';
    first_ = false;
    if (plus_) {
      out_ += name;
      out_ += ':';
    }
  }
  // Go's %+v adds field names only; numbers keep no sign, so the flag is
  // passed on to records alone (and to containers, which hold records here).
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

}  // namespace app::entity
