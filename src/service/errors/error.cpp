#include "service/errors/error.h"

#include <boost/stacktrace.hpp>
#include <sstream>

#include "service/errors/response.h"

namespace service::errors {

Error::Error(std::string text, Code code) : text_(std::move(text)), code_(code) {}

std::string Error::Detailed() const {
  if (!stack_) return text_;
  return text_ + "\n" + *stack_;
}

Error Error::WithStack() const {
  Error e = *this;
  if (!e.stack_) e.stack_ = std::make_shared<const std::string>(CaptureStack(2));
  return e;
}

Error Error::Wrap(std::string_view prefix) const {
  Error e = *this;
  e.text_ = std::string(prefix) + text_;
  return e;
}

std::string CaptureStack(int skip) {
  // Symbol resolution through addr2line is slow; frames are kept as
  // addresses with names where the back end can give them cheaply.
  boost::stacktrace::stacktrace st(static_cast<std::size_t>(skip + 1), 64);
  std::ostringstream out;
  for (std::size_t i = 0; i < st.size(); ++i) {
    out << '\t' << st[i].address();
    std::string name = st[i].name();
    if (!name.empty()) out << ' ' << name;
    if (i + 1 < st.size()) out << '\n';
  }
  return out.str();
}

Error MakeResponseError(ResponseError r) {
  Error e(r.Text());
  e.response_ = std::make_shared<const ResponseError>(std::move(r));
  return e;
}

Error New(std::string message) { return Error(std::move(message)).WithStack(); }

std::optional<Error> WithStack(const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  return err->WithStack();
}
Error WithStack(const Error& err) { return err.WithStack(); }

const Error ErrBadRequest = NewResponse(400, 400, "请求发生错误");
const Error ErrInvalidParent = NewResponse(400, 400, "无效的父级节点");
const Error ErrNotAllowDeleteWithChild = NewResponse(400, 400, "含有子级，不能删除");
const Error ErrNotAllowDelete = NewResponse(400, 400, "资源不允许删除");
const Error ErrInvalidUserName = NewResponse(400, 400, "无效的用户名");
const Error ErrInvalidPassword = NewResponse(400, 400, "无效的密码");
const Error ErrInvalidUser = NewResponse(400, 400, "无效的用户");
const Error ErrUserDisable = NewResponse(400, 400, "用户被禁用，请联系管理员");
const Error ErrNoPerm = NewResponse(401, 401, "无访问权限");
const Error ErrInvalidToken = NewResponse(401, 401, "令牌失效");
const Error ErrNotToken = NewResponse(401, 401, "未找到令牌");
const Error ErrNotFound = NewResponse(404, 404, "资源不存在");
const Error ErrMethodNotAllow = NewResponse(405, 405, "方法不被允许");
const Error ErrTooManyRequests = NewResponse(429, 429, "请求过于频繁");
const Error ErrInternalServer = NewResponse(500, 500, "服务器发生错误");

}  // namespace service::errors

namespace service::util::formatx {
// Errors print their text; "%+v" adds the recorded call stack.
void AppendError(std::string& out, const errors::Error& e, const Spec& spec) {
  if (spec.verb == 'v' && spec.plus) {
    std::size_t start = out.size();
    out += e.Detailed();
    Pad(out, start, spec);
    return;
  }
  Spec s = spec;
  if (s.verb == 'v') s.plus = false;
  AppendString(out, e.Text(), s);
}
}  // namespace service::util::formatx
