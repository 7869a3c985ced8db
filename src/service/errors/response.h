// Application errors: a message with an application code and the HTTP status
// to answer with, and the predefined errors every platform service shares.
#pragma once

#include <optional>
#include <string>

#include "service/errors/error.h"
#include "service/util/formatx/formatx.h"

namespace service::errors {

struct ResponseError {
  int Code = 0;
  std::string Message;
  int StatusCode = 0;
  std::optional<Error> ERR;  // underlying error; its text wins when present
  std::string Key;

  // ERR's text when present, otherwise Message.
  std::string Text() const { return ERR ? ERR->Text() : Message; }
};

// Wraps a ResponseError into an Error whose text is r.Text(); with ERR
// present, its code and call stack as well.
Error MakeResponseError(ResponseError r);

// A ResponseError with `msg` formatted by `args` (formatx::Sprintf verbs);
// its code is kUnknown: such an error is told apart by its text only.
template <class... Args>
Error NewResponse(int code, int status_code, std::string_view msg, const Args&... args) {
  ResponseError r;
  r.Code = code;
  r.StatusCode = status_code;
  // Always through the formatter: "%%" becomes "%" even without arguments.
  r.Message = util::formatx::Sprintf(msg, args...);
  return MakeResponseError(std::move(r));
}

template <class... Args>
Error New400Response(std::string_view msg, const Args&... args) {
  return NewResponse(400, 400, msg, args...);
}

// An error with `message` as text and the call stack of this call recorded.
Error New(std::string message);
// The same error with the call stack recorded; an absent error stays absent.
std::optional<Error> WithStack(const std::optional<Error>& err);
Error WithStack(const Error& err);

// The platform's shared application errors. Each has a Code of its own
// (error.h), which == compares: a copy with a stack or another text still
// equals it. ErrNotFound's code is kNotFound.
extern const Error ErrBadRequest;
extern const Error ErrInvalidParent;
extern const Error ErrNotAllowDeleteWithChild;
extern const Error ErrNotAllowDelete;
extern const Error ErrInvalidUserName;
extern const Error ErrInvalidPassword;
extern const Error ErrInvalidUser;
extern const Error ErrUserDisable;
extern const Error ErrNoPerm;
extern const Error ErrInvalidToken;
extern const Error ErrNotToken;
extern const Error ErrNotFound;
extern const Error ErrMethodNotAllow;
extern const Error ErrTooManyRequests;
extern const Error ErrInternalServer;

}  // namespace service::errors
