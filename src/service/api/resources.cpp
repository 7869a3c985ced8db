// The resource families and the extension-table records.
#include <charconv>

#include "service/api/client.h"
#include "service/util/formatx/formatx.h"

namespace service::api {

namespace {

// One row per resource: owner, collection path, and the deviations from
// "collection/<id>" for reads by id and for update and replace.
struct ResourceRow {
  Resource resource;
  Service owner;
  std::string_view collection;
  std::string_view find_by_id;        // empty: "collection/%s"
  bool update_replace_on_collection;  // update and replace send no id
};

// RouteOf takes a resource's service and path from this table, so a new Resource needs a row. Two
// rows deviate: kNode has its own path for reads by id, and kSetting sends update and replace to
// the collection path.
constexpr ResourceRow kResources[] = {
    {Resource::kEvent, Service::kEvent, "event/event", "", false},
    {Resource::kHandler, Service::kEvent, "event/eventHandler", "", false},
    {Resource::kModel, Service::kCore, "core/model", "", false},
    {Resource::kNode, Service::kCore, "core/node", "core/node/_id/%s", false},
    {Resource::kSetting, Service::kCore, "core/setting", "", true},
    {Resource::kTable, Service::kExt, "ext/table", "", false},
    {Resource::kUser, Service::kCore, "core/user", "", false},
    {Resource::kWarn, Service::kWarning, "warning/warning", "", false},
    {Resource::kGateway, Service::kGateway, "gateway/gateway", "", false},
    {Resource::kLog, Service::kCore, "core/log", "", false},
    {Resource::kFlow, Service::kFlow, "flow/flow", "", false},
    {Resource::kSystemVariable, Service::kCore, "core/systemVariable", "", false},
    {Resource::kDepartment, Service::kCore, "core/department", "", false},
    {Resource::kFlowTask, Service::kFlow, "flow/flowTask", "", false},
    {Resource::kMessage, Service::kCore, "core/message", "", false},
    {Resource::kRule, Service::kWarning, "warning/rule", "", false},
    {Resource::kTaskManager, Service::kCore, "core/taskmanager", "", false},
};

const ResourceRow& RowOf(Resource r) {
  for (const auto& row : kResources)
    if (row.resource == r) return row;
  // For a value without a row this would be the kEvent row, and the request would go to
  // event/event, so a gap in the table shows up as a wrong address and not as an error.
  return kResources[0];  // every enumerator has a row
}

constexpr Method MethodOf(Op op) {
  switch (op) {
    case Op::kQuery:
    case Op::kFindById: return Method::kGet;
    case Op::kSave: return Method::kPost;
    case Op::kDelById: return Method::kDelete;
    case Op::kUpdateById: return Method::kPatch;
    case Op::kReplaceById: return Method::kPut;
  }
  return Method::kGet;
}

// The "count" header of a bulk update or delete: absent or empty gives 0.
Result<int64_t> CountOf(const Response& resp) {
  std::string text = resp.HeaderValue("count");
  if (text.empty()) return int64_t{0};
  std::string_view digits = text;
  // std::from_chars takes a leading minus but no plus, so one plus is dropped first: "+5" gives 5.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The range test must come first: on overflow ec is set too, and the general test below would
  // call the text a syntax error.
  if (ec == std::errc::result_out_of_range)
    return errors::Fail(util::formatx::Sprintf("strconv.Atoi: parsing %q: value out of range", text));
  // An end short of the last character means trailing text, as in "12x". The last condition
  // catches "+-3", which would otherwise read as -3 once the plus is gone.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      (text[0] == '+' && digits.starts_with('-')))
    return errors::Fail(util::formatx::Sprintf("strconv.Atoi: parsing %q: invalid syntax", text));
  return n;
}

}  // namespace

// Builds a template, not a finished path: "%s" stands where Family puts the id. For kNode,
// kFindById gives "core/node/_id/%s" and kDelById "core/node/%s"; for kSetting, kUpdateById gives
// "core/setting" and kDelById "core/setting/%s".
Route RouteOf(Resource r, Op op) {
  const ResourceRow& row = RowOf(r);
  std::string path(row.collection);
  switch (op) {
    case Op::kQuery:
    case Op::kSave: break;
    case Op::kFindById:
      if (!row.find_by_id.empty()) {
        path = std::string(row.find_by_id);
        break;
      }
      [[fallthrough]];
    case Op::kDelById:
    case Op::kUpdateById:
    case Op::kReplaceById:
      if ((op == Op::kUpdateById || op == Op::kReplaceById) && row.update_replace_on_collection) break;
      path += "/%s";
      break;
  }
  return Route{row.owner, path};
}

Result<Value> ClientImpl::Family(const Context& ctx, Resource res, Op op, Headers& h, const std::string* id,
                                 const JSONText* query, const Body* data, Params extra) {
  Route route = RouteOf(res, op);
  std::string path = id ? FillPath(route.path, *id) : route.path;
  return Call(ctx, MethodOf(op), route.owner, path, h, query, data, std::move(extra));
}

Result<Value> ClientImpl::Call(const Context& ctx, Method method, Service owner, std::string_view path, Headers& h,
                               const JSONText* query, const Body* data, Params extra) {
  Params params = std::move(extra);
  if (query) {
    if (!query->Text()) return errors::Fail(query->Text().error());
    params.emplace_back("query", *query->Text());
  }
  std::string url = BuildURL(cfg_, owner, path, params);
  static const Body kNoBody;
  switch (method) {
    case Method::kGet: return Get(ctx, url, h);
    case Method::kPost: return Post(ctx, url, h, data ? *data : kNoBody);
    case Method::kPut: return Put(ctx, url, h, data ? *data : kNoBody);
    case Method::kPatch: return Patch(ctx, url, h, data ? *data : kNoBody);
    case Method::kDelete: return Delete(ctx, url, h);
  }
  return Value();
}

// ---------------------------------------------------------------- extras

Result<Value> ClientImpl::FindTagsById(const Context& ctx, Headers& h, const std::string& id) {
  return Call(ctx, Method::kGet, Service::kCore, FillPath("core/node/tag/%s", id), h, nullptr, nullptr);
}

Result<Value> ClientImpl::SaveManyUser(const Context& ctx, Headers& h, const Body& d) {
  return Call(ctx, Method::kPost, Service::kCore, "core/user/many", h, nullptr, &d);
}

Result<Value> ClientImpl::FindGatewayByType(const Context& ctx, Headers& h, const std::string& typeName) {
  return Call(ctx, Method::kGet, Service::kGateway, FillPath("gateway/gateway/type/%s", typeName), h, nullptr, nullptr);
}

Result<CodedValue> ClientImpl::FindFlowTaskById(const Context& ctx, Headers& h, const std::string& id) {
  // Built here rather than through Get so that the status reaches the caller.
  auto fail = [](const Error& e, int status) { return errors::Fail(WithStatusCode(e, status)); };
  std::string url = BuildURL(cfg_, Service::kFlow, FillPath("flow/flowTask/%s", id));
  auto project = ProjectOf(h);
  if (!project) return fail(project.error(), 400);
  auto auth = AuthorizationFor(ctx, *project);
  if (!auth) return fail(auth.error(), 400);
  AddFixed(h, false);
  SetHeader(h, "Authorization", *auth);
  auto resp = Exchange(ctx, Request{Method::kGet, url, &h, nullptr, ConfiguredLimit()});
  if (!resp) return fail(resp.error(), 400);
  CodedValue got;
  if (auto st = DecodeResult(*resp, &got.Decoded); !st) return fail(st.error(), 400);
  got.StatusCode = resp->StatusCode;
  if (resp->StatusCode >= 200 && resp->StatusCode <= 204) return got;
  return fail(StatusError(*resp), resp->StatusCode);
}

Status ClientImpl::UpdateFlowTaskByFilter(const Context& ctx, Headers& h, const JSONText& q, const Body& d) {
  STATUS_RETURN_IF_ERROR(Call(ctx, Method::kPatch, Service::kFlow, "flow/flowTask/many", h, &q, &d));
  return {};
}

// ---------------------------------------------------------------- extension tables

Result<Value> ClientImpl::FindExtQuery(const Context& ctx, Headers& h, const std::string& table, const JSONText& q) {
  return Call(ctx, Method::kGet, Service::kExt, FillPath("ext/ext/%s", table), h, &q, nullptr);
}
Result<Value> ClientImpl::FindExtById(const Context& ctx, Headers& h, const std::string& table, const std::string& id) {
  return Call(ctx, Method::kGet, Service::kExt, "ext/ext/" + table + "/" + id, h, nullptr, nullptr);
}
Result<Value> ClientImpl::SaveExt(const Context& ctx, Headers& h, const std::string& table, const Body& d) {
  return Call(ctx, Method::kPost, Service::kExt, FillPath("ext/ext/%s", table), h, nullptr, &d);
}
Result<Value> ClientImpl::SaveManyExt(const Context& ctx, Headers& h, const std::string& table, const Body& d) {
  return Call(ctx, Method::kPost, Service::kExt, FillPath("ext/ext/%s/many", table), h, nullptr, &d);
}
Result<Value> ClientImpl::UpdateExtById(const Context& ctx, Headers& h, const std::string& table, const std::string& id,
                                        const Body& d) {
  return Call(ctx, Method::kPatch, Service::kExt, "ext/ext/" + table + "/" + id, h, nullptr, &d);
}
Result<Value> ClientImpl::ReplaceExtById(const Context& ctx, Headers& h, const std::string& table,
                                         const std::string& id, const Body& d) {
  return Call(ctx, Method::kPut, Service::kExt, "ext/ext/" + table + "/" + id, h, nullptr, &d);
}
Result<Value> ClientImpl::DelExtById(const Context& ctx, Headers& h, const std::string& table, const std::string& id) {
  return Call(ctx, Method::kDelete, Service::kExt, "ext/ext/" + table + "/" + id, h, nullptr, nullptr);
}
Result<Value> ClientImpl::DelExtAll(const Context& ctx, Headers& h, const std::string& table) {
  return Call(ctx, Method::kDelete, Service::kExt, FillPath("ext/ext/%s", table), h, nullptr, nullptr);
}
Result<Value> ClientImpl::UpdateManyExt(const Context& ctx, Headers& h, const std::string& table, const JSONText& q,
                                        const Body& d) {
  return Call(ctx, Method::kPatch, Service::kExt, FillPath("ext/ext/many/%s", table), h, &q, &d);
}
Result<Value> ClientImpl::DelManyExt(const Context& ctx, Headers& h, const std::string& table, const JSONText& q) {
  return Call(ctx, Method::kDelete, Service::kExt, FillPath("ext/ext/many/%s", table), h, &q, nullptr);
}

Result<CountedValue> ClientImpl::UpdateExts(const Context& ctx, Headers& h, const std::string& table, const JSONText& q,
                                            const Body& d) {
  if (!q.Text()) return errors::Fail(q.Text().error());
  std::string url = BuildURL(cfg_, Service::kExt, FillPath("ext/ext/many/%s", table), {{"query", *q.Text()}});
  CountedValue got;
  STATUS_TRY(Response resp, Authed(ctx, Method::kPatch, url, h, &d, &got.Decoded, HeaderOrder::kAuthThenFixed, true));
  STATUS_TRY(got.Count, CountOf(resp));
  return got;
}

Result<CountedValue> ClientImpl::DelExts(const Context& ctx, Headers& h, const std::string& table, const JSONText& q) {
  if (!q.Text()) return errors::Fail(q.Text().error());
  std::string url = BuildURL(cfg_, Service::kExt, FillPath("ext/ext/many/%s", table), {{"query", *q.Text()}});
  CountedValue got;
  STATUS_TRY(Response resp,
             Authed(ctx, Method::kDelete, url, h, nullptr, &got.Decoded, HeaderOrder::kAuthThenFixed, true));
  STATUS_TRY(got.Count, CountOf(resp));
  return got;
}

}  // namespace service::api
