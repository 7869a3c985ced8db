#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>

#include "service/errors/error.h"
#include "service/errors/response.h"
#include "service/errors/wrap.h"
#include "service/util/formatx/formatx.h"

namespace {

namespace errors = service::errors;
using service::util::formatx::Sprintf;

TEST(Predefined, TableOfCodesAndTexts) {
  struct Row {
    const errors::Error& err;
    int code;
    const char* text;
  } rows[] = {
      {errors::ErrBadRequest, 400, "请求发生错误"},
      {errors::ErrInvalidParent, 400, "无效的父级节点"},
      {errors::ErrNotAllowDeleteWithChild, 400, "含有子级\xEF\xBC\x8C不能删除"},
      {errors::ErrNotAllowDelete, 400, "资源不允许删除"},
      {errors::ErrInvalidUserName, 400, "无效的用户名"},
      {errors::ErrInvalidPassword, 400, "无效的密码"},
      {errors::ErrInvalidUser, 400, "无效的用户"},
      {errors::ErrUserDisable, 400, "用户被禁用\xEF\xBC\x8C请联系管理员"},
      {errors::ErrNoPerm, 401, "无访问权限"},
      {errors::ErrInvalidToken, 401, "令牌失效"},
      {errors::ErrNotToken, 401, "未找到令牌"},
      {errors::ErrNotFound, 404, "资源不存在"},
      {errors::ErrMethodNotAllow, 405, "方法不被允许"},
      {errors::ErrTooManyRequests, 429, "请求过于频繁"},
      {errors::ErrInternalServer, 500, "服务器发生错误"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.err.Text(), r.text);
    const errors::ResponseError* p = r.err.Response();
    ASSERT_NE(p, nullptr) << r.text;
    EXPECT_EQ(p->Code, r.code) << r.text;
    EXPECT_EQ(p->StatusCode, r.code) << r.text;
    EXPECT_EQ(p->Message, r.text);
    EXPECT_FALSE(p->ERR.has_value());
    EXPECT_TRUE(p->Key.empty());
    EXPECT_FALSE(r.err.HasStack());
  }
  EXPECT_EQ(errors::ErrNotFound.Text().size(), 15u);
}

// == tells errors apart by code; only errors without one fall back to text.
TEST(Equality, ByCodeAndForUncodedErrorsByText) {
  const errors::Error deadline("context deadline exceeded", errors::Code::kDeadlineExceeded);
  struct Case {
    const char* name;
    errors::Error a, b;
    bool equal;
  } cases[] = {
      {"same code, other text", deadline, deadline.Wrap("查询: "), true},
      {"same code, with a stack", errors::ErrNotFound, errors::WithStack(errors::ErrNotFound), true},
      {"same text, other code", deadline, errors::Error(deadline.Text(), errors::Code::kCanceled), false},
      {"same text, one uncoded", deadline, errors::Error(deadline.Text()), false},
      {"uncoded, same text", errors::Error("boom"), errors::Error("boom"), true},
      {"uncoded, other text", errors::Error("boom"), errors::Error("bang"), false},
      {"predefined 400s", errors::ErrBadRequest, errors::ErrInvalidParent, false},
      {"predefined, retexted", errors::ErrNoPerm, errors::ErrNoPerm.Retext("另一个"), true},
      {"predefined vs same text and status", errors::ErrNotFound, errors::NewResponse(404, 404, "资源不存在"), false},
      {"code given later", errors::Error("资源不存在").WithCode(errors::Code::kNotFound), errors::ErrNotFound, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    EXPECT_EQ(c.b == c.a, c.equal) << c.name;
    EXPECT_EQ(c.a != c.b, !c.equal) << c.name;
  }
  EXPECT_TRUE(errors::IsNotFound(errors::ErrNotFound));
  EXPECT_TRUE(errors::IsDeadlineExceeded(deadline.Wrap("x: ")));
  EXPECT_FALSE(errors::IsNotFound(errors::Error(errors::ErrNotFound.Text())));
}

// Every predefined error differs from every other, and keeps its text and
// payload when given its code.
TEST(Predefined, EachHasACodeOfItsOwn) {
  const errors::Error* all[] = {
      &errors::ErrBadRequest,     &errors::ErrInvalidParent,   &errors::ErrNotAllowDeleteWithChild,
      &errors::ErrNotAllowDelete, &errors::ErrInvalidUserName, &errors::ErrInvalidPassword,
      &errors::ErrInvalidUser,    &errors::ErrUserDisable,     &errors::ErrNoPerm,
      &errors::ErrInvalidToken,   &errors::ErrNotToken,        &errors::ErrNotFound,
      &errors::ErrMethodNotAllow, &errors::ErrTooManyRequests, &errors::ErrInternalServer,
  };
  for (const auto* a : all) {
    EXPECT_NE(a->code(), errors::Code::kUnknown) << a->Text();
    for (const auto* b : all) EXPECT_EQ(*a == *b, a == b) << a->Text() << " / " << b->Text();
  }
  EXPECT_EQ(errors::ErrNotFound.code(), errors::Code::kNotFound);
}

TEST(ResponseError, UnderlyingErrorTextWins) {
  errors::ResponseError r;
  r.Code = 500;
  r.StatusCode = 500;
  r.Message = "服务器发生错误";
  EXPECT_EQ(r.Text(), "服务器发生错误");
  r.ERR = errors::Error("dial tcp: connection refused");
  EXPECT_EQ(r.Text(), "dial tcp: connection refused");
  errors::Error e = errors::MakeResponseError(r);
  EXPECT_EQ(e.Text(), "dial tcp: connection refused");
  ASSERT_NE(e.Response(), nullptr);
  EXPECT_EQ(e.Response()->Message, "服务器发生错误");
  EXPECT_EQ(Sprintf("%v", e), "dial tcp: connection refused");
}

TEST(ResponseError, UnderlyingErrorLendsItsCodeAndStack) {
  errors::ResponseError r;
  r.StatusCode = 500;
  EXPECT_EQ(errors::MakeResponseError(r).code(), errors::Code::kUnknown);
  r.ERR = errors::Error("context deadline exceeded", errors::Code::kDeadlineExceeded).WithStack();
  errors::Error e = errors::MakeResponseError(r);
  EXPECT_TRUE(e.Is(errors::Code::kDeadlineExceeded));
  EXPECT_TRUE(e.HasStack());
  EXPECT_EQ(e.Detailed(), r.ERR->Detailed());
  ASSERT_NE(e.Response(), nullptr);
  EXPECT_EQ(e.Response()->StatusCode, 500);
}

TEST(ResponseError, MessagesAreFormattedWithTheirArguments) {
  errors::Error e = errors::New400Response("参数%s无效: %d", "nodeId", 3);
  EXPECT_EQ(e.Text(), "参数nodeId无效: 3");
  ASSERT_NE(e.Response(), nullptr);
  EXPECT_EQ(e.Response()->Code, 400);
  EXPECT_EQ(e.Response()->StatusCode, 400);
  EXPECT_EQ(errors::NewResponse(403, 403, "%v|%+v", 1.5, true).Text(), "1.5|true");
  // The format always runs, without arguments too.
  EXPECT_EQ(errors::NewResponse(400, 400, "100%%").Text(), "100%");
  EXPECT_EQ(errors::New400Response("%s").Text(), "%!s(MISSING)");
}

__attribute__((noinline)) errors::Error MakeDeepError() { return errors::New("bad status: 502"); }

TEST(Stack, NewRecordsStackWithoutChangingText) {
  errors::Error e = MakeDeepError();
  EXPECT_EQ(e.Text(), "bad status: 502");
  EXPECT_TRUE(e.HasStack());
  EXPECT_EQ(Sprintf("%s|%v", e, e), "bad status: 502|bad status: 502");
  std::string detailed = Sprintf("%+v", e);
  ASSERT_EQ(detailed.rfind("bad status: 502\n\t0x", 0), 0u) << detailed;
  // Frames resolve to names of this program.
  EXPECT_NE(detailed.find("MakeDeepError"), std::string::npos) << detailed;
  EXPECT_NE(detailed.find("errors_test.cpp"), std::string::npos) << detailed;
  EXPECT_EQ(e.Detailed(), detailed);  // resolved once, same text after
}

TEST(Stack, WithStackKeepsTextAndAbsence) {
  EXPECT_FALSE(errors::WithStack(std::optional<errors::Error>{}).has_value());
  errors::Error plain("mongo: no documents in result", errors::Code::kNotFound);
  auto wrapped = errors::WithStack(std::optional<errors::Error>(plain));
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->Text(), plain.Text());
  EXPECT_TRUE(wrapped->Is(errors::Code::kNotFound));
  EXPECT_TRUE(wrapped->HasStack());
  EXPECT_FALSE(plain.HasStack());
  EXPECT_EQ(*wrapped, plain);  // the same code
  // A second WithStack keeps the first (deeper) stack.
  errors::Error again = errors::WithStack(*wrapped);
  EXPECT_EQ(again.Detailed(), wrapped->Detailed());
  // The payload of a response error survives.
  errors::Error nf = errors::WithStack(errors::ErrNotFound);
  ASSERT_NE(nf.Response(), nullptr);
  EXPECT_EQ(nf.Response()->StatusCode, 404);
  EXPECT_EQ(nf.Text(), "资源不存在");
}

TEST(Stack, RecordingIsCheapUntilShown) {
  // Many errors made on a busy path must not each run a symbol resolver.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    errors::Error e = errors::New("x");
    ASSERT_TRUE(e.HasStack());
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::seconds(1));
}

TEST(Wrap, PrefixesTextAndKeepsCodeAndStack) {
  errors::Error e = errors::Error("redis: nil", errors::Code::kNil).WithStack();
  errors::Error w = e.Wrap("查询错误: ");
  EXPECT_EQ(w.Text(), "查询错误: redis: nil");
  EXPECT_TRUE(w.Is(errors::Code::kNil));
  EXPECT_TRUE(w.HasStack());
}

errors::Status Deadline() { return errors::Fail("context deadline exceeded", errors::Code::kDeadlineExceeded); }
errors::Status ViaTryf() {
  STATUS_RETURN_IF_ERROR(errors::Wrappedf(Deadline(), "查询资产错误: %v"));
  return errors::Ok();
}

// A wrap that reformats the text keeps what callers branch on; a format
// that prints the stack takes it into the text instead of showing it twice.
TEST(Wrap, FormattedWrapsKeepCodeAndPayload) {
  errors::Error cause = errors::Error("context deadline exceeded", errors::Code::kDeadlineExceeded).WithStack();
  errors::Error w = errors::Wrapf(cause, "查询%s错误: %s", "资产", cause);
  EXPECT_EQ(w.Text(), "查询资产错误: context deadline exceeded");
  EXPECT_TRUE(w.Is(errors::Code::kDeadlineExceeded));
  EXPECT_TRUE(w.HasStack());

  errors::Error shown = errors::Wrapf(cause, "启动错误: %+v", cause);
  EXPECT_TRUE(shown.Is(errors::Code::kDeadlineExceeded));
  EXPECT_FALSE(shown.HasStack());
  EXPECT_EQ(shown.Detailed(), shown.Text());

  auto via = ViaTryf();
  ASSERT_FALSE(via);
  EXPECT_EQ(via.error().Text(), "查询资产错误: context deadline exceeded");
  EXPECT_TRUE(via.error().Is(errors::Code::kDeadlineExceeded));

  errors::Error app = errors::MakeResponseError(errors::ResponseError{});
  EXPECT_EQ(errors::Wrapf(app, "x: %s", app).Response(), app.Response());
}

// An error type of its own that converts to an Error, as a partial write's
// shortfall does.
struct Shortfall {
  errors::Error Err;
  int Done = 0;
  operator const errors::Error&() const& noexcept { return Err; }
};

// Wrapped and Wrappedf rewrite an error as Error::Wrap and Wrapf do, and let
// a value through untouched.
TEST(Wrap, WrappedResultsRewriteTheErrorOnly) {
  const errors::Error nil = errors::Error("redis: nil", errors::Code::kNil).WithStack();
  const errors::Error plain("boom");
  const errors::Error app = errors::MakeResponseError(errors::ResponseError{7, "坏请求", 400});
  enum Kind { kPrefix, kFormat };
  struct Case {
    const char* name;
    errors::Error cause;
    Kind kind;
    const char* arg;
    std::string text;
    bool stack;
  } cases[] = {
      {"prefix keeps code and stack", nil, kPrefix, "更新缓存错误: ", "更新缓存错误: redis: nil", true},
      {"prefix of an error without stack", plain, kPrefix, "x: ", "x: boom", false},
      {"prefix keeps the payload", app, kPrefix, "p: ", "p: " + app.Text(), false},
      {"format around the text", nil, kFormat, "查询资产错误: %v", "查询资产错误: redis: nil", true},
      {"format that prints the stack", nil, kFormat, "启动错误: %+v", "启动错误: " + nil.Detailed(), false},
      {"format keeps the payload", app, kFormat, "q(%s)", "q(" + app.Text() + ")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Result<int> failed = errors::Fail(c.cause);
    auto got = c.kind == kPrefix ? errors::Wrapped(failed, c.arg) : errors::Wrappedf(failed, c.arg);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_EQ(got.error().code(), c.cause.code());
    EXPECT_EQ(got.error().HasStack(), c.stack);
    EXPECT_EQ(got.error().Response(), c.cause.Response());
    // The same through a Status.
    errors::Status st = errors::Fail(c.cause);
    auto got_st = c.kind == kPrefix ? errors::Wrapped(st, c.arg) : errors::Wrappedf(st, c.arg);
    ASSERT_FALSE(got_st);
    EXPECT_EQ(got_st.error().Text(), c.text);
    // And from an error type that converts to an Error.
    std::expected<int, Shortfall> partial = std::unexpected(Shortfall{c.cause, 3});
    auto got_partial = c.kind == kPrefix ? errors::Wrapped(partial, c.arg) : errors::Wrappedf(partial, c.arg);
    static_assert(std::is_same_v<decltype(got_partial), errors::Result<int>>);
    ASSERT_FALSE(got_partial);
    EXPECT_EQ(got_partial.error().Text(), c.text);
    EXPECT_EQ(got_partial.error().code(), c.cause.code());
  }

  // Values pass unchanged: copied from an lvalue, moved from an rvalue.
  errors::Result<std::string> text = std::string("v");
  EXPECT_EQ(errors::Wrapped(text, "x: ").value(), "v");
  EXPECT_EQ(*text, "v");
  auto moved = errors::Wrappedf(errors::Result<std::unique_ptr<int>>(std::make_unique<int>(5)), "x: %v");
  ASSERT_TRUE(moved);
  EXPECT_EQ(**moved, 5);
  EXPECT_TRUE(errors::Wrapped(errors::Ok(), "x: "));
}

// With the propagation macros a wrap stays one line at the call site.
errors::Result<int> Half(int n) {
  if (n % 2 != 0) return errors::Fail("odd", errors::Code::kBadRequest);
  return n / 2;
}
errors::Result<int> Quarter(int n) {
  STATUS_TRY(int half, errors::Wrapped(Half(n), "first half: "));
  STATUS_TRY(int quarter, errors::Wrappedf(Half(half), "second half of %v"));
  return quarter;
}

TEST(Wrap, WrappedResultsPropagateThroughTheMacros) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(3).error().Text(), "first half: odd");
  EXPECT_EQ(Quarter(6).error().Text(), "second half of odd");
  EXPECT_TRUE(Quarter(6).error().Is(errors::Code::kBadRequest));
}

}  // namespace
