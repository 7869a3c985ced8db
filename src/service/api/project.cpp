// Project-management, driver, data-source and data operations.
#include "service/api/client.h"
#include "service/util/formatx/formatx.h"

namespace service::api {

Result<Value> ClientImpl::FindProjectQuery(const Context& ctx, Headers& h, std::chrono::nanoseconds timeout,
                                           const JSONText& q) {
  auto fail = [](const Error& e, int status) { return errors::Fail(WithStatusCode(e, status)); };
  if (!q.Text()) return fail(q.Text().error(), 400);
  std::string url = BuildURL(cfg_, Service::kProject, "spm/project", {{"query", *q.Text()}});
  // The project list is read with the platform-wide token, whatever the
  // caller's headers name; no project header and no fixed headers are added.
  auto token = FindToken(ctx, "baseToken");
  if (!token) {
    if (token.error().Is(errors::Code::kNil)) return Value();
    return fail(token.error(), 400);
  }
  SetHeader(h, "Authorization", util::formatx::Sprintf("%s %s", (*token)->TokenType, (*token)->AccessToken));
  auto resp = Exchange(ctx, Request{Method::kGet, url, &h, nullptr, timeout});
  if (!resp) return fail(resp.error(), 500);
  Value r;
  if (auto st = DecodeResult(*resp, &r); !st) return fail(st.error(), 500);
  if (resp->StatusCode == 200) return r;
  return fail(StatusError(*resp), resp->StatusCode);
}

Result<Value> ClientImpl::FindProjectSetting(const Context& ctx) {
  std::string url = BuildURL(cfg_, Service::kProject, "spm/setting");
  STATUS_TRY(Response resp, Exchange(ctx, Request{Method::kGet, url, nullptr, nullptr, ConfiguredLimit()}));
  Value r;
  STATUS_RETURN_IF_ERROR(DecodeResult(resp, &r));
  if (resp.StatusCode < 200 || resp.StatusCode > 204) return errors::Fail(StatusError(resp));
  return r;
}

// Hands back the body as raw text with no JSON decoding. Project and authorization are resolved
// before AddFixed and SetHeader run, so a failure in either adds nothing to the caller's headers.
Result<std::string> ClientImpl::DriverConfig(const Context& ctx, Headers& h, const std::string& driverId,
                                             const std::string& serviceId) {
  STATUS_TRY(std::string project, ProjectOf(h));
  STATUS_TRY(std::string auth, AuthorizationFor(ctx, project));
  AddFixed(h, /*replace=*/true);
  SetHeader(h, "Authorization", std::move(auth));
  std::string url = BuildURL(cfg_, Service::kDriver, "driver/driver/" + driverId + "/" + serviceId + "/config");
  STATUS_TRY(Response resp, Exchange(ctx, Request{Method::kGet, url, &h, nullptr, ConfiguredLimit()}));
  if (resp.StatusCode != 200)
    return errors::Fail(util::formatx::Sprintf("请求状态:%d,响应:%s", resp.StatusCode, TrimSpace(resp.Body)));
  return std::move(resp.Body);
}

// Returns the whole Response undecoded, so the caller reads status, headers and body itself.
// Unlike DriverConfig it sets Authorization first and adds the fixed headers after it, without
// replacing.
Result<Response> ClientImpl::DataSourceProxy(const Context& ctx, Headers& h, const std::string& opName,
                                             const Body& data) {
  std::string url = BuildURL(cfg_, Service::kDataSource, FillPath("/ds/p/%s", opName));
  STATUS_TRY(std::string project, ProjectOf(h));
  STATUS_TRY(std::string auth, AuthorizationFor(ctx, project));
  SetHeader(h, "Authorization", std::move(auth));
  AddFixed(h, /*replace=*/false);
  // Stays null when data is absent; data that is present but yields no text ends the call before
  // anything is sent.
  const std::string* body = nullptr;
  if (data.Present()) {
    if (!data.Text()) return errors::Fail(data.Text().error());
    body = &*data.Text();
  }
  // No time limit of its own: only the caller's context bounds the exchange.
  STATUS_TRY(Response resp, Exchange(ctx, Request{Method::kPost, url, &h, body, std::nullopt}));
  // A status below 400 goes back as success, so a caller that cares about, say, 302 must look at
  // StatusCode itself.
  if (resp.StatusCode >= 400) return errors::Fail(StatusError(resp));
  return resp;
}

Result<Value> ClientImpl::GetLatest(const Context& ctx, Headers& h, const JSONText& q) {
  return Call(ctx, Method::kGet, Service::kCore, "core/data/latest", h, &q, nullptr);
}
Result<Value> ClientImpl::PostLatest(const Context& ctx, Headers& h, const Body& q) {
  return Call(ctx, Method::kPost, Service::kCore, "core/data/latest", h, nullptr, &q);
}
Result<Value> ClientImpl::GetQuery(const Context& ctx, Headers& h, const JSONText& q) {
  return Call(ctx, Method::kGet, Service::kCore, "core/data/query", h, &q, nullptr);
}
Result<Value> ClientImpl::PostQuery(const Context& ctx, Headers& h, const Body& q) {
  return Call(ctx, Method::kPost, Service::kCore, "core/data/query", h, nullptr, &q);
}
Result<Value> ClientImpl::FindDeviceOnlineStatus(const Context& ctx, Headers& h, const JSONText& q) {
  return Call(ctx, Method::kGet, Service::kCore, "core/status/stats", h, &q, nullptr);
}
Result<Value> ClientImpl::ChangeCommand(const Context& ctx, Headers& h, const std::string& id, const Body& d) {
  return Call(ctx, Method::kPost, Service::kDriver, FillPath("driver/driver/%s/command", id), h, nullptr, &d);
}
Result<Value> ClientImpl::BatchCommand(const Context& ctx, Headers& h, const Body& d) {
  return Call(ctx, Method::kPost, Service::kDriver, "driver/driver/batchRun", h, nullptr, &d);
}
Result<Value> ClientImpl::MigrationApiStore(const Context& ctx, Headers& h, const Body& d) {
  return Call(ctx, Method::kPost, Service::kDashboardUpgrade, "api/store", h, nullptr, &d);
}
Result<Value> ClientImpl::MigrationApiConvert(const Context& ctx, Headers& h, const Body& d) {
  return Call(ctx, Method::kPost, Service::kDashboardUpgrade, "api/convert", h, nullptr, &d);
}

}  // namespace service::api
