// Project list and setting, driver configuration and the data-source proxy:
// the operations with header and status rules of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "fixture.h"
#include "service/errors/response.h"

namespace service::api::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The platform-wide token is one shared field of the stack's Redis; each test
// stores it again right before use and puts back what was there.
class ProjectTest : public ApiTest {
 protected:
  // An ASSERT that fails in the base SetUp only returns from that function, so the failure is
  // checked here before Redis is read for the token text.
  void SetUp() override {
    ApiTest::SetUp();
    if (!HasFatalFailure()) saved_ = TokenText("baseToken");
  }
  // gtest runs TearDown even after a failed SetUp, so redis_ may still be null. The token goes
  // back before the base TearDown, while the fixture's connection is still there to use.
  void TearDown() override {
    if (redis_) {
      if (saved_)
        PutTokenText("baseToken", *saved_);
      else
        DelToken("baseToken");
    }
    ApiTest::TearDown();
  }
  // Text found under "baseToken" before the test. Empty means that none was there, so TearDown
  // deletes the key instead of storing an empty text.
  std::optional<std::string> saved_;
};

TEST_F(ProjectTest, FindProjectQueryWithoutBaseTokenSendsNothing) {
  auto client = MakeClient();
  DelToken("baseToken");
  Headers h;
  auto got = client->FindProjectQuery(ctx_, h, 30s, Value::object());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, Value());
  EXPECT_TRUE(h.empty());
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ProjectTest, FindProjectQuerySendsOnlyTheBaseToken) {
  auto client = MakeClient();
  PutToken("baseToken", "Bearer", "base-tok", now_ + 3600);
  server_.SetHandler([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"([{"id":"p1"},{"id":"p2"}])", "application/json");
  });
  Headers h{{"Authorization", "old"}};
  auto got = client->FindProjectQuery(ctx_, h, 30s, Value::object());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (Value{{{"id", "p1"}}, {{"id", "p2"}}}));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/spm/project");
  EXPECT_EQ(reqs[0].query, "query=%7B%7D");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer base-tok");
  EXPECT_EQ(reqs[0].HeaderCount("x-request-project"), 0u);
  EXPECT_EQ(reqs[0].HeaderCount("Request-Type"), 0u);
  EXPECT_EQ(reqs[0].HeaderCount("Content-Type"), 0u);
  EXPECT_EQ(h, (Headers{{"Authorization", "Bearer base-tok"}}));
}

TEST_F(ProjectTest, FindProjectQueryStatusTable) {
  auto client = MakeClient();
  PutToken("baseToken", "Bearer", "base-tok", now_ + 3600);
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> want_error;
  };
  for (const auto& c : std::vector<Case>{
           {204, "", ""}, {201, "[]", "[]"}, {404, " 资源不存在\n", "资源不存在"}, {500, "boom", "boom"}}) {
    SCOPED_TRACE(c.status);
    server_.SetHandler([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (c.status != 204) res.set_content(c.body, "application/json");
    });
    Headers h;
    auto got = client->FindProjectQuery(ctx_, h, 30s, Value::object());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(StatusCodeOf(got.error()), c.status);
    EXPECT_EQ(got.error().Text(), *c.want_error);
    // Only the platform's not-found answer is told by its code.
    EXPECT_EQ(errors::IsNotFound(got.error()), c.status == 404);
    if (c.status == 404) {
      EXPECT_EQ(got.error(), errors::ErrNotFound);
      EXPECT_EQ(got.error().Text(), errors::ErrNotFound.Text());
    }
  }
  // A query that cannot be encoded: 400, nothing sent.
  server_.Clear();
  Headers h;
  auto bad = client->FindProjectQuery(ctx_, h, 30s, Value{{"x", std::nan("")}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(StatusCodeOf(bad.error()), 400);
  // A malformed base token: 400 with the parse text.
  PutTokenText("baseToken", "nope");
  auto malformed = MakeClient()->FindProjectQuery(ctx_, h, 30s, Value::object());
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(StatusCodeOf(malformed.error()), 400);
  EXPECT_TRUE(malformed.error().Text().starts_with("token解析错误: "));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ProjectTest, FindProjectQueryUsesItsOwnTimeLimit) {
  SilentPort silent;
  PutToken("baseToken", "Bearer", "base-tok", now_ + 3600);
  auto client = MakeClient(Config{"http", silent.Addr(), 1});  // Timeout of 1 s is not used
  Headers h;
  auto start = Clock::now();
  auto got = client->FindProjectQuery(ctx_, h, 2500ms, Value::object());
  auto took = Clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(StatusCodeOf(got.error()), 500);
  EXPECT_TRUE(got.error().Is(errors::Code::kDeadlineExceeded)) << got.error().Text();
  EXPECT_GE(took, 2400ms);
  EXPECT_LT(took, 6s);
}

TEST_F(ApiTest, FindProjectSettingSendsNoHeaders) {
  auto client = MakeClient();
  server_.SetHandler(
      [](const httplib::Request&, httplib::Response& res) { res.set_content(R"({"name":"s"})", "application/json"); });
  auto st = client->FindProjectSetting(ctx_);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(*st, (Value{{"name", "s"}}));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/spm/setting");
  EXPECT_EQ(reqs[0].HeaderCount("Authorization"), 0u);
  EXPECT_EQ(reqs[0].HeaderCount("x-request-project"), 0u);
  EXPECT_EQ(reqs[0].HeaderCount("Request-Type"), 0u);
  EXPECT_EQ(reqs[0].HeaderCount("Content-Type"), 0u);

  server_.SetHandler([](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content(" denied ", "text/plain");
  });
  auto bad = client->FindProjectSetting(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "denied");
}

// The body comes back byte for byte, including its final newline, rather than being decoded and
// encoded again. The token is looked up by the x-request-project header and replaces the
// Authorization value of the caller.
TEST_F(ApiTest, DriverConfigReturnsRawBytes) {
  const std::string project = P("p");
  PutToken(project, "Bearer", "tok", now_ + 3600);
  auto client = MakeClient();
  server_.SetHandler(
      [](const httplib::Request&, httplib::Response& res) { res.set_content("{\"raw\": 1}\n", "application/json"); });
  Headers h{{"x-request-project", project}, {"Content-Type", "text/plain"}, {"Authorization", "caller"}};
  // The space in the second id must reach the server as %20 inside its path segment.
  auto body = client->DriverConfig(ctx_, h, "drv", "svc 1");
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, "{\"raw\": 1}\n");
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/driver/driver/drv/svc%201/config");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");  // the fixed header replaces the caller's
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");

  // 201 is a failure here as well. The text is built from the status and the trimmed body: 201 and
  // " created \n" give "请求状态:201,响应:created".
  server_.SetHandler([](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content(" created \n", "text/plain");
  });
  auto bad = client->DriverConfig(ctx_, h, "drv", "svc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "请求状态:201,响应:created");
}

// Unlike the operations above, the proxy hands the status and body to the caller, so 202 is a
// success. A 400 still becomes an error.
TEST_F(ApiTest, DataSourceProxyRules) {
  const std::string project = P("p");
  PutToken(project, "Bearer", "tok", now_ + 3600);
  // The Timeout of 1 s is chosen to be shorter than the 1.5 s delay of the slow handler further
  // down.
  auto client = MakeClient(Config{"http", server_.host(), 1});
  server_.SetHandler([](const httplib::Request&, httplib::Response& res) {
    res.status = 202;
    res.set_content("accepted", "text/plain");
  });
  Headers h{{"x-request-project", project}, {"Authorization", "caller"}};
  // A JSON value is encoded to {"q":1} for the body, and the operation name becomes the last path
  // segment.
  auto resp = client->DataSourceProxy(ctx_, h, "read", Value{{"q", 1}});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->StatusCode, 202);
  EXPECT_EQ(resp->Body, "accepted");
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/ds/p/read");
  EXPECT_EQ(reqs[0].body, R"({"q":1})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].Header("Request-Type"), "service");

  server_.SetHandler([](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    // The percent signs must come through unchanged, which shows that the server's text is not
    // used as a format string.
    res.set_content(" 50% off %s \n", "text/plain");
  });
  auto bad = client->DataSourceProxy(ctx_, h, "read", "{}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "50% off %s");

  // No limit of its own: the configured Timeout (1 s) does not apply, the context does.
  server_.SetHandler([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("late", "text/plain");
  });
  auto late = client->DataSourceProxy(ctx_, h, "slow", "{}");
  ASSERT_TRUE(late) << late.error().Text();
  EXPECT_EQ(late->Body, "late");
  auto start = Clock::now();
  // The deadline of 300 ms in the context has to end the call while the handler is still asleep.
  auto cut = client->DataSourceProxy(context::Context::Background().WithTimeout(300ms), h, "slow", "{}");
  EXPECT_FALSE(cut);
  EXPECT_LT(Clock::now() - start, 1400ms);  // the server answers only after 1.5 s
}

}  // namespace
}  // namespace service::api::testing
