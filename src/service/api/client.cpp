/*
 * Sends HTTP requests for a project, adding that project's token, and turns the replies into JSON
 * values or errors. The verb methods differ mainly in their arguments to Authed, which settles the
 * project, obtains the token, completes the caller's headers in place, sends the request and
 * decodes the reply. Tokens come from a Redis hash and are kept in a map shared between calls
 * under a mutex until shortly before they expire. The header helpers compare names without regard
 * to case, because callers may spell them in different ways. The record functions turn tokens and
 * query options into JSON with a fixed field order.
 */
#include "service/api/client.h"

#include <chrono>
#include <cmath>
#include <concepts>
#include <type_traits>

#include "service/errors/response.h"
#include "service/errors/wrap.h"
#include "service/metrics/servers/servers.h"
#include "service/util/formatx/formatx.h"
#include "service/util/json/fields.h"
#include "service/util/stringx/stringx.h"

namespace service::api {

namespace {

using util::formatx::Sprintf;

constexpr std::string_view kProjectHeader = "x-request-project";
constexpr std::string_view kAuthorization = "Authorization";
// The hash field of the platform-wide token; never a project of a request.
constexpr std::string_view kBaseTokenField = "baseToken";

using util::stringx::EqualFold;

int64_t SystemUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The decoder's message without the text it had read: a token must never
// reach an error text that callers may log.
std::string WithoutInput(std::string text) {
  // Cuts from the marker to the end, so "syntax error; last read: 'abc'" becomes "syntax error".
  // Text without the marker is returned unchanged.
  if (auto pos = text.find("; last read:"); pos != std::string::npos) text.erase(pos);
  return text;
}

// The same value in record form; object keys keep their ascending order.
util::json::Ordered ToOrdered(const Value& v) {
  using util::json::Ordered;
  // Value and Ordered are different JSON types, so the tree is rebuilt node by node, recursing
  // into objects and arrays.
  switch (v.type()) {
    case Value::value_t::object: {
      Ordered o = Ordered::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = ToOrdered(it.value());
      return o;
    }
    case Value::value_t::array: {
      Ordered a = Ordered::array();
      for (const auto& e : v) a.push_back(ToOrdered(e));
      return a;
    }
    case Value::value_t::string: return v.get_ref<const std::string&>();
    case Value::value_t::boolean: return v.get<bool>();
    case Value::value_t::number_integer: return v.get<int64_t>();
    // Kept apart from the signed case so that numbers above the int64_t maximum, such as
    // 18446744073709551615, survive the conversion.
    case Value::value_t::number_unsigned: return v.get<uint64_t>();
    case Value::value_t::number_float: return v.get<double>();
    case Value::value_t::binary: return Ordered::binary(v.get_binary());
    default: return nullptr;
  }
}

}  // namespace

// ---------------------------------------------------------------- records

// The token record's field list, as stored in the hash "authToken".
template <class V, class T>
requires std::same_as<std::remove_const_t<T>, AuthToken>
void VisitFields(V& v, T& t) {
  // The requires clause admits AuthToken both const and non-const, so one list can serve encoding
  // and decoding. The second string is the key in the stored record; changing it makes existing
  // records unreadable under the new name.
  v("TokenType", "tokenType", t.TokenType);
  v("ExpiresAt", "expiresAt", t.ExpiresAt);
  v("AccessToken", "accessToken", t.AccessToken);
}

util::json::Ordered ToJSON(const AuthToken& t) { return util::json::EncodeFields(t); }

Status FromJSON(const Value& v, AuthToken& t) { return util::json::DecodeFields(v, t, "api.AuthToken"); }

util::json::Ordered ToJSON(const QueryOption& q) {
  using util::json::Ordered;
  // Ordered keeps insertion order, so the sequence of statements below is the order of fields in
  // the output. Optional fields are tested for presence, not value: a Limit of 0 is written as
  // "limit": 0, while an unset Limit is left out.
  Ordered o = Ordered::object();
  auto map_field = [&](const char* key, const Value& v) {
    // Null and {} both count as unset. An empty array is neither, so it is still written.
    if (!v.is_null() && !(v.is_object() && v.empty())) o[key] = ToOrdered(v);
  };
  auto list_field = [&](const char* key, const std::vector<Value>& v) {
    if (v.empty()) return;
    Ordered arr = Ordered::array();
    for (const auto& e : v) arr.push_back(ToOrdered(e));
    o[key] = std::move(arr);
  };
  if (q.Limit) o["limit"] = *q.Limit;
  if (q.Skip) o["skip"] = *q.Skip;
  if (!q.Sort.empty()) {
    Ordered s = Ordered::object();
    // The sort keys come out in the order q.Sort yields them, not alphabetically.
    for (const auto& [k, v] : q.Sort) s[k] = v;
    o["sort"] = std::move(s);
  }
  map_field("filter", q.Filter);
  if (q.WithCount) o["withCount"] = *q.WithCount;
  if (q.WithoutBody) o["withoutBody"] = *q.WithoutBody;
  map_field("project", q.Project);
  map_field("groupFields", q.GroupFields);
  map_field("groupBy", q.GroupBy);
  if (q.HasForeignKey) o["hasForeignKey"] = *q.HasForeignKey;
  list_field("queryLookupList", q.QueryLookupList);
  if (q.SortFirst) o["sortFirst"] = *q.SortFirst;
  list_field("pipeline", q.Pipeline);
  return o;
}

// ---------------------------------------------------------------- helpers

Headers::iterator FindHeader(Headers& h, std::string_view name) {
  // Tries the exact spelling first and scans the headers only when that misses. If several other
  // spellings are present, the first in iteration order is returned.
  if (auto it = h.find(std::string(name)); it != h.end()) return it;
  for (auto it = h.begin(); it != h.end(); ++it)
    if (EqualFold(it->first, name)) return it;
  return h.end();
}

// Removes every spelling of the name, so "content-type" and "Content-Type" both go in one call.
void EraseHeader(Headers& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

// Erasing first leaves one entry under the given spelling; plain assignment would add a second
// next to a differently spelled one. The name must not refer to a key stored in h, because the
// erase would destroy it before it is used again.
void SetHeader(Headers& h, const std::string& name, std::string value) {
  EraseHeader(h, name);
  h[name] = std::move(value);
}

// Replaces only the first "%s" and inserts arg as it is: "/a/%s/b" with "7" gives "/a/7/b". A path
// without "%s" is returned unchanged.
std::string FillPath(std::string_view path, std::string_view arg) {
  std::string out(path);
  if (auto pos = out.find("%s"); pos != std::string::npos) out.replace(pos, 2, arg);
  return out;
}

Status DecodeResult(const Response& resp, Value* result) {
  // Having nothing to decode is a success that leaves *result untouched. Callers passing a fresh
  // Value therefore get null for a 204 or for a reply that is not JSON.
  if (!result || resp.StatusCode < 200 || resp.StatusCode > 299 || resp.StatusCode == 204) return {};
  if (!IsJSONContentType(resp.HeaderValue("Content-Type"))) return {};
  // Parsing into a local first means that a malformed body returns an error without changing
  // *result.
  STATUS_TRY(Value v, util::json::Parse(resp.Body));
  *result = std::move(v);
  return {};
}

// The trimmed body becomes the error text. A body equal to the text of ErrNotFound also gets the
// not-found code, so callers can test the code instead of comparing strings.
Error StatusError(const Response& resp) {
  Error e = errors::New(TrimSpace(resp.Body));
  if (e.Text() == errors::ErrNotFound.Text()) return e.WithCode(errors::Code::kNotFound);
  return e;
}

Error WithStatusCode(const Error& cause, int status_code) {
  errors::ResponseError r;
  r.StatusCode = status_code;
  r.ERR = cause;
  return errors::MakeResponseError(std::move(r));
}

// Gives 0 when the error carries no response, for instance when it was not built by
// WithStatusCode.
int StatusCodeOf(const Error& e) { return e.Response() ? e.Response()->StatusCode : 0; }

Result<AuthToken> detail::ParseToken(std::string_view text) {
  auto parsed = util::json::Parse(text);
  // Only the text is replaced, with the part quoting the input removed, because FindToken puts
  // this text into its own error.
  if (!parsed) return errors::Fail(parsed.error().Retext(WithoutInput(parsed.error().Text())));
  AuthToken token;
  STATUS_RETURN_IF_ERROR(FromJSON(*parsed, token));
  return token;
}

// ---------------------------------------------------------------- client

std::shared_ptr<Client> NewClient(std::shared_ptr<init::redisdb::Client> cli, Config cfg) {
  // An empty schema and a zero timeout mean "use the default". A negative timeout passes through
  // and later makes ConfiguredLimit return no limit.
  if (cfg.Schema.empty()) cfg.Schema = "http";
  if (cfg.Timeout == 0) cfg.Timeout = 60;
  return std::make_shared<ClientImpl>(std::move(cli), std::move(cfg));
}

ClientImpl::ClientImpl(std::shared_ptr<init::redisdb::Client> cli, Config cfg)
    : cli_(std::move(cli)),
      headers_{{"Content-Type", "application/json"}, {"Request-Type", "service"}},
      cfg_(std::move(cfg)),
      now_(&SystemUnixNow) {}

Result<Response> ClientImpl::Exchange(const Context& ctx, Request req) const {
  if (connect_to_) req.connect_to = connect_to_;
  // The api:: qualifier selects the free function; without it the name would resolve to this
  // member.
  return api::Exchange(ctx, req);
}

// Unlike Authed, this adds neither headers nor the configured time limit; apart from connect_to
// the request goes out as the caller built it.
Result<std::unique_ptr<Stream>> ClientImpl::OpenStream(const Context& ctx, Request req) const {
  if (connect_to_) req.connect_to = connect_to_;
  return api::OpenStream(ctx, req);
}

std::optional<std::chrono::nanoseconds> ClientImpl::ConfiguredLimit() const {
  if (cfg_.Timeout <= 0) return std::nullopt;
  return std::chrono::seconds(cfg_.Timeout);
}

Result<std::shared_ptr<const AuthToken>> ClientImpl::FindToken(const Context& ctx, const std::string& project) {
  // The lock is held through the Redis read as well, so callers that miss at the same time wait
  // and then find the token the first one stored. Waiting is bounded by the context's deadline
  // when it has one.
  std::unique_lock lock(mu_, std::defer_lock);
  if (auto deadline = ctx.Deadline()) {
    if (!lock.try_lock_until(*deadline))
      return errors::Fail("token查询错误: context deadline exceeded", errors::Code::kDeadlineExceeded);
  } else {
    lock.lock();
  }

  // A cached token is used until five seconds before it expires, leaving time for the request to
  // arrive. With ExpiresAt 1000 it is still returned at 995 and read again from Redis at 996.
  if (auto it = tokens_.find(project); it != tokens_.end() && it->second->ExpiresAt - 5 >= now_()) return it->second;

  auto text = cli_->HGet(ctx, "authToken", project);
  if (!text) {
    // A missing hash entry is passed on without the added prefix, unlike other lookup failures.
    if (text.error().Is(errors::Code::kNil)) return errors::Fail(text.error());
    return errors::Fail(errors::Wrapf(text.error(), "token查询错误: %s", text.error()));
  }
  auto parsed = detail::ParseToken(*text);
  if (!parsed) return errors::Fail(errors::Wrapf(parsed.error(), "token解析错误: %s", parsed.error()));
  auto token = std::make_shared<AuthToken>(std::move(*parsed));
  // The map and the caller share one token object. A later refresh puts a new object in the map,
  // so a pointer already handed out stays valid and unchanged.
  tokens_[project] = token;
  return std::shared_ptr<const AuthToken>(std::move(token));
}

Result<std::string> ClientImpl::ProjectOf(Headers& h) {
  // The project header may come in any spelling; every spelling present must
  // name the same project, or the server could act for one project while the
  // request carries the token of another.
  auto it = FindHeader(h, kProjectHeader);
  // The default is also written into the headers, so the request names the same project whose
  // token it carries.
  if (it == h.end()) {
    h[std::string(kProjectHeader)] = "default";
    return std::string("default");
  }
  std::string project = it->second;
  for (const auto& [k, v] : h)
    if (EqualFold(k, kProjectHeader) && v != project)
      return errors::Fail(Sprintf("请求头%s的取值不一致: %q, %q", std::string(kProjectHeader), project, v));
  // The platform-wide token shares the hash with the projects' tokens; it is
  // never handed out as the token of a project named by a request.
  if (project == kBaseTokenField) return errors::Fail(Sprintf("无效的项目: %s", project));
  return project;
}

Result<std::string> ClientImpl::AuthorizationFor(const Context& ctx, const std::string& project) {
  STATUS_TRY(auto token, FindToken(ctx, project));
  // A TokenType of "Bearer" and an AccessToken of "abc" give "Bearer abc".
  return Sprintf("%s %s", token->TokenType, token->AccessToken);
}

// With replace false a caller's own value wins under any spelling; with replace true the fixed
// value displaces it.
void ClientImpl::AddFixed(Headers& h, bool replace) const {
  for (const auto& [k, v] : headers_) {
    if (replace)
      SetHeader(h, k, v);
    else if (FindHeader(h, k) == h.end())
      h[k] = v;
  }
}

// The caller's headers are modified and stay so after the call, including the Authorization entry.
// With check false a reply of any status is returned as a result, leaving its judgement to the
// caller.
Result<Response> ClientImpl::Authed(const Context& ctx, Method method, const std::string& url, Headers& h,
                                    const Body* data, Value* result, HeaderOrder order, bool check) {
  STATUS_TRY(std::string project, ProjectOf(h));
  STATUS_TRY(std::string auth, AuthorizationFor(ctx, project));
  switch (order) {
    case HeaderOrder::kFixedThenAuthIfAbsent:
      AddFixed(h, false);
      // The caller's own Authorization is kept, including one left in h by an earlier call. The
      // token lookup above has still run, so its failure ends the request even then.
      if (FindHeader(h, kAuthorization) == h.end()) h[std::string(kAuthorization)] = auth;
      break;
    case HeaderOrder::kFixedThenAuth:
      AddFixed(h, false);
      SetHeader(h, std::string(kAuthorization), auth);
      break;
    case HeaderOrder::kAuthThenFixed:
      SetHeader(h, std::string(kAuthorization), auth);
      AddFixed(h, false);
      break;
  }
  const std::string* body = nullptr;
  if (data && data->Present()) {
    if (!data->Text()) return errors::Fail(data->Text().error());
    // Points at the text held by data instead of copying it, so data must outlive the exchange.
    body = &*data->Text();
  }
  auto exchanged = Exchange(ctx, Request{method, url, &h, body, ConfiguredLimit()});
  // Must come before the next statement, which returns on failure and moves the result away. Both
  // a failed exchange and a 5xx reply are counted.
  if (!exchanged || exchanged->StatusCode >= 500) metrics::CountServerError(metrics::Upstream::kGateway);
  STATUS_TRY(Response resp, std::move(exchanged));
  STATUS_RETURN_IF_ERROR(DecodeResult(resp, result));
  // Checked after decoding, which skips replies outside 2xx, so an error page is not parsed as
  // JSON but becomes the error text.
  if (check && (resp.StatusCode < 200 || resp.StatusCode > 204)) return errors::Fail(StatusError(resp));
  return resp;
}

Result<Value> ClientImpl::Get(const Context& ctx, const std::string& url, Headers& h) {
  Value result;
  STATUS_RETURN_IF_ERROR(
      Authed(ctx, Method::kGet, url, h, nullptr, &result, HeaderOrder::kFixedThenAuthIfAbsent, true));
  return result;
}
Result<ResponseValue> ClientImpl::GetResp(const Context& ctx, const std::string& url, Headers& h) {
  ResponseValue got;
  // In contrast to Get, the project's token replaces any Authorization the caller set, and an
  // error status arrives in Raw instead of as a failure.
  STATUS_TRY(got.Raw, Authed(ctx, Method::kGet, url, h, nullptr, &got.Decoded, HeaderOrder::kFixedThenAuth, false));
  return got;
}
Result<Value> ClientImpl::Post(const Context& ctx, const std::string& url, Headers& h, const Body& data) {
  Value result;
  STATUS_RETURN_IF_ERROR(Authed(ctx, Method::kPost, url, h, &data, &result, HeaderOrder::kAuthThenFixed, true));
  return result;
}
Result<ResponseValue> ClientImpl::PostResp(const Context& ctx, const std::string& url, Headers& h, const Body& data) {
  ResponseValue got;
  STATUS_TRY(got.Raw, Authed(ctx, Method::kPost, url, h, &data, &got.Decoded, HeaderOrder::kAuthThenFixed, false));
  return got;
}
Result<Value> ClientImpl::Put(const Context& ctx, const std::string& url, Headers& h, const Body& data) {
  Value result;
  STATUS_RETURN_IF_ERROR(Authed(ctx, Method::kPut, url, h, &data, &result, HeaderOrder::kAuthThenFixed, true));
  return result;
}
Result<ResponseValue> ClientImpl::PutResp(const Context& ctx, const std::string& url, Headers& h, const Body& data) {
  ResponseValue got;
  STATUS_TRY(got.Raw, Authed(ctx, Method::kPut, url, h, &data, &got.Decoded, HeaderOrder::kAuthThenFixed, false));
  return got;
}
Result<Value> ClientImpl::Patch(const Context& ctx, const std::string& url, Headers& h, const Body& data) {
  Value result;
  STATUS_RETURN_IF_ERROR(Authed(ctx, Method::kPatch, url, h, &data, &result, HeaderOrder::kAuthThenFixed, true));
  return result;
}
Result<ResponseValue> ClientImpl::PatchResp(const Context& ctx, const std::string& url, Headers& h, const Body& data) {
  ResponseValue got;
  STATUS_TRY(got.Raw, Authed(ctx, Method::kPatch, url, h, &data, &got.Decoded, HeaderOrder::kAuthThenFixed, false));
  return got;
}
Result<Value> ClientImpl::Delete(const Context& ctx, const std::string& url, Headers& h) {
  Value result;
  // The null data pointer means that no body is sent.
  STATUS_RETURN_IF_ERROR(Authed(ctx, Method::kDelete, url, h, nullptr, &result, HeaderOrder::kAuthThenFixed, true));
  return result;
}
Result<ResponseValue> ClientImpl::DeleteResp(const Context& ctx, const std::string& url, Headers& h) {
  ResponseValue got;
  STATUS_TRY(got.Raw, Authed(ctx, Method::kDelete, url, h, nullptr, &got.Decoded, HeaderOrder::kAuthThenFixed, false));
  return got;
}

}  // namespace service::api
