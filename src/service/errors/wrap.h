// Propagation with context: STATUS_TRY and STATUS_RETURN_IF_ERROR (error.h)
// in forms that add context to the error on its way out, so that a wrap
// stays one line at the call site.
//
// STATUS_TRY_WRAP / STATUS_RETURN_IF_ERROR_WRAP put `prefix` before the
// error's text (Error::Wrap: code, stack and payload kept):
//   STATUS_TRY_WRAP(auto text, json::Marshal(v), kErrMarshal);
// STATUS_TRYF / STATUS_RETURN_IF_ERRORF give the error the text `format`
// with the error as its one argument, the usual wrap of a failed start
// ("%+v" takes the error's stack into the text); code and payload are kept:
//   STATUS_TRYF(auto db, sql::Open(name, dsn), "创建TaosDB客户端错误: %+v");
// errors::Wrapf is the same for a hand-made wrap with more arguments:
//   return errors::Fail(errors::Wrapf(err, "查询资产%s: %s", id, err));
// The macros take any error type that converts to Error (a write's
// shortfall, for one) and propagate that Error.
#pragma once

#include <utility>

#include "service/errors/error.h"
#include "service/util/formatx/formatx.h"

#define STATUS_RETURN_IF_ERROR_WRAP(expr, prefix)                                                             \
  do {                                                                                                        \
    auto&& status_tmp_ = (expr);                                                                              \
    if (!status_tmp_)                                                                                         \
      return ::service::errors::Fail(::service::errors::internal::AsError(status_tmp_.error()).Wrap(prefix)); \
  } while (0)
#define STATUS_TRY_WRAP(decl, expr, prefix) \
  STATUS_TRY_WRAP_IMPL(STATUS_CONCAT(status_try_, __LINE__), decl, expr, prefix)
#define STATUS_TRY_WRAP_IMPL(tmp, decl, expr, prefix)                                                       \
  auto tmp = (expr);                                                                                        \
  if (!tmp) return ::service::errors::Fail(::service::errors::internal::AsError(tmp.error()).Wrap(prefix)); \
  decl = std::move(*tmp)

namespace service::errors {
namespace internal {
// The Error of an expected's error, which may be a type that converts to one.
inline const Error& AsError(const Error& e) noexcept { return e; }
}  // namespace internal

// `cause` with the text Sprintf(format, args...): its code and payload
// kept, so that callers can still tell a deadline or a nil reply, and its
// stack unless the format already prints it ("%+v").
template <class... Args>
Error Wrapf(const Error& cause, std::string_view format, const Args&... args) {
  return cause.Retext(util::formatx::Sprintf(format, args...), format.find("%+v") == std::string_view::npos);
}
}  // namespace service::errors

#define STATUS_RETURN_IF_ERRORF(expr, format)                                                         \
  do {                                                                                                \
    auto&& status_tmp_ = (expr);                                                                      \
    if (!status_tmp_)                                                                                 \
      return ::service::errors::Fail(                                                                 \
          ::service::errors::Wrapf(::service::errors::internal::AsError(status_tmp_.error()), format, \
                                   ::service::errors::internal::AsError(status_tmp_.error())));       \
  } while (0)
#define STATUS_TRYF(decl, expr, format) STATUS_TRYF_IMPL(STATUS_CONCAT(status_try_, __LINE__), decl, expr, format)
#define STATUS_TRYF_IMPL(tmp, decl, expr, format)                                                                      \
  auto tmp = (expr);                                                                                                   \
  if (!tmp)                                                                                                            \
    return ::service::errors::Fail(::service::errors::Wrapf(::service::errors::internal::AsError(tmp.error()), format, \
                                                            ::service::errors::internal::AsError(tmp.error())));       \
  decl = std::move(*tmp)
