// Error values shared by every package.
//
// Nothing is thrown across components: fallible calls return Result<T>, an
// std::expected holding either the value or an Error. An Error carries
//   - its text, for people: what "%s" and "%v" print, byte for byte,
//   - a Code, for programs: the conditions callers must tell apart (a Redis
//     nil reply, a deadline, a cancellation, a missing thing, each of the
//     platform's shared application errors). Branches and == go by the
//     code, not the text,
//   - optionally the call stack where it was made, shown only by Detailed()
//     ("%+v"), never changing the text,
//   - optionally a ResponseError payload (application and HTTP codes).
//
//   Result<int> Parse(std::string_view s) {
//     if (s.empty()) return Fail("empty input");
//     ...
//   }
//   STATUS_TRY(auto n, Parse(text));   // propagates the error
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace service::util::formatx {
struct Spec;
}

namespace service::errors {

struct ResponseError;
namespace internal {
struct Stack;  // recorded frames; resolved to text only when first shown
}

enum class Code {
  kUnknown = 0,
  kNil,               // Redis nil reply ("redis: nil")
  kDeadlineExceeded,  // the context's deadline passed
  kCanceled,          // the context was cancelled
  kNotFound,          // a looked-up thing does not exist: a store's document,
                      // the platform's resource (ErrNotFound, "资源不存在")
  kTransport,         // a server could not be reached or the connection failed
                      // (dial, lost connection, i/o timeout)
  kEOF,               // a read past the end of the data ("EOF")

  // The platform's shared application errors (response.h), one code each.
  kBadRequest,               // ErrBadRequest
  kInvalidParent,            // ErrInvalidParent
  kNotAllowDeleteWithChild,  // ErrNotAllowDeleteWithChild
  kNotAllowDelete,           // ErrNotAllowDelete
  kInvalidUserName,          // ErrInvalidUserName
  kInvalidPassword,          // ErrInvalidPassword
  kInvalidUser,              // ErrInvalidUser
  kUserDisabled,             // ErrUserDisable
  kNoPermission,             // ErrNoPerm
  kInvalidToken,             // ErrInvalidToken
  kNoToken,                  // ErrNotToken
  kMethodNotAllowed,         // ErrMethodNotAllow
  kTooManyRequests,          // ErrTooManyRequests
  kInternal,                 // ErrInternalServer
  // ErrNotFound carries kNotFound.

  kTokenRefused,  // the authenticator refused a token (pkg/auth ErrInvalidToken)
  kNoScript,      // Redis holds no script of the digest asked for ("NOSCRIPT ...")
  // A service called gave no usable answer: the exchange failed, the answer
  // could not be read, or it answered with an internal error.
  kUpstreamFailed,
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text, Code code = Code::kUnknown);

  // The text: the message alone, no stack and no code, exactly as it is
  // logged and answered.
  const std::string& Text() const noexcept { return text_; }
  Code code() const noexcept { return code_; }
  bool Is(Code c) const noexcept { return code_ == c; }

  // Text followed by the recorded call stack, if any ("%+v").
  std::string Detailed() const;
  bool HasStack() const noexcept { return static_cast<bool>(stack_); }

  // A copy of this error with the current call stack recorded beside it
  // (cheap: frames are kept as addresses until shown).
  // The text is unchanged; an existing stack is kept.
  Error WithStack() const;

  // The application error payload, when this error was made from one.
  const ResponseError* Response() const noexcept { return response_.get(); }

  // A copy with `prefix` put before the text; code and payload kept.
  Error Wrap(std::string_view prefix) const;
  // A copy with `text` in place of the text; code and payload kept, the
  // stack too unless the new text already shows it (a wrap whose context
  // does not simply go in front: errors::Wrapf).
  Error Retext(std::string text, bool keep_stack = true) const;
  // A copy with code `c`; text, stack and payload kept.
  Error WithCode(Code c) const;

  // Errors are told apart by code. Two errors of the same code are equal
  // whatever their texts: a wrapped deadline equals the bare one, and a
  // platform error equals its predefined value whatever text it was given.
  // An error without a code (kUnknown) has only its text to go by: two of
  // them are equal when their texts are, so that no two unrelated failures
  // pass for the same one.
  friend bool operator==(const Error& a, const Error& b) noexcept {
    return a.code_ == b.code_ && (a.code_ != Code::kUnknown || a.text_ == b.text_);
  }

 private:
  friend Error MakeResponseError(ResponseError r);
  std::string text_;
  Code code_ = Code::kUnknown;
  std::shared_ptr<const internal::Stack> stack_;
  std::shared_ptr<const ResponseError> response_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text, Code code = Code::kUnknown) {
  return std::unexpected<Error>(Error(std::move(text), code));
}
inline Status Ok() { return {}; }

// Predicates for the codes callers branch on most.
inline bool IsNotFound(const Error& e) noexcept { return e.Is(Code::kNotFound); }
inline bool IsNil(const Error& e) noexcept { return e.Is(Code::kNil); }
inline bool IsDeadlineExceeded(const Error& e) noexcept { return e.Is(Code::kDeadlineExceeded); }
inline bool IsCanceled(const Error& e) noexcept { return e.Is(Code::kCanceled); }
inline bool IsTransport(const Error& e) noexcept { return e.Is(Code::kTransport); }
inline bool IsUpstreamFailed(const Error& e) noexcept { return e.Is(Code::kUpstreamFailed); }

// The formatting of an error by formatx (found by argument-dependent
// lookup): "%s" and "%v" print the text, "%+v" adds the recorded call stack.
void AppendDefaultForm(std::string& out, const Error& e, const util::formatx::Spec& spec);

// A clean-up function: closes one client and logs (never returns) its own failure.
using CleanupFunc = std::function<void()>;

// What an infrastructure constructor returns: the client and its clean-up,
// or an error (and then nothing is left open).
//   STATUS_TRY(auto built, NewRedisDB(ctx, cfg));
//   auto [client, cleanup] = std::move(built);
template <class T>
using Constructed = Result<std::pair<T, CleanupFunc>>;

// The current call stack as text (one frame a line), skipping `skip` frames.
// Resolving names is slow (it runs addr2line); errors record raw frames and
// resolve them only when Detailed() is first called.
std::string CaptureStack(int skip = 1);

}  // namespace service::errors

// Propagation helpers: keep call sites flat.
#define STATUS_CONCAT_INNER(a, b) a##b
#define STATUS_CONCAT(a, b) STATUS_CONCAT_INNER(a, b)

// STATUS_RETURN_IF_ERROR(expr): returns the error of a Status/Result expression.
#define STATUS_RETURN_IF_ERROR(expr)                                            \
  do {                                                                          \
    auto&& status_tmp_ = (expr);                                                \
    if (!status_tmp_) return ::std::unexpected(std::move(status_tmp_).error()); \
  } while (0)

// STATUS_TRY(decl, expr): evaluates a Result, returns its error or binds the value.
#define STATUS_TRY(decl, expr) STATUS_TRY_IMPL(STATUS_CONCAT(status_try_, __LINE__), decl, expr)
#define STATUS_TRY_IMPL(tmp, decl, expr)                      \
  auto tmp = (expr);                                          \
  if (!tmp) return ::std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)
