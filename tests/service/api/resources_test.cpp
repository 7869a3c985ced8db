// Every operation of the resource families (and the thin data and driver
// wrappers): method, path, owning service, parameters and body.
#include <gtest/gtest.h>

#include <cmath>

#include "fixture.h"
#include "service/api/client_peer.h"

namespace service::api::testing {
namespace {

using Ctx = context::Context;

// The query sent by every query case: {"filter":{"model":"m 1"}}.
QueryOption Q() {
  // Limit, sort and the other options stay unset, so the filter is the only member of the encoded
  // text.
  QueryOption q;
  q.Filter = Value{{"model", "m 1"}};
  return q;
}
// The JSON text of Q() in form encoding: braces, quotes and colons become %XX, and the space in "m
// 1" becomes "+". It must change together with Q().
const std::string kQuery = "query=%7B%22filter%22%3A%7B%22model%22%3A%22m+1%22%7D%7D";
Value D() { return Value{{"k", "v"}}; }
// The exact text expected for D(). Bodies are compared as strings, so spacing matters.
const std::string kBody = R"({"k":"v"})";

std::optional<std::string> E(const Status& s) { return s ? std::nullopt : std::optional(s.error().Text()); }
template <class T>
std::optional<std::string> E(const Result<T>& r) {
  return r ? std::nullopt : std::optional(r.error().Text());
}
// The status code of an operation that reports one, on success or failure.
int StatusOf(const Result<CodedValue>& r) { return r ? r->StatusCode : StatusCodeOf(r.error()); }

struct OpCase {
  std::string name;
  std::string method;
  std::string path;
  std::string host;   // default endpoint of the owner
  std::string query;  // raw query text expected
  std::string body;
  std::function<std::optional<std::string>(Client&, const Ctx&, Headers&)> call;
};

#define CALL(expr) [](Client& c, const Ctx& ctx, Headers& h) { return E(expr); }
#define QUERY_CASE(Name, coll, host) \
  { "Find" #Name "Query", "GET", "/" coll, host, kQuery, "", CALL(c.Find##Name##Query(ctx, h, Q())) }
#define FIND_CASE(Name, coll, host) \
  { "Find" #Name "ById", "GET", "/" coll "/id-1", host, "", "", CALL(c.Find##Name##ById(ctx, h, "id-1")) }
#define SAVE_CASE(Name, coll, host) \
  { "Save" #Name, "POST", "/" coll, host, "", kBody, CALL(c.Save##Name(ctx, h, D())) }
#define DEL_CASE(Name, coll, host) \
  { "Del" #Name "ById", "DELETE", "/" coll "/id-1", host, "", "", CALL(c.Del##Name##ById(ctx, h, "id-1")) }
#define UPDATE_CASE(Name, coll, host) \
  { "Update" #Name "ById", "PATCH", "/" coll "/id-1", host, "", kBody, CALL(c.Update##Name##ById(ctx, h, "id-1", D())) }
#define REPLACE_CASE(Name, coll, host) \
  { "Replace" #Name "ById", "PUT", "/" coll "/id-1", host, "", kBody, CALL(c.Replace##Name##ById(ctx, h, "id-1", D())) }
#define FAMILY_CASES(Name, coll, host)                                                                                \
  QUERY_CASE(Name, coll, host), FIND_CASE(Name, coll, host), SAVE_CASE(Name, coll, host), DEL_CASE(Name, coll, host), \
      UPDATE_CASE(Name, coll, host), REPLACE_CASE(Name, coll, host)

std::vector<OpCase> AllCases() {
  const std::string warn_q = "archive=false&" + kQuery;
  return {
      FAMILY_CASES(Event, "event/event", "event:9000"),
      FAMILY_CASES(Handler, "event/eventHandler", "event:9000"),
      FAMILY_CASES(Model, "core/model", "core:9000"),
      FAMILY_CASES(Table, "ext/table", "ext:9000"),
      FAMILY_CASES(User, "core/user", "core:9000"),
      FAMILY_CASES(Gateway, "gateway/gateway", "gateway:9000"),
      FAMILY_CASES(Log, "core/log", "core:9000"),
      FAMILY_CASES(Flow, "flow/flow", "flow:9000"),
      FAMILY_CASES(SystemVariable, "core/systemVariable", "core:9000"),
      FAMILY_CASES(Message, "core/message", "core:9000"),
      FAMILY_CASES(TaskManager, "core/taskmanager", "core:9000"),
      // Node: read by id under "_id", tags beside it.
      QUERY_CASE(Node, "core/node", "core:9000"),
      {"FindNodeById", "GET", "/core/node/_id/id-1", "core:9000", "", "", CALL(c.FindNodeById(ctx, h, "id-1"))},
      SAVE_CASE(Node, "core/node", "core:9000"),
      DEL_CASE(Node, "core/node", "core:9000"),
      UPDATE_CASE(Node, "core/node", "core:9000"),
      REPLACE_CASE(Node, "core/node", "core:9000"),
      {"FindTagsById", "GET", "/core/node/tag/id-1", "core:9000", "", "", CALL(c.FindTagsById(ctx, h, "id-1"))},
      // Setting: update and replace without an id.
      QUERY_CASE(Setting, "core/setting", "core:9000"),
      FIND_CASE(Setting, "core/setting", "core:9000"),
      SAVE_CASE(Setting, "core/setting", "core:9000"),
      DEL_CASE(Setting, "core/setting", "core:9000"),
      {"UpdateSettingById", "PATCH", "/core/setting", "core:9000", "", kBody, CALL(c.UpdateSettingById(ctx, h, D()))},
      {"ReplaceSettingById", "PUT", "/core/setting", "core:9000", "", kBody, CALL(c.ReplaceSettingById(ctx, h, D()))},
      {"SaveManyUser", "POST", "/core/user/many", "core:9000", "", kBody, CALL(c.SaveManyUser(ctx, h, D()))},
      {"FindGatewayByType", "GET", "/gateway/gateway/type/modbus", "gateway:9000", "", "",
       CALL(c.FindGatewayByType(ctx, h, "modbus"))},
      // Warn: the archive flag as a parameter, before "query".
      {"FindWarnQuery", "GET", "/warning/warning", "warning:9000", warn_q, "",
       CALL(c.FindWarnQuery(ctx, h, false, Q()))},
      {"FindWarnById", "GET", "/warning/warning/id-1", "warning:9000", "archive=true", "",
       CALL(c.FindWarnById(ctx, h, "id-1", true))},
      {"SaveWarn", "POST", "/warning/warning", "warning:9000", "archive=false", kBody,
       CALL(c.SaveWarn(ctx, h, D(), false))},
      {"DelWarnById", "DELETE", "/warning/warning/id-1", "warning:9000", "archive=true", "",
       CALL(c.DelWarnById(ctx, h, "id-1", true))},
      {"UpdateWarnById", "PATCH", "/warning/warning/id-1", "warning:9000", "archive=false", kBody,
       CALL(c.UpdateWarnById(ctx, h, "id-1", false, D()))},
      {"ReplaceWarnById", "PUT", "/warning/warning/id-1", "warning:9000", "archive=true", kBody,
       CALL(c.ReplaceWarnById(ctx, h, "id-1", true, D()))},
      // FlowTask: read by id also reports the status; bulk update by filter.
      QUERY_CASE(FlowTask, "flow/flowTask", "flow:9000"),
      FIND_CASE(FlowTask, "flow/flowTask", "flow:9000"),
      SAVE_CASE(FlowTask, "flow/flowTask", "flow:9000"),
      DEL_CASE(FlowTask, "flow/flowTask", "flow:9000"),
      UPDATE_CASE(FlowTask, "flow/flowTask", "flow:9000"),
      REPLACE_CASE(FlowTask, "flow/flowTask", "flow:9000"),
      {"UpdateFlowTaskByFilter", "PATCH", "/flow/flowTask/many", "flow:9000", kQuery, kBody,
       CALL(c.UpdateFlowTaskByFilter(ctx, h, Q(), D()))},
      QUERY_CASE(Department, "core/department", "core:9000"),
      FIND_CASE(Department, "core/department", "core:9000"),
      QUERY_CASE(Rule, "warning/rule", "warning:9000"),
      // Extension-table records: note the two orders of "many".
      {"FindExtQuery", "GET", "/ext/ext/tb", "ext:9000", kQuery, "", CALL(c.FindExtQuery(ctx, h, "tb", Q()))},
      {"FindExtById", "GET", "/ext/ext/tb/id-1", "ext:9000", "", "", CALL(c.FindExtById(ctx, h, "tb", "id-1"))},
      {"SaveExt", "POST", "/ext/ext/tb", "ext:9000", "", kBody, CALL(c.SaveExt(ctx, h, "tb", D()))},
      {"SaveManyExt", "POST", "/ext/ext/tb/many", "ext:9000", "", kBody, CALL(c.SaveManyExt(ctx, h, "tb", D()))},
      {"UpdateExtById", "PATCH", "/ext/ext/tb/id-1", "ext:9000", "", kBody,
       CALL(c.UpdateExtById(ctx, h, "tb", "id-1", D()))},
      {"ReplaceExtById", "PUT", "/ext/ext/tb/id-1", "ext:9000", "", kBody,
       CALL(c.ReplaceExtById(ctx, h, "tb", "id-1", D()))},
      {"DelExtById", "DELETE", "/ext/ext/tb/id-1", "ext:9000", "", "", CALL(c.DelExtById(ctx, h, "tb", "id-1"))},
      {"DelExtAll", "DELETE", "/ext/ext/tb", "ext:9000", "", "", CALL(c.DelExtAll(ctx, h, "tb"))},
      {"UpdateManyExt", "PATCH", "/ext/ext/many/tb", "ext:9000", kQuery, kBody,
       CALL(c.UpdateManyExt(ctx, h, "tb", Q(), D()))},
      {"UpdateExts", "PATCH", "/ext/ext/many/tb", "ext:9000", kQuery, kBody,
       CALL(c.UpdateExts(ctx, h, "tb", Q(), D()))},
      {"DelManyExt", "DELETE", "/ext/ext/many/tb", "ext:9000", kQuery, "", CALL(c.DelManyExt(ctx, h, "tb", Q()))},
      {"DelExts", "DELETE", "/ext/ext/many/tb", "ext:9000", kQuery, "", CALL(c.DelExts(ctx, h, "tb", Q()))},
      // Data, driver and migration wrappers.
      {"GetLatest", "GET", "/core/data/latest", "core:9000", kQuery, "", CALL(c.GetLatest(ctx, h, Q()))},
      {"PostLatest", "POST", "/core/data/latest", "core:9000", "", R"({"filter":{"model":"m 1"}})",
       CALL(c.PostLatest(ctx, h, Q()))},
      {"GetQuery", "GET", "/core/data/query", "core:9000", kQuery, "", CALL(c.GetQuery(ctx, h, Q()))},
      {"PostQuery", "POST", "/core/data/query", "core:9000", "", R"({"filter":{"model":"m 1"}})",
       CALL(c.PostQuery(ctx, h, Q()))},
      {"FindDeviceOnlineStatus", "GET", "/core/status/stats", "core:9000", kQuery, "",
       CALL(c.FindDeviceOnlineStatus(ctx, h, Q()))},
      {"ChangeCommand", "POST", "/driver/driver/d-1/command", "driver:9000", "", kBody,
       CALL(c.ChangeCommand(ctx, h, "d-1", D()))},
      {"BatchCommand", "POST", "/driver/driver/batchRun", "driver:9000", "", kBody, CALL(c.BatchCommand(ctx, h, D()))},
      {"MigrationApiStore", "POST", "/api/store", "dashboard-upgrade:9000", "", kBody,
       CALL(c.MigrationApiStore(ctx, h, D()))},
      {"MigrationApiConvert", "POST", "/api/convert", "dashboard-upgrade:9000", "", kBody,
       CALL(c.MigrationApiConvert(ctx, h, D()))},
  };
}

TEST_F(ApiTest, EveryOperationSendsItsRequest) {
  const std::string project = P("p");
  PutToken(project, "Bearer", "tok", now_ + 3600);
  auto cases = AllCases();
  EXPECT_EQ(cases.size(), 118u);  // 97 family operations, 12 extension-table operations, 9 wrappers
  // Pass 1: no Host, so each owner's default endpoint (connections led to the test server).
  // Pass 2: one configured Host for everything.
  for (bool configured : {false, true}) {
    auto client = MakeClient(Config{"http", configured ? server_.host() : "", 5});
    if (!configured) ClientPeer::ConnectTo(*client, server_.host());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (configured ? " (Host set)" : " (default endpoint)"));
      server_.Clear();
      Headers h{{"x-request-project", project}};
      EXPECT_EQ(c.call(*client, ctx_, h), std::nullopt);
      auto reqs = server_.Requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].method, c.method);
      EXPECT_EQ(reqs[0].path, c.path);
      EXPECT_EQ(reqs[0].query, c.query);
      EXPECT_EQ(reqs[0].body, c.body);
      EXPECT_EQ(reqs[0].Header("Host"), configured ? server_.host() : c.host);
      EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
    }
  }
}

TEST_F(ApiTest, PathsAndQueriesAreEncoded) {
  const std::string project = P("p");
  PutToken(project, "Bearer", "tok", now_ + 3600);
  auto client = MakeClient();
  auto one = [&](auto&& call) {
    server_.Clear();
    Headers h{{"x-request-project", project}};
    auto st = call(h);
    EXPECT_TRUE(st) << st.error().Text();
    auto reqs = server_.Requests();
    return reqs.empty() ? Recorded{} : reqs[0];
  };
  // An id with "/" adds segments; a space and other reserved characters are escaped.
  EXPECT_EQ(one([&](Headers& h) { return client->FindNodeById(ctx_, h, "a/b c"); }).path, "/core/node/_id/a/b%20c");
  EXPECT_EQ(one([&](Headers& h) { return client->DelNodeById(ctx_, h, "a/b c"); }).path, "/core/node/a/b%20c");
  EXPECT_EQ(one([&](Headers& h) { return client->FindExtById(ctx_, h, "t 1", "50%?#x"); }).path,
            "/ext/ext/t%201/50%25%3F%23x");
  // An empty query option is "{}".
  EXPECT_EQ(one([&](Headers& h) { return client->FindNodeQuery(ctx_, h, QueryOption{}); }).query, "query=%7B%7D");
  // Form encoding of the JSON text, names in ascending order.
  QueryOption q;
  q.Limit = 10;
  q.Sort = {{"b", -1}, {"a", 1}};
  q.Filter = Value{{"name", "x&y=z +"}};
  EXPECT_EQ(one([&](Headers& h) { return client->FindWarnQuery(ctx_, h, true, q); }).query,
            "archive=true&query=%7B%22limit%22%3A10%2C%22sort%22%3A%7B%22a%22%3A1%2C%22b%22%3A-1%7D%2C%22filter%22%3A"
            "%7B%22name%22%3A%22x%5Cu0026y%3Dz+%2B%22%7D%7D");
}

TEST_F(ApiTest, QueryThatCannotBeEncodedSendsNothing) {
  const std::string project = P("p");
  PutToken(project, "Bearer", "tok", now_ + 3600);
  auto client = MakeClient();
  QueryOption q;
  q.Filter = Value{{"x", std::nan("")}};
  Headers h{{"x-request-project", project}};
  auto st = client->FindNodeQuery(ctx_, h, q);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "json: unsupported value: NaN");
  auto n = client->UpdateExts(ctx_, h, "tb", q, D());
  ASSERT_FALSE(n);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ApiTest, BulkExtCountHeader) {
  const std::string project = P("p");
  PutToken(project, "Bearer", "tok", now_ + 3600);
  auto client = MakeClient();
  struct Case {
    std::optional<std::string> header;
    int status;
    int64_t want;
    std::optional<std::string> want_error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 200, 0, std::nullopt},
      {"", 200, 0, std::nullopt},
      {"12", 200, 12, std::nullopt},
      {"abc", 200, 0, R"(strconv.Atoi: parsing "abc": invalid syntax)"},
      {"99999999999999999999", 200, 0, R"(strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      {"5", 409, 0, "conflict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<absent>") + " " + std::to_string(c.status));
    server_.SetHandler([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (c.header) res.set_header("count", *c.header);
      res.set_content(c.status == 200 ? "{}" : "conflict", c.status == 200 ? "application/json" : "text/plain");
    });
    for (bool update : {true, false}) {
      Headers h{{"x-request-project", project}};
      auto n = update ? client->UpdateExts(ctx_, h, "tb", Q(), D()) : client->DelExts(ctx_, h, "tb", Q());
      if (c.want_error) {
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().Text(), *c.want_error);
      } else {
        ASSERT_TRUE(n) << n.error().Text();
        EXPECT_EQ(n->Count, c.want);
        EXPECT_EQ(n->Decoded, Value::object());
      }
    }
  }
}

TEST_F(ApiTest, FindFlowTaskByIdReportsTheStatus) {
  const std::string project = P("p");
  PutToken(project, "Bearer", "tok", now_ + 3600);
  auto client = MakeClient();
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> want_error;
  };
  for (const auto& c : std::vector<Case>{{404, " missing\n", "missing"},
                                         {204, "", std::nullopt},
                                         {200, R"({"id":"f"})", std::nullopt},
                                         {205, "x", "x"}}) {
    SCOPED_TRACE(c.status);
    server_.SetHandler([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (c.status != 204) res.set_content(c.body, c.status == 200 ? "application/json" : "text/plain");
    });
    Headers h{{"x-request-project", project}, {"Authorization", "caller"}};
    auto got = client->FindFlowTaskById(ctx_, h, "f");
    EXPECT_EQ(StatusOf(got), c.status);
    EXPECT_EQ(E(got), c.want_error);
    auto reqs = server_.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().Header("Authorization"), "Bearer tok");
    if (c.status == 200) {
      EXPECT_EQ(got->Decoded, (Value{{"id", "f"}}));
    }
  }
  // A JSON answer that does not decode, and a missing token.
  server_.SetHandler([](const httplib::Request&, httplib::Response& res) { res.set_content("x", "application/json"); });
  {
    Headers h{{"x-request-project", project}};
    auto got = client->FindFlowTaskById(ctx_, h, "f");
    EXPECT_EQ(StatusOf(got), 400);
    EXPECT_FALSE(got.has_value());
  }
  server_.Clear();
  Headers h{{"x-request-project", P("absent")}};
  auto got = client->FindFlowTaskById(ctx_, h, "f");
  EXPECT_EQ(StatusOf(got), 400);
  EXPECT_EQ(E(got), "redis: nil");
  EXPECT_TRUE(got.error().Is(errors::Code::kNil));  // the cause's code survives the status
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace service::api::testing
