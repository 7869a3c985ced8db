// URL building, the query option's JSON form, token decoding and the small
// text helpers of the REST client (no server needed).
#include "service/api/url.h"

#include <gtest/gtest.h>

#include <cmath>

#include "service/api/client.h"
#include "service/api/http.h"

namespace service::api {
namespace {

// An empty Host picks the default endpoint of the service; a configured one replaces it for
// whichever service is asked for. A leading "/" in the path is accepted and not doubled.
TEST(URL, BuildsFromSchemeHostPathAndSortedParams) {
  Config cfg{"http", "", 60};
  EXPECT_EQ(BuildURL(cfg, Service::kCore, "core/node", {{"query", "{}"}}), "http://core:9000/core/node?query=%7B%7D");
  EXPECT_EQ(BuildURL(cfg, Service::kDataSource, "/ds/p/op"), "http://ds:9000/ds/p/op");
  cfg = Config{"https", "gw.local:8443", 60};
  // The parameters are passed as query, archive and come out sorted by name.
  EXPECT_EQ(BuildURL(cfg, Service::kFlow, "flow/flow/a b/c", {{"query", "x"}, {"archive", "true"}}),
            "https://gw.local:8443/flow/flow/a%20b/c?archive=true&query=x");
}

TEST(URL, Escaping) {
  // The same input escaped for a path and for a query. They differ on space (%20 or "+"), on "/"
  // and on signs such as "&" and "=", which a path may keep but a query value may not.
  struct Case {
    std::string in, path, query;
  };
  for (const auto& c : std::vector<Case>{
           {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
           {"a b", "a%20b", "a+b"},
           {"a/b", "a/b", "a%2Fb"},
           {"$&+,:;=@", "$&+,:;=@", "%24%26%2B%2C%3A%3B%3D%40"},
           {"?#%", "%3F%23%25", "%3F%23%25"},
           {"{\"k\":1}", "%7B%22k%22:1%7D", "%7B%22k%22%3A1%7D"},
           {"中", "%E4%B8%AD", "%E4%B8%AD"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapePath(c.in), c.path);
    EXPECT_EQ(EscapeQuery(c.in), c.query);
  }
  // Names sort by byte value, so the capital "B" comes before "a".
  EXPECT_EQ(EncodeParams({{"b", "2"}, {"a", "1"}, {"B", "3"}}), "B=3&a=1&b=2");
}

TEST(URL, EveryServiceHasADefaultEndpointOnPort9000) {
  // Written out by hand, so a new service must be added here to be covered.
  for (Service s :
       {Service::kCore, Service::kDriver, Service::kExt, Service::kEvent, Service::kWarning, Service::kGateway,
        Service::kFlow, Service::kProject, Service::kDataSource, Service::kDashboardUpgrade}) {
    std::string ep = DefaultEndpoint(s);
    ASSERT_TRUE(ep.ends_with(":9000")) << ep;
    // ":9000" is five characters long, so a longer text means that a host name stands before the
    // port.
    EXPECT_GT(ep.size(), 5u);
  }
}

TEST(QueryOptionJSON, LeavesOutUnsetAndEmptyFields) {
  EXPECT_EQ(*JSONText(QueryOption{}).Text(), "{}");
  QueryOption q;
  q.Limit = 0;  // set, even to zero: kept
  q.Skip = 5;
  q.Sort = {{"z", 1}, {"a", -1}};
  q.Filter = Value{{"model", "m"}, {"a", Value{{"$gt", 1}}}};
  // Like the zero limit, false counts as set and is kept.
  q.WithCount = false;
  q.Project = Value::object();  // empty: left out
  q.GroupBy = Value{{"_id", "$model"}};
  q.QueryLookupList = {Value{{"from", "x"}}};
  q.SortFirst = true;
  q.Pipeline = {Value{{"$match", Value::object()}}};
  // The top-level members follow a fixed order, limit first and pipeline last, while the keys
  // inside each object are ascending.
  EXPECT_EQ(*JSONText(q).Text(),
            R"({"limit":0,"skip":5,"sort":{"a":-1,"z":1},"filter":{"a":{"$gt":1},"model":"m"},"withCount":false,)"
            R"("groupBy":{"_id":"$model"},"queryLookupList":[{"from":"x"}],"sortFirst":true,)"
            R"("pipeline":[{"$match":{}}]})");
  q = QueryOption{};
  q.Filter = Value{{"x", std::nan("")}};
  // An empty optional, not an empty string, signals that encoding failed.
  EXPECT_FALSE(JSONText(q).Text());
}

TEST(BodyAndJSONText, TextIsSentAsItIsOtherValuesAsJSON) {
  EXPECT_FALSE(Body().Present());
  EXPECT_EQ(*Body("a<b").Text(), "a<b");
  EXPECT_EQ(*Body(std::string("{raw")).Text(), "{raw");
  EXPECT_EQ(*Body(Value{{"a", "<"}}).Text(), R"({"a":"\u003c"})");
  EXPECT_EQ(*Body(std::map<std::string, int>{{"b", 2}, {"a", 1}}).Text(), R"({"a":1,"b":2})");
  EXPECT_EQ(*Body(std::vector<int>{1, 2}).Text(), "[1,2]");
  EXPECT_EQ(*JSONText(Value::object()).Text(), "{}");
}

TEST(AuthTokenJSON, DecodesWithCaseInsensitiveKeys) {
  AuthToken t;
  // Unknown keys such as "other" are ignored.
  auto v = util::json::Parse(R"({"TokenType":"Bearer","EXPIRESAT":1700000000,"accessToken":"x","other":1})");
  ASSERT_TRUE(v);
  ASSERT_TRUE(FromJSON(*v, t));
  EXPECT_EQ(t.TokenType, "Bearer");
  EXPECT_EQ(t.ExpiresAt, 1700000000);
  EXPECT_EQ(t.AccessToken, "x");
  // A wrong type is an error, not converted: the expiry must be an integer, so "1" and 1.5 both
  // fail, as does a document that is not an object.
  for (const char* bad : {R"({"expiresAt":"1"})", R"({"expiresAt":1.5})", R"({"tokenType":3})", "[]", "7"}) {
    SCOPED_TRACE(bad);
    AuthToken u;
    EXPECT_FALSE(FromJSON(*util::json::Parse(bad), u));
  }
  EXPECT_EQ(*JSONText(AuthToken{"Bearer", 5, "x"}).Text(), R"({"tokenType":"Bearer","expiresAt":5,"accessToken":"x"})");
}

TEST(TextHelpers, TrimSpaceAndContentType) {
  EXPECT_EQ(TrimSpace(" \t\r\n a b \n"), "a b");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break and ideographic spaces
  EXPECT_EQ(TrimSpace("资源不存在"), "资源不存在");
  EXPECT_EQ(TrimSpace("   "), "");
  // Case and parameters after ";" do not matter, and a "+json" suffix counts.
  for (const char* yes : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                          "application/problem+json", "text/json"})
    EXPECT_TRUE(IsJSONContentType(yes)) << yes;
  // "json" in a parameter or under "image/" is not enough.
  for (const char* no : {"", "text/plain", "text/html; x=json", "image/json"})
    EXPECT_FALSE(IsJSONContentType(no)) << no;
  // The "%s" inside the argument is inserted as plain text and not filled in again.
  EXPECT_EQ(FillPath("core/node/_id/%s", "a%sb"), "core/node/_id/a%sb");
}

}  // namespace
}  // namespace service::api
