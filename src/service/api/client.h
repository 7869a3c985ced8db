// Private header of service/api: the package's own, not for other packages,
// which use api.h (NewClient and the Client interface).
//
// The one implementation of Client.
//
// The resource families are written once: every named family operation is a
// one-line delegation to Family() with the resource and the operation, and
// the resource table in resources.cpp holds owners, paths and deviations.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service/api/api.h"
#include "service/api/http.h"
#include "service/api/url.h"
#include "service/util/syncx/timed_mutex.h"

namespace service::api {

// The resources of the six-operation families.
enum class Resource {
  kEvent,
  kHandler,
  kModel,
  kNode,
  kSetting,
  kTable,
  kUser,
  kWarn,
  kGateway,
  kLog,
  kFlow,
  kSystemVariable,
  kDepartment,
  kFlowTask,
  kMessage,
  kRule,
  kTaskManager,
};

// The six family operations.
enum class Op { kQuery, kFindById, kSave, kDelById, kUpdateById, kReplaceById };

// Owner and path of one family operation; `path` holds at most one "%s" for the id.
struct Route {
  Service owner;
  std::string path;
};
Route RouteOf(Resource r, Op op);

// How the generic verbs combine "Authorization" with the fixed headers.
enum class HeaderOrder {
  kFixedThenAuthIfAbsent,  // Get: a caller's Authorization is kept
  kFixedThenAuth,          // GetResp
  kAuthThenFixed,          // every other verb
};

// The clock FindToken compares expiry instants with: Unix seconds.
using UnixClock = std::function<int64_t()>;

// The fixed limit of a media exchange, whatever the configured Timeout.
inline constexpr std::chrono::seconds kMediaLimit{60};

// `path` with its first "%s" replaced by `arg`, inserted verbatim.
std::string FillPath(std::string_view path, std::string_view arg);

class ClientImpl final : public Client {
 public:
  // `cfg` as NewClient completes it.
  ClientImpl(std::shared_ptr<init::redisdb::Client> cli, Config cfg);

  // --- access tokens and the generic verbs (client.cpp)
  Result<std::shared_ptr<const AuthToken>> FindToken(const Context& ctx, const std::string& project) override;
  Result<Value> Get(const Context& ctx, const std::string& url, Headers& h) override;
  Result<ResponseValue> GetResp(const Context& ctx, const std::string& url, Headers& h) override;
  Result<Value> Post(const Context& ctx, const std::string& url, Headers& h, const Body& data) override;
  Result<ResponseValue> PostResp(const Context& ctx, const std::string& url, Headers& h, const Body& data) override;
  Result<Value> Put(const Context& ctx, const std::string& url, Headers& h, const Body& data) override;
  Result<ResponseValue> PutResp(const Context& ctx, const std::string& url, Headers& h, const Body& data) override;
  Result<Value> Patch(const Context& ctx, const std::string& url, Headers& h, const Body& data) override;
  Result<ResponseValue> PatchResp(const Context& ctx, const std::string& url, Headers& h, const Body& data) override;
  Result<Value> Delete(const Context& ctx, const std::string& url, Headers& h) override;
  Result<ResponseValue> DeleteResp(const Context& ctx, const std::string& url, Headers& h) override;

  // --- the resource families (resources.cpp)
#define STATUS_API_QUERY(Name)                                                                  \
  Result<Value> Find##Name##Query(const Context& ctx, Headers& h, const JSONText& q) override { \
    return Family(ctx, Resource::k##Name, Op::kQuery, h, nullptr, &q, nullptr);                 \
  }
#define STATUS_API_FIND_BY_ID(Name)                                                                \
  Result<Value> Find##Name##ById(const Context& ctx, Headers& h, const std::string& id) override { \
    return Family(ctx, Resource::k##Name, Op::kFindById, h, &id, nullptr, nullptr);                \
  }
#define STATUS_API_SAVE(Name)                                                        \
  Result<Value> Save##Name(const Context& ctx, Headers& h, const Body& d) override { \
    return Family(ctx, Resource::k##Name, Op::kSave, h, nullptr, nullptr, &d);       \
  }
#define STATUS_API_DEL_BY_ID(Name)                                                                \
  Result<Value> Del##Name##ById(const Context& ctx, Headers& h, const std::string& id) override { \
    return Family(ctx, Resource::k##Name, Op::kDelById, h, &id, nullptr, nullptr);                \
  }
#define STATUS_API_UPDATE_BY_ID(Name)                                                                               \
  Result<Value> Update##Name##ById(const Context& ctx, Headers& h, const std::string& id, const Body& d) override { \
    return Family(ctx, Resource::k##Name, Op::kUpdateById, h, &id, nullptr, &d);                                    \
  }
#define STATUS_API_REPLACE_BY_ID(Name)                                                                               \
  Result<Value> Replace##Name##ById(const Context& ctx, Headers& h, const std::string& id, const Body& d) override { \
    return Family(ctx, Resource::k##Name, Op::kReplaceById, h, &id, nullptr, &d);                                    \
  }
#define STATUS_API_FAMILY(Name) \
  STATUS_API_QUERY(Name)        \
  STATUS_API_FIND_BY_ID(Name)   \
  STATUS_API_SAVE(Name)         \
  STATUS_API_DEL_BY_ID(Name)    \
  STATUS_API_UPDATE_BY_ID(Name) \
  STATUS_API_REPLACE_BY_ID(Name)

  STATUS_API_FAMILY(Event)
  STATUS_API_FAMILY(Handler)
  STATUS_API_FAMILY(Model)
  STATUS_API_FAMILY(Node)
  STATUS_API_FAMILY(Table)
  STATUS_API_FAMILY(User)
  STATUS_API_FAMILY(Gateway)
  STATUS_API_FAMILY(Log)
  STATUS_API_FAMILY(Flow)
  STATUS_API_FAMILY(SystemVariable)
  STATUS_API_FAMILY(Message)
  STATUS_API_FAMILY(TaskManager)
  // Setting: update and replace address the collection itself, without an id.
  STATUS_API_QUERY(Setting)
  STATUS_API_FIND_BY_ID(Setting)
  STATUS_API_SAVE(Setting)
  STATUS_API_DEL_BY_ID(Setting)
  Result<Value> UpdateSettingById(const Context& ctx, Headers& h, const Body& d) override {
    return Family(ctx, Resource::kSetting, Op::kUpdateById, h, nullptr, nullptr, &d);
  }
  Result<Value> ReplaceSettingById(const Context& ctx, Headers& h, const Body& d) override {
    return Family(ctx, Resource::kSetting, Op::kReplaceById, h, nullptr, nullptr, &d);
  }
  // FlowTask: read by id reports the status code as well.
  STATUS_API_QUERY(FlowTask)
  STATUS_API_SAVE(FlowTask)
  STATUS_API_DEL_BY_ID(FlowTask)
  STATUS_API_UPDATE_BY_ID(FlowTask)
  STATUS_API_REPLACE_BY_ID(FlowTask)
  Result<CodedValue> FindFlowTaskById(const Context& ctx, Headers& h, const std::string& id) override;
  Status UpdateFlowTaskByFilter(const Context& ctx, Headers& h, const JSONText& q, const Body& d) override;
  STATUS_API_QUERY(Department)
  STATUS_API_FIND_BY_ID(Department)
  STATUS_API_QUERY(Rule)

#undef STATUS_API_FAMILY
#undef STATUS_API_REPLACE_BY_ID
#undef STATUS_API_UPDATE_BY_ID
#undef STATUS_API_DEL_BY_ID
#undef STATUS_API_SAVE
#undef STATUS_API_FIND_BY_ID
#undef STATUS_API_QUERY

  // Warn: every operation carries the "archive" flag as a parameter.
  Result<Value> FindWarnQuery(const Context& ctx, Headers& h, bool archive, const JSONText& q) override {
    return Family(ctx, Resource::kWarn, Op::kQuery, h, nullptr, &q, nullptr, Archive(archive));
  }
  Result<Value> FindWarnById(const Context& ctx, Headers& h, const std::string& id, bool archive) override {
    return Family(ctx, Resource::kWarn, Op::kFindById, h, &id, nullptr, nullptr, Archive(archive));
  }
  Result<Value> SaveWarn(const Context& ctx, Headers& h, const Body& d, bool archive) override {
    return Family(ctx, Resource::kWarn, Op::kSave, h, nullptr, nullptr, &d, Archive(archive));
  }
  Result<Value> DelWarnById(const Context& ctx, Headers& h, const std::string& id, bool archive) override {
    return Family(ctx, Resource::kWarn, Op::kDelById, h, &id, nullptr, nullptr, Archive(archive));
  }
  Result<Value> UpdateWarnById(const Context& ctx, Headers& h, const std::string& id, bool archive,
                               const Body& d) override {
    return Family(ctx, Resource::kWarn, Op::kUpdateById, h, &id, nullptr, &d, Archive(archive));
  }
  Result<Value> ReplaceWarnById(const Context& ctx, Headers& h, const std::string& id, bool archive,
                                const Body& d) override {
    return Family(ctx, Resource::kWarn, Op::kReplaceById, h, &id, nullptr, &d, Archive(archive));
  }

  // Extras beside the families (resources.cpp).
  Result<Value> FindTagsById(const Context& ctx, Headers& h, const std::string& id) override;
  Result<Value> SaveManyUser(const Context& ctx, Headers& h, const Body& d) override;
  Result<Value> FindGatewayByType(const Context& ctx, Headers& h, const std::string& typeName) override;

  // --- extension-table records (resources.cpp)
  Result<Value> FindExtQuery(const Context& ctx, Headers& h, const std::string& table, const JSONText& q) override;
  Result<Value> FindExtById(const Context& ctx, Headers& h, const std::string& table, const std::string& id) override;
  Result<Value> SaveExt(const Context& ctx, Headers& h, const std::string& table, const Body& d) override;
  Result<Value> SaveManyExt(const Context& ctx, Headers& h, const std::string& table, const Body& d) override;
  Result<Value> UpdateExtById(const Context& ctx, Headers& h, const std::string& table, const std::string& id,
                              const Body& d) override;
  Result<Value> ReplaceExtById(const Context& ctx, Headers& h, const std::string& table, const std::string& id,
                               const Body& d) override;
  Result<Value> DelExtById(const Context& ctx, Headers& h, const std::string& table, const std::string& id) override;
  Result<Value> DelExtAll(const Context& ctx, Headers& h, const std::string& table) override;
  Result<Value> UpdateManyExt(const Context& ctx, Headers& h, const std::string& table, const JSONText& q,
                              const Body& d) override;
  Result<CountedValue> UpdateExts(const Context& ctx, Headers& h, const std::string& table, const JSONText& q,
                                  const Body& d) override;
  Result<Value> DelManyExt(const Context& ctx, Headers& h, const std::string& table, const JSONText& q) override;
  Result<CountedValue> DelExts(const Context& ctx, Headers& h, const std::string& table, const JSONText& q) override;

  // --- project and special operations (project.cpp)
  Result<Value> FindProjectQuery(const Context& ctx, Headers& h, std::chrono::nanoseconds timeout,
                                 const JSONText& q) override;
  Result<Value> FindProjectSetting(const Context& ctx) override;
  Result<std::string> DriverConfig(const Context& ctx, Headers& h, const std::string& driverId,
                                   const std::string& serviceId) override;
  Result<Response> DataSourceProxy(const Context& ctx, Headers& h, const std::string& opName,
                                   const Body& data) override;
  Result<Value> GetLatest(const Context& ctx, Headers& h, const JSONText& q) override;
  Result<Value> PostLatest(const Context& ctx, Headers& h, const Body& q) override;
  Result<Value> GetQuery(const Context& ctx, Headers& h, const JSONText& q) override;
  Result<Value> PostQuery(const Context& ctx, Headers& h, const Body& q) override;
  Result<Value> FindDeviceOnlineStatus(const Context& ctx, Headers& h, const JSONText& q) override;
  Result<Value> ChangeCommand(const Context& ctx, Headers& h, const std::string& id, const Body& d) override;
  Result<Value> BatchCommand(const Context& ctx, Headers& h, const Body& d) override;
  Result<Value> MigrationApiStore(const Context& ctx, Headers& h, const Body& d) override;
  Result<Value> MigrationApiConvert(const Context& ctx, Headers& h, const Body& d) override;

  // --- media library (media.cpp)
  Result<MediaFileInfo> GetMediaFile(const Context& ctx, Headers& h, const std::string& filePath) override;
  Result<MediaFileInfo> GetMediaFileByURL(const Context& ctx, Headers& h, const std::string& fileUrl) override;
  Result<std::vector<MediaFileFullInfo>> GetAllMediaFilesInDirectory(const Context& ctx, Headers& h,
                                                                     const std::string& catalog) override;
  Result<std::string> UploadMediaFile(const Context& ctx, Headers& h, const std::string& filename,
                                      const std::string& catalog, const std::string& action,
                                      std::istream& reader) override;
  Status DeleteMediaFile(const Context& ctx, Headers& h, const std::string& path, bool completeDelete) override;

 private:
  static Params Archive(bool archive) { return {{"archive", archive ? "true" : "false"}}; }

  // One family operation: builds the URL from the resource table and hands
  // over to the verb of the operation.
  Result<Value> Family(const Context& ctx, Resource res, Op op, Headers& h, const std::string* id,
                       const JSONText* query, const Body* data, Params extra = {});
  // A request to `owner`'s `path` through the verb of `method` (with the status check).
  Result<Value> Call(const Context& ctx, Method method, Service owner, std::string_view path, Headers& h,
                     const JSONText* query, const Body* data, Params extra = {});

  // The shared steps of every authenticated verb; `check` applies the 200..204 rule.
  Result<Response> Authed(const Context& ctx, Method method, const std::string& url, Headers& h, const Body* data,
                          Value* result, HeaderOrder order, bool check);
  // The project named by the caller's headers ("default", written into the map, when none).
  Result<std::string> ProjectOf(Headers& h);
  Result<std::string> AuthorizationFor(const Context& ctx, const std::string& project);
  void AddFixed(Headers& h, bool replace) const;
  // The time limit of the configured Timeout (none when negative).
  std::optional<std::chrono::nanoseconds> ConfiguredLimit() const;

  // The headers of a media request: the project rule, "Authorization"
  // replacing a caller's value, then the fixed headers where absent.
  Status MediaHeaders(const Context& ctx, Headers& h);

  util::syncx::TimedMutex mu_;  // guards tokens_; held for each whole FindToken
  std::shared_ptr<init::redisdb::Client> cli_;
  Headers headers_;
  Config cfg_;
  std::map<std::string, std::shared_ptr<const AuthToken>> tokens_;

 private:
  friend class ClientPeer;  // tests (tests/service/api/client_peer.h)

  // Every exchange of the client goes through these two (inside its
  // members they hide the free functions of http.h): they lead it to
  // connect_to_ when that is set.
  Result<Response> Exchange(const Context& ctx, Request req) const;
  Result<std::unique_ptr<Stream>> OpenStream(const Context& ctx, Request req) const;

  // Set before the client is first used, then only read.
  UnixClock now_;                          // the system clock's Unix seconds
  std::optional<std::string> connect_to_;  // none: each URL's own host
  std::chrono::nanoseconds media_limit_ = kMediaLimit;
};

// The media type of content from its first 512 bytes, by the WHATWG MIME
// sniffing rules for unknown types (no scriptable-type guesses beyond HTML
// and XML): "text/plain; charset=utf-8" for text and empty content,
// "application/octet-stream" when nothing matches.
std::string DetectContentType(std::string_view head);

// Header map helpers: keys compared without regard to case.
Headers::iterator FindHeader(Headers& h, std::string_view name);
void EraseHeader(Headers& h, std::string_view name);
// Sets `name` to `value`, removing the key in any other spelling first.
void SetHeader(Headers& h, const std::string& name, std::string value);

// Fills `result` from a JSON answer (status 200..299 except 204, JSON type).
Status DecodeResult(const Response& resp, Value* result);

namespace detail {
// A project's token record as stored in Redis, from its text. The error
// never quotes the text: a token must not reach a log.
Result<AuthToken> ParseToken(std::string_view text);
// A JSON answer decoded as a map from text to text (null values as "").
Status DecodeTextMap(const Value& v, std::map<std::string, std::string>& out);
}  // namespace detail
// The error of a bad status: the trimmed body as text, with the call stack.
// A body that is the platform's not-found error (errors::ErrNotFound's text,
// "资源不存在") gives Code::kNotFound, so callers tell it by its code.
Error StatusError(const Response& resp);

}  // namespace service::api
