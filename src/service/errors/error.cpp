/*
 * Builds, derives and prints the shared error values. Deriving methods copy the error and change
 * one part, so an existing error is never altered, and copies share the stack and response payload
 * through pointers to const. Capturing a stack stores raw addresses only; names are resolved when
 * a detailed form is first printed. The predefined errors at the end are built as response errors
 * and then given a code to compare by.
 */
#include "service/errors/error.h"

#include <boost/stacktrace.hpp>
#include <cstdint>
#include <mutex>
#include <vector>

#include "service/errors/response.h"
#include "service/errors/stack_resolve.h"
#include "service/util/formatx/formatx.h"

namespace service::errors {

namespace internal {

// Return addresses of a call stack. Turning them into names and source lines
// runs addr2line, so it happens once, when the stack is first shown.
struct Stack {
  // Must be filled before the stack is shared: the first Text() call fixes the result for every
  // error that points here.
  std::vector<std::uintptr_t> frames;
  mutable std::once_flag once;
  mutable std::string text;

  const std::string& Text() const {
    // call_once lets threads printing copies of one error at the same time share a single
    // resolution.
    std::call_once(once, [this] { text = ResolveFrames(frames); });
    return text;
  }
};

}  // namespace internal

namespace {

std::vector<std::uintptr_t> CaptureFrames(int skip) {
  // The extra 1 drops this function's own frame; at most 64 frames are kept.
  boost::stacktrace::stacktrace st(static_cast<std::size_t>(skip + 1), 64);
  std::vector<std::uintptr_t> frames;
  frames.reserve(st.size());
  for (std::size_t i = 0; i < st.size(); ++i) frames.push_back(reinterpret_cast<std::uintptr_t>(st[i].address()));
  return frames;
}

}  // namespace

Error::Error(std::string text, Code code) : text_(std::move(text)), code_(code) {}

std::string Error::Detailed() const {
  if (!stack_) return text_;
  return text_ + "\n" + stack_->Text();
}

Error Error::WithStack() const {
  Error e = *this;
  // The first stack wins, so adding one again further up the call chain keeps the place nearest
  // the failure.
  if (!e.stack_) {
    auto st = std::make_shared<internal::Stack>();
    // With the 1 added by CaptureFrames, 3 frames are skipped; under New these are CaptureFrames,
    // this method and New, provided none is inlined.
    st->frames = CaptureFrames(2);
    e.stack_ = std::move(st);
  }
  return e;
}

Error Error::Wrap(std::string_view prefix) const {
  Error e = *this;
  // No separator is added: "load: " before "EOF" gives "load: EOF".
  e.text_ = std::string(prefix) + text_;
  return e;
}

Error Error::Retext(std::string text, bool keep_stack) const {
  Error e = *this;
  e.text_ = std::move(text);
  if (!keep_stack) e.stack_.reset();
  return e;
}

Error Error::WithCode(Code c) const {
  Error e = *this;
  e.code_ = c;
  return e;
}

std::string CaptureStack(int skip) { return ResolveFrames(CaptureFrames(skip + 1)); }

Error MakeResponseError(ResponseError r) {
  // An underlying error lends its code and stack: a deadline stays a deadline.
  Error e(r.Text(), r.ERR ? r.ERR->code() : Code::kUnknown);
  if (r.ERR) e.stack_ = r.ERR->stack_;
  // The move comes last because text, code and stack are read from r above.
  e.response_ = std::make_shared<const ResponseError>(std::move(r));
  return e;
}

Error New(std::string message) { return Error(std::move(message)).WithStack(); }

std::optional<Error> WithStack(const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  return err->WithStack();
}
Error WithStack(const Error& err) { return err.WithStack(); }

// Each predefined error carries a code of its own, so that == and Is() tell
// them apart without their texts.
const Error ErrBadRequest = NewResponse(400, 400, "请求发生错误").WithCode(Code::kBadRequest);
// WithCode leaves the payload's 400 alone, so errors sharing an HTTP status still compare unequal.
const Error ErrInvalidParent = NewResponse(400, 400, "无效的父级节点").WithCode(Code::kInvalidParent);
const Error ErrNotAllowDeleteWithChild =
    NewResponse(400, 400, "含有子级，不能删除").WithCode(Code::kNotAllowDeleteWithChild);
const Error ErrNotAllowDelete = NewResponse(400, 400, "资源不允许删除").WithCode(Code::kNotAllowDelete);
const Error ErrInvalidUserName = NewResponse(400, 400, "无效的用户名").WithCode(Code::kInvalidUserName);
const Error ErrInvalidPassword = NewResponse(400, 400, "无效的密码").WithCode(Code::kInvalidPassword);
const Error ErrInvalidUser = NewResponse(400, 400, "无效的用户").WithCode(Code::kInvalidUser);
const Error ErrUserDisable = NewResponse(400, 400, "用户被禁用，请联系管理员").WithCode(Code::kUserDisabled);
const Error ErrNoPerm = NewResponse(401, 401, "无访问权限").WithCode(Code::kNoPermission);
const Error ErrInvalidToken = NewResponse(401, 401, "令牌失效").WithCode(Code::kInvalidToken);
const Error ErrNotToken = NewResponse(401, 401, "未找到令牌").WithCode(Code::kNoToken);
// Equals any error with kNotFound, including one without a response payload.
const Error ErrNotFound = NewResponse(404, 404, "资源不存在").WithCode(Code::kNotFound);
const Error ErrMethodNotAllow = NewResponse(405, 405, "方法不被允许").WithCode(Code::kMethodNotAllowed);
const Error ErrTooManyRequests = NewResponse(429, 429, "请求过于频繁").WithCode(Code::kTooManyRequests);
const Error ErrInternalServer = NewResponse(500, 500, "服务器发生错误").WithCode(Code::kInternal);

void AppendDefaultForm(std::string& out, const Error& e, const util::formatx::Spec& spec) {
  using util::formatx::Pad;
  if (spec.verb == 'v' && spec.plus) {
    // Marks where this error begins, as out may already hold earlier output.
    std::size_t start = out.size();
    out += e.Detailed();
    Pad(out, start, spec);
    return;
  }
  util::formatx::Spec s = spec;
  if (s.verb == 'v') s.plus = false;
  util::formatx::AppendString(out, e.Text(), s);
}

}  // namespace service::errors
