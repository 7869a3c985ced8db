// Client core: tokens, the generic verbs' header and status rules, time
// limits and bad answers, against a recording HTTP server and real Redis.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixture.h"
#include "service/errors/response.h"
#include "service/metrics/servers/servers.h"

namespace service::api::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Calls one generic verb on `url`; the error text or "" on success.
struct VerbCase {
  std::string name;
  std::string method;
  // True for Get alone. There the caller's Authorization is sent as given; the other verbs
  // overwrite it with the project's token.
  bool keeps_caller_authorization;
  // True for the verbs that return the decoded answer: a status outside 200..204 becomes an error
  // carrying the trimmed body. The Resp verbs leave the judgement of the status to their caller.
  bool checks_status;
  // The error text, nullopt on success.
  std::function<std::optional<std::string>(Client&, const context::Context&, const std::string&, Headers&, Value&)>
      call;
};

// An optional is needed because an error may have an empty text: a 404 without a body must give
// "", which is not the same as success.
template <class R>
std::optional<std::string> TextOf(const R& r) {
  if (r) return std::nullopt;
  return r.error().Text();
}
// The error text, nullopt on success; the decoded answer of a success goes
// to `out`.
std::optional<std::string> Keep(Result<Value> got, Value& out) {
  // Moving the value out does not turn the result into an error, so TextOf may still ask it for
  // success afterwards.
  if (got) out = std::move(*got);
  return TextOf(got);
}
// The overload for the Resp verbs keeps the decoded part and drops the raw response, so both
// families can be compared by the same table.
std::optional<std::string> Keep(Result<ResponseValue> got, Value& out) {
  if (got) out = std::move(got->Decoded);
  return TextOf(got);
}

// One row per verb with a uniform call, so that a rule can be checked for all ten in a loop. The
// verbs with a body send the object {"a":1}; GET and DELETE have none to send.
std::vector<VerbCase> Verbs() {
  return {
      {"Get", "GET", true, true,
       [](Client& c, const auto& ctx, const auto& u, Headers& h, Value& r) { return Keep(c.Get(ctx, u, h), r); }},
      {"GetResp", "GET", false, false,
       [](Client& c, const auto& ctx, const auto& u, Headers& h, Value& r) { return Keep(c.GetResp(ctx, u, h), r); }},
      {"Post", "POST", false, true,
       [](Client& c, const auto& ctx, const auto& u, Headers& h, Value& r) {
         return Keep(c.Post(ctx, u, h, Value{{"a", 1}}), r);
       }},
      {"PostResp", "POST", false, false,
       [](Client& c, const auto& ctx, const auto& u, Headers& h, Value& r) {
         return Keep(c.PostResp(ctx, u, h, Value{{"a", 1}}), r);
       }},
      {"Put", "PUT", false, true,
       [](Client& c, const auto& ctx, const auto& u, Headers& h, Value& r) {
         return Keep(c.Put(ctx, u, h, Value{{"a", 1}}), r);
       }},
      {"PutResp", "PUT", false, false,
       [](Client& c, const auto& ctx, const auto& u, Headers& h, Value& r) {
         return Keep(c.PutResp(ctx, u, h, Value{{"a", 1}}), r);
       }},
      {"Patch", "PATCH", false, true,
       [](Client& c, const auto& ctx, const auto& u, Headers& h, Value& r) {
         return Keep(c.Patch(ctx, u, h, Value{{"a", 1}}), r);
       }},
      {"PatchResp", "PATCH", false, false,
       [](Client& c, const auto& ctx, const auto& u, Headers& h, Value& r) {
         return Keep(c.PatchResp(ctx, u, h, Value{{"a", 1}}), r);
       }},
      {"Delete", "DELETE", false, true,
       [](Client& c, const auto& ctx, const auto& u, Headers& h, Value& r) { return Keep(c.Delete(ctx, u, h), r); }},
      {"DeleteResp", "DELETE", false, false,
       [](Client& c, const auto& ctx, const auto& u, Headers& h, Value& r) {
         return Keep(c.DeleteResp(ctx, u, h), r);
       }},
  };
}

TEST_F(ApiTest, VerbsApplyHeadersInTheirOwnOrder) {
  auto client = MakeClient();
  const std::string project = P("p");
  // An expiry an hour ahead of the test clock stays far from the refresh margin, so the age of the
  // token plays no part here.
  PutToken(project, "Bearer", "tok-p", now_ + 3600);
  const std::string url = "http://" + server_.host() + "/core/thing";
  for (const auto& verb : Verbs()) {
    SCOPED_TRACE(verb.name);
    // Forget the previous verb's exchange, or the count of one request below would fail from the
    // second verb on.
    server_.Clear();
    // Built anew for each verb, because the call writes into the map and would otherwise pass one
    // verb's token on to the next.
    Headers h{{"x-request-project", project},
              {"Authorization", "Caller own"},
              {"Content-Type", "text/plain"},
              {"X-Extra", "1"}};
    Value result;
    EXPECT_EQ(verb.call(*client, ctx_, url, h, result), std::nullopt);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, verb.method);
    EXPECT_EQ(r.path, "/core/thing");
    // With the same input, Get must yield "Caller own" and the other nine "Bearer tok-p".
    const std::string want_auth = verb.keeps_caller_authorization ? "Caller own" : "Bearer tok-p";
    EXPECT_EQ(r.Header("Authorization"), want_auth);
    // The value alone would not reveal a second Authorization line sent beside the first.
    EXPECT_EQ(r.HeaderCount("Authorization"), 1u);
    EXPECT_EQ(h["Authorization"], want_auth);  // written into the caller's map
    // A caller's Content-Type wins over the fixed one; the other fixed header is added.
    EXPECT_EQ(r.Header("Content-Type"), "text/plain");
    EXPECT_EQ(r.Header("Request-Type"), "service");
    EXPECT_EQ(h["Request-Type"], "service");
    EXPECT_EQ(r.Header("x-request-project"), project);
    EXPECT_EQ(r.Header("X-Extra"), "1");
    if (verb.method == "POST" || verb.method == "PUT" || verb.method == "PATCH")
      EXPECT_EQ(r.body, R"({"a":1})");
    else
      EXPECT_EQ(r.body, "");
    EXPECT_EQ(result, (Value{{"ok", true}}));
  }
}

TEST_F(ApiTest, HeadersWithoutProjectUseDefault) {
  auto client = MakeClient();
  // Stored under the plain name "default", not one made by P(), since that is the name the client
  // falls back to.
  PutToken("default", "Bearer", "tok-default", now_ + 3600);
  Headers h;
  ASSERT_TRUE(client->Post(ctx_, "http://" + server_.host() + "/x", h, "raw text"));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("x-request-project"), "default");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-default");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, "raw text");  // text is sent as it is
  // Read with at(), which does not insert a missing key, so the size checked next counts just what
  // the client wrote.
  EXPECT_EQ(h.at("x-request-project"), "default");
  EXPECT_EQ(h.size(), 4u);  // project, Authorization and the two fixed headers
}

TEST_F(ApiTest, TokenCacheRespectsFiveSecondRule) {
  auto client = MakeClient();
  const std::string project = P("p");
  const std::string url = "http://" + server_.host() + "/t";
  // Makes one call and returns the Authorization that reached the server. As the token in Redis is
  // replaced between calls, this tells whether the client used its cache or read Redis again.
  auto auth_of_next_call = [&] {
    server_.Clear();
    Headers h{{"x-request-project", project}};
    auto st = client->Get(ctx_, url, h);
    EXPECT_TRUE(st) << st.error().Text();
    auto reqs = server_.Requests();
    // A failed call sends nothing, and indexing the empty list would be undefined; the placeholder
    // makes the comparison fail with a readable text instead.
    return reqs.empty() ? std::string("<nothing sent>") : reqs[0].Header("Authorization");
  };

  // The start is kept apart from now_, which the test moves, so that every expiry below is
  // relative to one fixed instant.
  const int64_t t0 = now_;
  PutToken(project, "Bearer", "first", t0 + 5);
  EXPECT_EQ(auth_of_next_call(), "Bearer first");  // read from Redis
  PutToken(project, "Bearer", "second", t0 + 100);
  EXPECT_EQ(auth_of_next_call(), "Bearer first");  // expiry at now+5: still cached
  now_ = t0 + 1;                                   // expiry at now+4: read again
  EXPECT_EQ(auth_of_next_call(), "Bearer second");

  // A token read from Redis is used even when already expired, and re-read each time.
  PutToken(project, "Bearer", "stale", t0 - 100);
  // The cached "second" expires at t0+100 and has 4 seconds left here, below the margin of 5, so
  // Redis is read and gives a token that expired 196 seconds ago.
  now_ = t0 + 96;
  EXPECT_EQ(auth_of_next_call(), "Bearer stale");
  // The clock does not move before the next call: an expired token fails the margin check, so the
  // replacement is seen at once.
  PutToken(project, "Bearer", "fresh", t0 + 1000);
  EXPECT_EQ(auth_of_next_call(), "Bearer fresh");
}

TEST_F(ApiTest, TokenFailuresSendNothing) {
  auto client = MakeClient();
  const std::string url = "http://" + server_.host() + "/t";

  // No token stored: the Redis nil reply, unchanged.
  {
    Headers h{{"x-request-project", P("absent")}};
    auto st = client->Post(ctx_, url, h, Value::object());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "redis: nil");
    // The code is checked beside the text, so that callers can tell a missing token from a Redis
    // failure without comparing strings.
    EXPECT_TRUE(st.error().Is(errors::Code::kNil));
  }
  // Not JSON, or JSON of the wrong shape: a parse error that does not quote the token.
  struct Case {
    // Each text contains the word "secret", which is what the check for a leaked token looks for
    // in the error.
    std::string text;
    std::string want;  // the whole error text; empty: only its start is checked
  } cases[] = {
      {"secret-not-json", ""},
      {R"({"accessToken":"secret-x)", ""},
      {R"({"expiresAt":"soon","accessToken":"secret-y"})",
       "token解析错误: json: cannot unmarshal string into Go struct field AuthToken.expiresAt of type int64"},
      {R"({"tokenType":"Bearer","expiresAt":1.5,"accessToken":"secret-w"})",
       "token解析错误: json: cannot unmarshal number 1.5 into Go struct field AuthToken.expiresAt of type int64"},
      {R"({"tokenType":7,"accessToken":"secret-v"})",
       "token解析错误: json: cannot unmarshal number into Go struct field AuthToken.tokenType of type string"},
      {R"(["secret-z"])", "token解析错误: json: cannot unmarshal array into Go value of type api.AuthToken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // All cases share one project. This works because a token that fails to parse is not cached,
    // so each case is read from Redis anew.
    const std::string project = P("bad");
    PutTokenText(project, c.text);
    Headers h{{"x-request-project", project}};
    auto st = client->Get(ctx_, url, h);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("token解析错误: ")) << st.error().Text();
    // For the two texts that are not complete JSON only the prefix is fixed, not the parser's own
    // message.
    if (!c.want.empty()) {
      EXPECT_EQ(st.error().Text(), c.want);
    }
    EXPECT_EQ(st.error().Text().find("secret"), std::string::npos) << st.error().Text();
  }
  // The server is not cleared anywhere in this test, so this covers the Post without a token and
  // all the malformed cases.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ApiTest, MalformedTokenLeavesCacheUnchanged) {
  auto client = MakeClient();
  const std::string project = P("p");
  const int64_t t0 = now_;
  PutToken(project, "Bearer", "good", t0 + 10);
  // Fills the cache: with 10 seconds left the entry is outside the margin and can be served
  // without Redis.
  auto tok = client->FindToken(ctx_, project);
  ASSERT_TRUE(tok) << tok.error().Text();
  PutTokenText(project, "{broken");
  // Leaves 4 seconds to the expiry at t0+10.
  now_ = t0 + 6;  // past the five-second margin: Redis is read again and fails
  auto bad = client->FindToken(ctx_, project);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("token解析错误: "));
  now_ = t0;  // the earlier entry is still in the cache
  // Redis still holds the broken text, so a success here can come only from the cache.
  auto again = client->FindToken(ctx_, project);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)->AccessToken, "good");
  // The same object, not merely an equal one: the failed read neither replaced nor rebuilt the
  // entry.
  EXPECT_EQ(again->get(), tok->get());
}

TEST_F(ApiTest, RedisFailureIsWrapped) {
  auto client = MakeClient();
  auto [cancelled, cancel] = context::Context::Background().WithCancel();
  // Cancelled before the lookup, which makes the Redis call fail without a broken server.
  cancel();
  auto tok = client->FindToken(cancelled, P("any"));
  ASSERT_FALSE(tok);
  EXPECT_TRUE(tok.error().Text().starts_with("token查询错误: ")) << tok.error().Text();
  // The project has no token, so a read that had gone through would have given the nil reply; a
  // failed read must not look like one.
  EXPECT_FALSE(tok.error().Is(errors::Code::kNil));
}

TEST_F(ApiTest, StatusRules) {
  auto client = MakeClient();
  const std::string project = P("p");
  PutToken(project, "Bearer", "t", now_ + 3600);
  const std::string url = "http://" + server_.host() + "/s";
  struct Case {
    int status;
    std::string content_type;
    std::string body;
    // The body with the white space around it removed. It is not compared for the Resp verbs,
    // which succeed whatever the status.
    std::string want_error;  // for the verbs with the check, when the status is not 200..204
    Value want_result;
  };
  // Equal to a fresh Value, so it also shows that a call which decodes nothing leaves the caller's
  // result untouched.
  const Value nothing;  // no decoded answer
  const std::vector<Case> cases = {
      {200, "application/json", R"({"a":1})", "", Value{{"a", 1.0}}},
      {200, "text/plain", R"({"a":1})", "", nothing},  // not JSON by type: not decoded
      {201, "application/json; charset=utf-8", "[1,2]", "", Value{1.0, 2.0}},
      {204, "application/json", "", "", nothing},
      {205, "text/plain", "  reset body \n", "reset body", nothing},
      {400, "application/json", " {\"code\":400,\"message\":\"bad\"}\n", R"({"code":400,"message":"bad"})", nothing},
      {404, "text/plain", "", "", nothing},  // empty body: empty error text, still an error
      {500, "text/plain", "\t资源不存在 ", "资源不存在", nothing},
  };
  for (const auto& verb : Verbs()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(verb.name + " " + std::to_string(c.status));
      server_.SetHandler([&](const httplib::Request&, httplib::Response& res) {
        res.status = c.status;
        // A 204 has no body by the HTTP rules, so neither the body nor the content type of that
        // case is sent.
        if (c.status != 204) res.set_content(c.body, c.content_type.c_str());
      });
      Headers h{{"x-request-project", project}};
      Value result;
      // The counter lives on across calls and tests, so its growth is measured rather than its
      // value.
      const uint64_t gateway0 = metrics::ServerErrors(metrics::Upstream::kGateway);
      auto err = verb.call(*client, ctx_, url, h, result);
      // A server-side failure is the gateway's error; a refusal is not.
      EXPECT_EQ(metrics::ServerErrors(metrics::Upstream::kGateway) - gateway0, c.status >= 500 ? 1u : 0u);
      // The accepted range is narrower than 2xx: 205 is an error for the checking verbs, with "
      // reset body \n" giving "reset body".
      bool bad_status = c.status < 200 || c.status > 204;
      if (verb.checks_status && bad_status)
        EXPECT_EQ(err, c.want_error);
      else
        EXPECT_EQ(err, std::nullopt);
      EXPECT_EQ(result, c.want_result);
    }
  }
}

TEST_F(ApiTest, RespVerbsHandBackTheResponse) {
  auto client = MakeClient();
  const std::string project = P("p");
  PutToken(project, "Bearer", "t", now_ + 3600);
  server_.SetHandler([](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_header("count", "7");
    res.set_content("busy", "text/plain");
  });
  Headers h{{"x-request-project", project}};
  auto resp = client->PatchResp(ctx_, "http://" + server_.host() + "/r", h, Value::array());
  // A 503 is still a success for a Resp verb, since an answer arrived.
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Raw.StatusCode, 503);
  EXPECT_EQ(resp->Raw.Body, "busy");
  // The server set "count"; header names are looked up without regard to case.
  EXPECT_EQ(resp->Raw.HeaderValue("COUNT"), "7");
}

TEST_F(ApiTest, BadAnswersGiveErrors) {
  auto client = MakeClient(Config{"http", server_.host(), 10});
  const std::string project = P("p");
  PutToken(project, "Bearer", "t", now_ + 3600);
  const std::string url = "http://" + server_.host() + "/b";

  // Not JSON although the type says so.
  server_.SetHandler([](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>oops</html>", "application/json");
  });
  {
    Headers h{{"x-request-project", project}};
    auto st = client->Get(ctx_, url, h);
    ASSERT_FALSE(st);
    // The JSON parser's message must reach the caller, naming the character it stopped at.
    EXPECT_NE(st.error().Text().find("invalid character '<'"), std::string::npos) << st.error().Text();
  }

  // Several megabytes: decoded when JSON, taken whole as the error text otherwise.
  std::string big = "[";
  // Each element takes 12 characters and all but the first a comma: 450000 * 12 + 449999 + 2
  // brackets = 5850001 bytes, above the 5242880 checked below.
  for (int i = 0; i < 450000; ++i) big += (i ? ",\"abcdefghij\"" : "\"abcdefghij\"");
  big += "]";
  ASSERT_GT(big.size(), 5u << 20);
  server_.SetHandler(
      [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "application/json"); });
  {
    Headers h{{"x-request-project", project}};
    auto st = client->Get(ctx_, url, h);
    // Cut to 200 characters, so that a failure does not print megabytes.
    ASSERT_TRUE(st) << st.error().Text().substr(0, 200);
    EXPECT_EQ(st->size(), 450000u);
  }
  server_.SetHandler([&](const httplib::Request&, httplib::Response& res) {
    res.status = 502;
    res.set_content(big, "text/plain");
  });
  {
    Headers h{{"x-request-project", project}};
    auto st = client->Post(ctx_, url, h, big);  // a big request body as well
    ASSERT_FALSE(st);
    // The text neither begins nor ends with white space, so trimming must leave its full length; a
    // smaller size would mean truncation.
    EXPECT_EQ(st.error().Text().size(), big.size());
    auto reqs = server_.Requests();
    ASSERT_FALSE(reqs.empty());
    // The last request is taken because the earlier exchanges of this test are still recorded.
    EXPECT_EQ(reqs.back().body.size(), big.size());
  }
}

TEST_F(ApiTest, TimeLimits) {
  SilentPort silent;
  const std::string project = P("p");
  PutToken(project, "Bearer", "t", now_ + 3600);
  const std::string url = "http://" + silent.Addr() + "/never";

  // The configured Timeout, in seconds.
  {
    auto client = MakeClient(Config{"http", silent.Addr(), 1});
    Headers h{{"x-request-project", project}};
    const uint64_t gateway0 = metrics::ServerErrors(metrics::Upstream::kGateway);
    auto start = Clock::now();
    auto st = client->Get(ctx_, url, h);
    auto took = Clock::now() - start;
    ASSERT_FALSE(st);
    // An exchange that runs out of time has no status, yet counts as a gateway error just like a
    // 5xx answer.
    EXPECT_EQ(metrics::ServerErrors(metrics::Upstream::kGateway) - gateway0, 1u);
    EXPECT_TRUE(st.error().Is(errors::Code::kDeadlineExceeded)) << st.error().Text();
    EXPECT_TRUE(st.error().Text().starts_with("Get \"" + url + "\": ")) << st.error().Text();
    // The lower bound shows that the call really waited for its one second, with some slack for
    // timers; the upper one leaves room for a slow machine.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
  }
  // The context's time left, when shorter.
  {
    auto client = MakeClient(Config{"http", silent.Addr(), 60});
    Headers h{{"x-request-project", project}};
    auto start = Clock::now();
    auto st = client->Put(context::Context::Background().WithTimeout(300ms), url, h, "x");
    auto took = Clock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(errors::Code::kDeadlineExceeded)) << st.error().Text();
    // Far below the configured 60 seconds, so the 300 ms of the context must have ended the call.
    EXPECT_LT(took, 3s);
  }
  // Cancellation ends the exchange early.
  {
    auto client = MakeClient(Config{"http", silent.Addr(), 60});
    auto [ctx, cancel] = context::Context::Background().WithCancel();
    // The thread takes its own copy of the cancel function and fires it while the main thread is
    // blocked in Delete.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    Headers h{{"x-request-project", project}};
    auto start = Clock::now();
    auto st = client->Delete(ctx, url, h);
    auto took = Clock::now() - start;
    // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
    // that is still joinable would terminate the whole program.
    canceller.join();
    ASSERT_FALSE(st);
    // Cancellation has its own code, so a caller can tell it from a time limit that ran out.
    EXPECT_TRUE(st.error().Is(errors::Code::kCanceled)) << st.error().Text();
    EXPECT_LT(took, 3s);
  }
}

TEST_F(ApiTest, SchemaAndTimeoutDefaults) {
  const std::string project = P("p");
  PutToken(project, "Bearer", "t", now_ + 3600);
  // An empty scheme is "http": the plain server answers.
  auto plain = NewClient(redis_, Config{"", server_.host(), 0});
  Headers h{{"x-request-project", project}};
  auto st = plain->FindModelQuery(ctx_, h, QueryOption{});
  // The configured timeout is 0 here, so success also shows that zero does not mean a limit that
  // has already passed.
  EXPECT_TRUE(st) << st.error().Text();
  ASSERT_EQ(server_.Requests().size(), 1u);
  // A configured "https" is used as it is (the plain server cannot speak it).
  auto tls = NewClient(redis_, Config{"https", server_.host(), 3});
  Headers h2{{"x-request-project", project}};
  auto st2 = tls->FindModelQuery(ctx_, h2, QueryOption{});
  ASSERT_FALSE(st2);
  // The error quotes the full URL, which shows the scheme without a TLS server. %7B%7D is the
  // percent-encoded {}, the query of an empty QueryOption.
  EXPECT_TRUE(st2.error().Text().starts_with("Get \"https://" + server_.host() + "/core/model?query=%7B%7D\": "))
      << st2.error().Text();
}

TEST_F(ApiTest, CallerHeadersCannotMixProjects) {
  auto client = MakeClient();
  const std::string a = P("a"), b = P("b");
  PutToken(a, "Bearer", "tok-a", now_ + 3600);
  PutToken(b, "Bearer", "tok-b", now_ + 3600);
  const std::string url = "http://" + server_.host() + "/m";

  // Two spellings naming different projects: refused, nothing sent.
  {
    // The map tells the two spellings apart, but to HTTP they are the same header, so the request
    // would name two projects and the token could belong to either.
    Headers h{{"x-request-project", a}, {"X-Request-Project", b}};
    auto st = client->Post(ctx_, url, h, "{}");
    ASSERT_FALSE(st);
    EXPECT_TRUE(server_.Requests().empty());
  }
  // Another spelling alone names the project; "default" is not added beside it.
  {
    Headers h{{"X-Request-Project", b}};
    ASSERT_TRUE(client->Post(ctx_, url, h, "{}"));
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-b");
    EXPECT_EQ(reqs[0].HeaderCount("x-request-project"), 1u);
    EXPECT_EQ(reqs[0].Header("x-request-project"), b);
    // The caller's spelling is kept in the map; a second key would make the next call with this
    // map carry the header twice.
    EXPECT_FALSE(h.contains("x-request-project"));
  }
  // The platform-wide token is never sent as a project's token.
  {
    // The previous block did send a request, which would spoil the check that nothing went out.
    server_.Clear();
    Headers h{{"x-request-project", "baseToken"}};
    auto st = client->Get(ctx_, url, h);
    ASSERT_FALSE(st);
    EXPECT_TRUE(server_.Requests().empty());
  }
  // A caller's Authorization in another spelling is replaced, not sent beside the token.
  {
    server_.Clear();
    // The value is a valid token of project b, so letting it through would act on project a with
    // the rights of b.
    Headers h{{"x-request-project", a}, {"authorization", "Bearer tok-b"}};
    ASSERT_TRUE(client->Patch(ctx_, url, h, "{}"));
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].HeaderCount("Authorization"), 1u);
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-a");
  }
  // Header text that would start a new header line: refused before sending.
  {
    server_.Clear();
    // Sent as it stands, the line break would end X-Note and add a header naming project b after
    // the token of a had been chosen.
    Headers h{{"x-request-project", a}, {"X-Note", "x\r\nx-request-project: " + b}};
    auto st = client->Get(ctx_, url, h);
    ASSERT_FALSE(st);
    EXPECT_TRUE(server_.Requests().empty());
  }
}

TEST_F(ApiTest, ConcurrentCallersShareOneClient) {
  auto client = MakeClient();
  std::vector<std::string> projects;
  for (int i = 0; i < 4; ++i) {
    projects.push_back(P("c" + std::to_string(i)));
    PutToken(projects.back(), "Bearer", "tok-" + std::to_string(i), now_ + 3600);
  }
  const std::string url = "http://" + server_.host() + "/c";
  // Failures are counted atomically by the threads and judged once, after they have ended.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int k = 0; k < 5; ++k) {
        // Each thread walks through the projects from its own start: thread 1 asks for 1, 2, 3, 0,
        // 1. Different projects are thus in use at once, and a token handed to the wrong caller
        // shows up. No token was looked up beforehand, so the threads also fill the cache
        // together.
        Headers h{{"x-request-project", projects[(t + k) % 4]}};
        if (!client->Get(ctx_, url, h) || h["Authorization"] != "Bearer tok-" + std::to_string((t + k) % 4)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 5 calls each make 40, so no request was lost or sent twice.
  EXPECT_EQ(server_.Requests().size(), 40u);
}

}  // namespace
}  // namespace service::api::testing
