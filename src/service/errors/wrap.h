// Context added to an error on its way out.
//
// Errors propagate with the two macros of error.h, STATUS_TRY and
// STATUS_RETURN_IF_ERROR. A call whose failure needs context goes through
// Wrapped or Wrappedf first, which give back its result with the error
// rewritten and a value unchanged, so that the call site stays one line:
//   STATUS_TRY(auto text, errors::Wrapped(json::Marshal(v), kErrMarshal));
//   STATUS_TRY(auto db, errors::Wrappedf(sql::Open(name, dsn), "创建TaosDB客户端错误: %+v"));
//   STATUS_RETURN_IF_ERROR(errors::Wrapped(Set(ctx, cli, key, v), kErrUpdate));
// Wrapped puts `prefix` before the error's text (Error::Wrap: code, stack
// and payload kept). Wrappedf gives the error the text `format` with the
// error as its one argument, the usual wrap of a failed start ("%+v" takes
// the error's stack into the text); code and payload are kept. Both take an
// expected whose error is an Error or a type that converts to one (a write's
// shortfall, for one) and give a Result holding that Error.
// errors::Wrapf is the same for a hand-made wrap with more arguments:
//   return errors::Fail(errors::Wrapf(err, "查询资产%s: %s", id, err));
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "service/errors/error.h"
#include "service/util/formatx/formatx.h"

namespace service::errors {
namespace internal {
// The Error of an expected's error, which may be a type that converts to one.
inline const Error& AsError(const Error& e) noexcept { return e; }

// The value type of an expected.
template <class R>
using ValueOf = typename std::remove_cvref_t<R>::value_type;

// `r` with its error replaced by rewrite(error); its value moved (or copied,
// for an lvalue) through unchanged.
template <class R, class Rewrite>
Result<ValueOf<R>> WithError(R&& r, Rewrite&& rewrite) {
  if (!r) return Fail(rewrite(AsError(r.error())));
  if constexpr (std::is_void_v<ValueOf<R>>) {
    return {};
  } else {
    return *std::forward<R>(r);
  }
}
}  // namespace internal

// `cause` with the text Sprintf(format, args...): its code and payload
// kept, so that callers can still tell a deadline or a nil reply, and its
// stack unless the format already prints it ("%+v").
template <class... Args>
Error Wrapf(const Error& cause, std::string_view format, const Args&... args) {
  return cause.Retext(util::formatx::Sprintf(format, args...), format.find("%+v") == std::string_view::npos);
}

// `r` with `prefix` put before its error's text (Error::Wrap).
template <class R>
Result<internal::ValueOf<R>> Wrapped(R&& r, std::string_view prefix) {
  return internal::WithError(std::forward<R>(r), [prefix](const Error& e) { return e.Wrap(prefix); });
}

// `r` with its error given the text Sprintf(format, error) (Wrapf).
template <class R>
Result<internal::ValueOf<R>> Wrappedf(R&& r, std::string_view format) {
  return internal::WithError(std::forward<R>(r), [format](const Error& e) { return Wrapf(e, format, e); });
}
}  // namespace service::errors
