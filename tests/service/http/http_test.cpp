// The HTTP package against a real server on loopback.
#include "service/http/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/env.h"
#include "testing/http_server.h"

namespace service::http {
namespace {

using namespace std::chrono_literals;
using context::Context;
using errors::Code;

// What the server saw of one request.
struct Seen {
  // Serve fills this struct by position, so a field added or moved here needs the same change in
  // its brace list; swapped strings would still compile.
  std::string method;
  std::string path;
  std::string body;
  std::string probe;       // the "X-Probe" header
  std::string user_agent;  // the "User-Agent" header
  std::string auth;        // the "Authorization" header
  std::string content_type;
  // The client's end of the TCP connection. Two requests with the same value came over one
  // kept-alive connection, which is how the pool test sees reuse.
  int remote_port = 0;
};

// Answers every path: "/echo" with the request's body and its "X-Probe" as
// "X-Echo", "/slow" after two seconds, "/big" with 300000 bytes.
class Server {
 public:
  // The handlers are in place before the port is bound, and the port is known before the serving
  // thread starts, so URL works once the constructor returns.
  Server() {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
    testing_env::AnswerEveryMethod(server_, serve);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = testing_env::ServeAfterBind(server_);
  }
  // The join has to happen here: destroying a joinable std::thread ends the process, and the
  // handler uses mu_ and seen_, which go away with the object.
  ~Server() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Records the request before any answer is written, so once Exchange has returned an answer,
  // Requests already contains it. The inner block drops the lock before the two-second sleep;
  // otherwise Requests would wait behind a slow answer.
  void Serve(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      // get_header_value gives an empty string for a header that was not sent, so absent and empty
      // look alike here.
      seen_.push_back(Seen{req.method, req.path, req.body, req.get_header_value("X-Probe"),
                           req.get_header_value("User-Agent"), req.get_header_value("Authorization"),
                           req.get_header_value("Content-Type"), req.remote_port});
    }
    if (req.path == "/slow") std::this_thread::sleep_for(2s);
    if (req.path == "/big") {
      res.set_content(std::string(300000, 'b'), "application/octet-stream");
      return;
    }
    res.status = req.path == "/missing" ? 404 : 200;
    res.set_header("X-Echo", req.get_header_value("X-Probe"));
    res.set_content(req.body, "text/plain");
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

class HttpTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture per test, so each starts with an empty record; the absolute
  // request counts further down depend on that.
  Server server_;
};

TEST_F(HttpTest, RequestsReachTheServerAndAnswersComeBack) {
  const std::string body = "line one\nline two\x01\xff";
  struct Case {
    const char* name;
    Method method;
    std::string path;
    // nullopt means no body at all. The view owns nothing: it points at `body` above or at a
    // literal, and both outlive the table.
    std::optional<std::string_view> body;
    HeaderList headers;
    int status;
    std::string seen_body;   // what the server received
    std::string seen_probe;  // the "X-Probe" it received
  };
  const Case cases[] = {
      {"get with a header", Method::kGet, "/echo", std::nullopt, {{"X-Probe", "a b\tc"}}, 200, "", "a b\tc"},
      {"post with a binary body", Method::kPost, "/echo", body, {{"X-Probe", "p"}}, 200, body, "p"},
      {"post without a body", Method::kPost, "/echo", std::nullopt, {}, 200, "", ""},
      {"put with a body", Method::kPut, "/echo", std::string_view("put"), {}, 200, "put", ""},
      {"patch with a body", Method::kPatch, "/echo", std::string_view("patch"), {}, 200, "patch", ""},
      {"delete", Method::kDelete, "/echo", std::nullopt, {}, 200, "", ""},
      {"an error status is an answer", Method::kGet, "/missing", std::nullopt, {{"X-Probe", "m"}}, 404, "", "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one server, so the count is taken anew for each; exactly one more afterwards
    // means Exchange did not send the request twice.
    const size_t before = server_.Requests().size();
    Request req{.method = c.method, .url = server_.URL(c.path), .headers = c.headers, .body = c.body};
    auto resp = Exchange(Context::Background(), req);
    // This holds for the 404 row too: a status is part of the answer, and only a failed exchange
    // gives an error.
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->StatusCode, c.status);
    EXPECT_EQ(resp->Body, c.seen_body);  // the server answers with what it got
    EXPECT_EQ(resp->HeaderValue("x-echo"), c.seen_probe);
    EXPECT_TRUE(resp->HasHeader("CONTENT-TYPE"));
    EXPECT_FALSE(resp->HasHeader("X-Not-Sent"));

    auto seen = server_.Requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, MethodName(c.method));
    EXPECT_EQ(seen.back().path, c.path);
    EXPECT_EQ(seen.back().body, c.seen_body);
    EXPECT_EQ(seen.back().probe, c.seen_probe);
  }
}

TEST_F(HttpTest, CredentialsAndAgentAreSentWhenAsked) {
  Request req{.method = Method::kGet, .url = server_.URL("/echo")};
  // Basic credentials are split at the first colon, so the password may contain another one and is
  // sent as it is.
  req.auth = BasicAuth{"user", "pa:ss"};
  req.user_agent = "probe/1";
  ASSERT_TRUE(Exchange(Context::Background(), req));
  // The same Request goes out again with both options emptied, so neither may stick from the first
  // exchange.
  req.auth.reset();
  req.user_agent.reset();
  ASSERT_TRUE(Exchange(Context::Background(), req));

  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].auth, "Basic dXNlcjpwYTpzcw==");  // "user:pa:ss"
  EXPECT_EQ(seen[0].user_agent, "probe/1");
  EXPECT_EQ(seen[1].auth, "");
  EXPECT_NE(seen[1].user_agent, "probe/1");
}

TEST_F(HttpTest, FailuresCarryTheirCodeAndThePrefix) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing_env::ClosedPort()) + "/x";
  auto [cancelled, cancel] = Context::Background().WithCancel();
  cancel();
  struct Case {
    const char* name;
    std::string url;
    Context ctx;
    std::optional<std::chrono::nanoseconds> limit;
    Wording wording;
    Code code;
    std::string text;  // the whole error text; "" when only its start is known
    // Empty in the rows with an exact text; every string starts with the empty one, so that check
    // then passes by itself.
    std::string start;
  };
  // The 300ms limit appears twice to pin both wordings: kPlain names the duration, kPhase the
  // phase that was waiting. When the context's deadline comes before the 10s limit, the text is
  // the context's own and names no duration.
  const Case cases[] = {
      {"own limit, plain", server_.URL("/slow"), Context::Background(), 300ms, Wording::kPlain, Code::kDeadlineExceeded,
       "P: request timed out after 300ms", ""},
      {"own limit, phase", server_.URL("/slow"), Context::Background(), 300ms, Wording::kPhase, Code::kDeadlineExceeded,
       "P: context deadline exceeded (Client.Timeout exceeded while awaiting headers)", ""},
      {"context deadline shorter than the limit", server_.URL("/slow"), Context::Background().WithTimeout(300ms), 10s,
       Wording::kPlain, Code::kDeadlineExceeded, "P: context deadline exceeded", ""},
      {"cancelled before sending", server_.URL("/echo"), cancelled, std::nullopt, Wording::kPlain, Code::kCanceled,
       "P: context canceled", ""},
      {"connection refused", closed, Context::Background(), 5s, Wording::kPlain, Code::kTransport, "", "P: "},
      {"connection refused, phase", closed, Context::Background(), 5s, Wording::kPhase, Code::kTransport, "",
       "P: Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req{.method = Method::kGet, .url = c.url, .limit = c.limit, .error_prefix = "P: ", .wording = c.wording};
    const auto start = std::chrono::steady_clock::now();
    auto resp = Exchange(c.ctx, req);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().code(), c.code) << resp.error().Text();
    if (!c.text.empty()) {
      EXPECT_EQ(resp.error().Text(), c.text);
    }
    EXPECT_TRUE(resp.error().Text().starts_with(c.start)) << resp.error().Text();
    // The prefix "P: " is three bytes, so a longer text means that some reason follows it. The
    // plain refused row has no other check on its reason.
    EXPECT_GT(resp.error().Text().size(), 3u);
    EXPECT_LT(took, 1500ms);  // the server would have answered after two seconds
  }
  // Nothing was sent for the cancelled context.
  for (const auto& s : server_.Requests()) EXPECT_EQ(s.path, "/slow");
}

TEST_F(HttpTest, CancellingTheContextAbortsARequestInFlight) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([cancel = cancel] {
    // Gives the request time to reach the server, which is then sleeping in /slow. No limit is set
    // below, so only this cancel can end the wait early.
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto resp = Exchange(ctx, Request{.method = Method::kGet, .url = server_.URL("/slow"), .error_prefix = "P: "});
  // Must come before the first ASSERT: a failed one returns from the test, and leaving with a
  // joinable thread would terminate the whole process.
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().code(), Code::kCanceled);
  EXPECT_EQ(resp.error().Text(), "P: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(HttpTest, BadHeadersAreRefusedBeforeSending) {
  // A space in the name, an empty name, a line break that would begin a second header, and a NUL
  // byte. The last is built with its length, 3, since a plain literal would stop after "a".
  const HeaderList bad[] = {
      {{"Bad Name", "v"}}, {{"", "v"}}, {{"X-Split", "a\r\nInjected: 1"}}, {{"X-Nul", std::string("a\0b", 3)}}};
  for (const auto& headers : bad) {
    auto resp = Exchange(Context::Background(), Request{.url = server_.URL("/echo"), .headers = headers});
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Text().starts_with("net/http: invalid header field")) << resp.error().Text();
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpTest, APoolReusesItsConnectionAndCloseEndsThat) {
  Pool pool;
  const Request req{.method = Method::kGet, .url = server_.URL("/echo")};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Exchange(Context::Background(), req));
  pool.Close();
  ASSERT_TRUE(pool.Exchange(Context::Background(), req));
  ASSERT_TRUE(pool.Exchange(Context::Background(), req));
  // One-off exchanges never share a connection.
  ASSERT_TRUE(Exchange(Context::Background(), req));
  ASSERT_TRUE(Exchange(Context::Background(), req));

  auto seen = server_.Requests();
  // In order of arrival: 0 to 2 come from the open pool, 3 and 4 from the pool after Close, 5 and
  // 6 from the free function.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);
  EXPECT_NE(seen[3].remote_port, seen[2].remote_port);  // the pool's handles are gone after Close
  EXPECT_NE(seen[4].remote_port, seen[3].remote_port);  // and none is kept afterwards
  EXPECT_NE(seen[5].remote_port, seen[6].remote_port);
}

TEST_F(HttpTest, AStreamedBodyArrivesWholeInSmallReads) {
  auto stream = OpenStream(Context::Background(), Request{.method = Method::kGet, .url = server_.URL("/big")});
  ASSERT_TRUE(stream) << stream.error().Text();
  EXPECT_EQ((*stream)->Head().StatusCode, 200);
  EXPECT_EQ((*stream)->Head().HeaderValue("Content-Type"), "application/octet-stream");
  EXPECT_EQ((*stream)->ContentLength(), 300000);
  std::string got;
  char buf[1000];
  // Zero marks the end of the body and an error is a separate outcome, so the result is tested
  // before the count. With a 1000-byte buffer, 300000 bytes take at least 300 reads.
  for (;;) {
    auto n = (*stream)->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    EXPECT_LE(*n, sizeof buf);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, std::string(300000, 'b'));
  (*stream)->Close();
  auto after = (*stream)->Read(buf, sizeof buf);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 0u);
}

TEST_F(HttpTest, AStreamHonoursItsLimitWhileWaiting) {
  const auto start = std::chrono::steady_clock::now();
  // The server sends nothing for two seconds, not even the status line, so the limit strikes while
  // the head is awaited and the failure comes from OpenStream, not from a later Read.
  auto stream = OpenStream(Context::Background(), Request{.method = Method::kGet,
                                                          .url = server_.URL("/slow"),
                                                          .limit = 300ms,
                                                          .error_prefix = "P: ",
                                                          .wording = Wording::kPhase});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().code(), Code::kDeadlineExceeded);
  EXPECT_EQ(stream.error().Text(), "P: context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(HttpText, PercentEncodeKeepsOnlyUnreservedBytes) {
  // Encoding goes byte by byte: "中" is three bytes in UTF-8 and gives three escapes, with
  // upper-case hex digits. A space becomes %20, not "+".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"aZ09-._~", "aZ09-._~"},
      {"a b&c=d/e?f#g", "a%20b%26c%3Dd%2Fe%3Ff%23g"},
      {"SELECT \"x\" FROM m;", "SELECT%20%22x%22%20FROM%20m%3B"},
      {"中", "%E4%B8%AD"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PercentEncode(in), want) << in;
}

TEST(HttpMethod, NamesAndParsingAgree) {
  // ParseMethod returns an optional, so equality with m also requires that the name was
  // recognised.
  for (Method m : {Method::kGet, Method::kPost, Method::kPut, Method::kPatch, Method::kDelete})
    EXPECT_EQ(ParseMethod(MethodName(m)), m);
  EXPECT_EQ(MethodName(Method::kPatch), "PATCH");
  // Matching is exact as to case, and HEAD, though a real HTTP method, gives nullopt as well.
  EXPECT_EQ(ParseMethod("get"), std::nullopt);
  EXPECT_EQ(ParseMethod("HEAD"), std::nullopt);
}

}  // namespace
}  // namespace service::http
