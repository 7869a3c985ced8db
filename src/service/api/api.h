// The platform REST client: authenticated access to the platform's backend
// services (core, driver, extension tables, events, warnings, gateways,
// flows, project management, data sources, dashboard upgrade).
//
// Every authenticated request
//   - names its project in the caller's header "x-request-project" (spelled
//     in any case); without one, "default" is written into the caller's map;
//   - carries "Authorization: <tokenType> <accessToken>" with the project's
//     token, read from the Redis hash "authToken" (field = project id) and
//     cached until five seconds before it expires;
//   - carries the fixed headers "Content-Type: application/json" and
//     "Request-Type: service" unless the caller set those keys;
//   - is one HTTP exchange with its own connection, limited to Timeout
//     seconds and to the context's time left; nothing is retried or logged.
// The caller's header map is written during a call: one map must not be used
// by two calls at once. Results are decoded from JSON answers (status 200 to
// 299 except 204, JSON content type) into the caller's json::Value.
//
//   auto api = NewClient(redis, cfg);
//   api::Headers h{{"x-request-project", "p1"}};
//   json::Value nodes;
//   QueryOption q;
//   q.Filter = {{"model", "m1"}};
//   if (auto st = api->FindNodeQuery(ctx, h, q, nodes); !st) ... st.error().Text()
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "service/api/config.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/http/http.h"
#include "service/init/redisdb/client.h"
#include "service/util/json/json.h"

namespace service::api {

using context::Context;
using errors::Error;
using errors::Result;
using errors::Status;
using util::json::Value;

// Request headers owned by the caller; the operations write into it.
using Headers = std::map<std::string, std::string>;

// The access token of one project, as stored in the Redis hash "authToken".
struct AuthToken {
  std::string TokenType;    // "tokenType": scheme word of the Authorization header
  int64_t ExpiresAt = 0;    // "expiresAt": expiry instant, Unix seconds
  std::string AccessToken;  // "accessToken"
};
util::json::Ordered ToJSON(const AuthToken& t);
Status FromJSON(const Value& v, AuthToken& t);

// The query option record sent (as JSON) in the URL parameter "query".
// Unset or empty fields are left out of the JSON text.
struct QueryOption {
  std::optional<int64_t> Limit;         // "limit"
  std::optional<int64_t> Skip;          // "skip"
  std::map<std::string, int64_t> Sort;  // "sort"
  Value Filter;                         // "filter" (object)
  std::optional<bool> WithCount;        // "withCount"
  std::optional<bool> WithoutBody;      // "withoutBody"
  Value Project;                        // "project" (object)
  Value GroupFields;                    // "groupFields" (object)
  Value GroupBy;                        // "groupBy" (object)
  std::optional<bool> HasForeignKey;    // "hasForeignKey"
  std::vector<Value> QueryLookupList;   // "queryLookupList"
  std::optional<bool> SortFirst;        // "sortFirst"
  std::vector<Value> Pipeline;          // "pipeline": aggregation stage documents
};
util::json::Ordered ToJSON(const QueryOption& q);

// The JSON text of a value, encoded with the shared codec when the argument
// is made. Records take part through ToJSON; anything a json::Value can be
// built from is accepted as well. An encoding failure is kept and reported
// by the operation before anything is sent.
class JSONText {
 public:
  JSONText(const Value& v) : text_(util::json::Marshal(v)) {}
  JSONText(const util::json::Ordered& v) : text_(util::json::Marshal(v)) {}
  template <class T>
  requires(!std::is_same_v<T, Value> && !std::is_same_v<T, util::json::Ordered> && requires(const T& v) { ToJSON(v); })
      JSONText(const T& v)
      : text_(util::json::Marshal(util::json::Ordered(ToJSON(v)))) {}
  template <class T>
  requires(!std::is_same_v<T, Value> && !std::is_same_v<T, util::json::Ordered> &&
           !requires(const T& v) { ToJSON(v); } && std::is_constructible_v<Value, const T&>) JSONText(const T& v)
      : text_(Encode(v)) {}

  const Result<std::string>& Text() const { return text_; }

 private:
  template <class T>
  static Result<std::string> Encode(const T& v) {
    try {
      return util::json::Marshal(Value(v));
    } catch (const std::exception& e) {
      return errors::Fail(std::string("json: ") + e.what());
    }
  }
  Result<std::string> text_;
};

// The body of a POST, PUT or PATCH. Text (std::string, std::string_view,
// const char*) is sent as it is; any other value as its JSON encoding.
// A default-constructed Body sends no body.
class Body {
 public:
  Body() = default;
  Body(std::string raw) : text_(std::move(raw)), present_(true) {}
  Body(std::string_view raw) : text_(std::string(raw)), present_(true) {}
  Body(const char* raw) : text_(std::string(raw)), present_(true) {}
  Body(JSONText json) : text_(json.Text()), present_(true) {}
  template <class T>
  requires(!std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, JSONText> &&
           std::is_constructible_v<JSONText, const T&>) Body(const T& v)
      : Body(JSONText(v)) {}

  bool Present() const { return present_; }
  const Result<std::string>& Text() const { return text_; }

 private:
  Result<std::string> text_ = std::string();
  bool present_ = false;
};

// One HTTP answer: status, headers as received (last response), body bytes.
using Response = http::Response;

// The operations that report a status code (FindFlowTaskById,
// FindProjectQuery) return it as their value, and on failure inside the
// error: the error keeps the cause's text and code and carries the status
// in its payload.
Error WithStatusCode(const Error& cause, int status_code);
// The status code an error of those operations came with; 0 for any other.
int StatusCodeOf(const Error& e);

// The end-of-data error: reading past the end of a body, or a MediaFileInfo
// whose body was already released. Its text is kEOF, its code
// Code::kEOF; IsEOF tests the code.
inline constexpr std::string_view kEOF = "EOF";
Error EOFError();
bool IsEOF(const Error& e);

// A readable, closable byte stream: an open response body.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Up to `n` bytes into `buf`: the count, 0 only at the end of the data
  // (or for n == 0), or the stream's error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Status Close() = 0;
};

// One downloaded file of the media library. It owns the open response body
// until ReadAll or Close releases it; the caller must call one of them
// (destroying the record releases a body still open). One caller at a time.
//
//   auto f = api->GetMediaFile(ctx, h, "docs/a.pdf");
//   if (!f) ...;
//   auto bytes = f->ReadAll();
class MediaFileInfo {
 public:
  std::string Name;  // "name": the last segment of the requested path
  int64_t Size = 0;  // "size": the length the answer announced, 0 when none

  MediaFileInfo() = default;
  MediaFileInfo(std::string name, int64_t size, std::unique_ptr<ReadCloser> body)
      : Name(std::move(name)), Size(size), reader(std::move(body)) {}

  // Up to `n` bytes of the body: a count > 0 (or 0 for n == 0), the
  // end-of-data error "EOF" once the body is exhausted or released, or the
  // stream's error.
  Result<size_t> Read(char* buf, size_t n);
  // The rest of the body; the body is then closed (a close error is
  // ignored) and released. A read error comes back instead of the bytes
  // (the body is released all the same). Without an open body: "EOF".
  Result<std::string> ReadAll();
  // Closes and releases the body; the close error. Without an open body: "EOF".
  Status Close();

 private:
  std::unique_ptr<ReadCloser> reader;
};

// One entry of a media library directory listing.
struct MediaFileFullInfo {
  std::string Name;        // "name"
  bool IsDir = false;      // "isDir"
  std::string Path;        // "path"
  std::string FilePath;    // "filePath"
  int64_t Size = 0;        // "size"
  std::string ModTime;     // "modTime", RFC 3339 text
  std::string Category;    // "category"
  std::string FileSource;  // "fileSource"
};
Status FromJSON(const Value& v, MediaFileFullInfo& f);

// The client interface. Operations are listed in byte order of their names.
// Every operation that talks to a server takes the caller's context first;
// its deadline and cancellation bound the exchange.
class Client {
 public:
  virtual ~Client() = default;

  virtual Status BatchCommand(const Context& ctx, Headers& headers, const Body& data, Value& result) = 0;
  virtual Status ChangeCommand(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                               Value& result) = 0;
  virtual Result<Response> DataSourceProxy(const Context& ctx, Headers& headers, const std::string& opName,
                                           const Body& data) = 0;
  virtual Status DelEventById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status DelExtAll(const Context& ctx, Headers& headers, const std::string& tableName, Value& result) = 0;
  virtual Status DelExtById(const Context& ctx, Headers& headers, const std::string& tableName, const std::string& id,
                            Value& result) = 0;
  virtual Result<int64_t> DelExts(const Context& ctx, Headers& headers, const std::string& tableName,
                                  const JSONText& query, Value& result) = 0;
  virtual Status DelFlowById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status DelFlowTaskById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status DelGatewayById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status DelHandlerById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status DelLogById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status DelManyExt(const Context& ctx, Headers& headers, const std::string& tableName, const JSONText& query,
                            Value& result) = 0;
  virtual Status DelMessageById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status DelModelById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status DelNodeById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status DelSettingById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status DelSystemVariableById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status DelTableById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status DelTaskManagerById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status DelUserById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status DelWarnById(const Context& ctx, Headers& headers, const std::string& id, bool archive,
                             Value& result) = 0;
  virtual Status Delete(const Context& ctx, const std::string& url, Headers& headers, Value& result) = 0;
  virtual Status DeleteMediaFile(const Context& ctx, Headers& headers, const std::string& path,
                                 bool completeDelete) = 0;
  virtual Result<Response> DeleteResp(const Context& ctx, const std::string& url, Headers& headers, Value& result) = 0;
  virtual Result<std::string> DriverConfig(const Context& ctx, Headers& headers, const std::string& driverId,
                                           const std::string& serviceId) = 0;
  virtual Status FindDepartmentById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status FindDepartmentQuery(const Context& ctx, Headers& headers, const JSONText& query, Value& result) = 0;
  virtual Status FindDeviceOnlineStatus(const Context& ctx, Headers& headers, const JSONText& query, Value& result) = 0;
  virtual Status FindEventById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status FindEventQuery(const Context& ctx, Headers& headers, const JSONText& query, Value& result) = 0;
  virtual Status FindExtById(const Context& ctx, Headers& headers, const std::string& tableName, const std::string& id,
                             Value& result) = 0;
  virtual Status FindExtQuery(const Context& ctx, Headers& headers, const std::string& tableName, const JSONText& query,
                              Value& result) = 0;
  virtual Status FindFlowById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status FindFlowQuery(const Context& ctx, Headers& headers, const JSONText& query, Value& result) = 0;
  virtual Result<int> FindFlowTaskById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status FindFlowTaskQuery(const Context& ctx, Headers& headers, const JSONText& query, Value& result) = 0;
  virtual Status FindGatewayById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status FindGatewayByType(const Context& ctx, Headers& headers, const std::string& typeName,
                                   Value& result) = 0;
  virtual Status FindGatewayQuery(const Context& ctx, Headers& headers, const JSONText& query, Value& result) = 0;
  virtual Status FindHandlerById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status FindHandlerQuery(const Context& ctx, Headers& headers, const JSONText& query, Value& result) = 0;
  virtual Status FindLogById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status FindLogQuery(const Context& ctx, Headers& headers, const JSONText& query, Value& result) = 0;
  virtual Status FindMessageById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status FindMessageQuery(const Context& ctx, Headers& headers, const JSONText& query, Value& result) = 0;
  virtual Status FindModelById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status FindModelQuery(const Context& ctx, Headers& headers, const JSONText& query, Value& result) = 0;
  virtual Status FindNodeById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status FindNodeQuery(const Context& ctx, Headers& headers, const JSONText& query, Value& result) = 0;
  virtual Result<int> FindProjectQuery(const Context& ctx, Headers& headers, std::chrono::nanoseconds timeout,
                                       const JSONText& query, Value& result) = 0;
  virtual Status FindProjectSetting(const Context& ctx, Value& result) = 0;
  virtual Status FindRuleQuery(const Context& ctx, Headers& headers, const JSONText& query, Value& result) = 0;
  virtual Status FindSettingById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status FindSettingQuery(const Context& ctx, Headers& headers, const JSONText& query, Value& result) = 0;
  virtual Status FindSystemVariableById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status FindSystemVariableQuery(const Context& ctx, Headers& headers, const JSONText& query,
                                         Value& result) = 0;
  virtual Status FindTableById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status FindTableQuery(const Context& ctx, Headers& headers, const JSONText& query, Value& result) = 0;
  virtual Status FindTagsById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status FindTaskManagerById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status FindTaskManagerQuery(const Context& ctx, Headers& headers, const JSONText& query, Value& result) = 0;
  virtual Result<std::shared_ptr<const AuthToken>> FindToken(const Context& ctx, const std::string& project) = 0;
  virtual Status FindUserById(const Context& ctx, Headers& headers, const std::string& id, Value& result) = 0;
  virtual Status FindUserQuery(const Context& ctx, Headers& headers, const JSONText& query, Value& result) = 0;
  virtual Status FindWarnById(const Context& ctx, Headers& headers, const std::string& id, bool archive,
                              Value& result) = 0;
  virtual Status FindWarnQuery(const Context& ctx, Headers& headers, bool archive, const JSONText& query,
                               Value& result) = 0;
  virtual Status Get(const Context& ctx, const std::string& url, Headers& headers, Value& result) = 0;
  virtual Result<std::vector<MediaFileFullInfo>> GetAllMediaFilesInDirectory(const Context& ctx, Headers& headers,
                                                                             const std::string& catalog) = 0;
  virtual Status GetLatest(const Context& ctx, Headers& headers, const JSONText& query, Value& result) = 0;
  virtual Result<MediaFileInfo> GetMediaFile(const Context& ctx, Headers& headers, const std::string& filePath) = 0;
  virtual Result<MediaFileInfo> GetMediaFileByURL(const Context& ctx, Headers& headers, const std::string& fileUrl) = 0;
  virtual Status GetQuery(const Context& ctx, Headers& headers, const JSONText& query, Value& result) = 0;
  virtual Result<Response> GetResp(const Context& ctx, const std::string& url, Headers& headers, Value& result) = 0;
  virtual Status MigrationApiConvert(const Context& ctx, Headers& headers, const Body& data, Value& result) = 0;
  virtual Status MigrationApiStore(const Context& ctx, Headers& headers, const Body& data, Value& result) = 0;
  virtual Status Patch(const Context& ctx, const std::string& url, Headers& headers, const Body& data,
                       Value& result) = 0;
  virtual Result<Response> PatchResp(const Context& ctx, const std::string& url, Headers& headers, const Body& data,
                                     Value& result) = 0;
  virtual Status Post(const Context& ctx, const std::string& url, Headers& headers, const Body& data,
                      Value& result) = 0;
  virtual Status PostLatest(const Context& ctx, Headers& headers, const Body& query, Value& result) = 0;
  virtual Status PostQuery(const Context& ctx, Headers& headers, const Body& query, Value& result) = 0;
  virtual Result<Response> PostResp(const Context& ctx, const std::string& url, Headers& headers, const Body& data,
                                    Value& result) = 0;
  virtual Status Put(const Context& ctx, const std::string& url, Headers& headers, const Body& data, Value& result) = 0;
  virtual Result<Response> PutResp(const Context& ctx, const std::string& url, Headers& headers, const Body& data,
                                   Value& result) = 0;
  virtual Status ReplaceEventById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                                  Value& result) = 0;
  virtual Status ReplaceExtById(const Context& ctx, Headers& headers, const std::string& tableName,
                                const std::string& id, const Body& data, Value& result) = 0;
  virtual Status ReplaceFlowById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                                 Value& result) = 0;
  virtual Status ReplaceFlowTaskById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                                     Value& result) = 0;
  virtual Status ReplaceGatewayById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                                    Value& result) = 0;
  virtual Status ReplaceHandlerById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                                    Value& result) = 0;
  virtual Status ReplaceLogById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                                Value& result) = 0;
  virtual Status ReplaceMessageById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                                    Value& result) = 0;
  virtual Status ReplaceModelById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                                  Value& result) = 0;
  virtual Status ReplaceNodeById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                                 Value& result) = 0;
  virtual Status ReplaceSettingById(const Context& ctx, Headers& headers, const Body& data, Value& result) = 0;
  virtual Status ReplaceSystemVariableById(const Context& ctx, Headers& headers, const std::string& id,
                                           const Body& data, Value& result) = 0;
  virtual Status ReplaceTableById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                                  Value& result) = 0;
  virtual Status ReplaceTaskManagerById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                                        Value& result) = 0;
  virtual Status ReplaceUserById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                                 Value& result) = 0;
  virtual Status ReplaceWarnById(const Context& ctx, Headers& headers, const std::string& id, bool archive,
                                 const Body& data, Value& result) = 0;
  virtual Status SaveEvent(const Context& ctx, Headers& headers, const Body& data, Value& result) = 0;
  virtual Status SaveExt(const Context& ctx, Headers& headers, const std::string& tableName, const Body& data,
                         Value& result) = 0;
  virtual Status SaveFlow(const Context& ctx, Headers& headers, const Body& data, Value& result) = 0;
  virtual Status SaveFlowTask(const Context& ctx, Headers& headers, const Body& data, Value& result) = 0;
  virtual Status SaveGateway(const Context& ctx, Headers& headers, const Body& data, Value& result) = 0;
  virtual Status SaveHandler(const Context& ctx, Headers& headers, const Body& data, Value& result) = 0;
  virtual Status SaveLog(const Context& ctx, Headers& headers, const Body& data, Value& result) = 0;
  virtual Status SaveManyExt(const Context& ctx, Headers& headers, const std::string& tableName, const Body& data,
                             Value& result) = 0;
  virtual Status SaveManyUser(const Context& ctx, Headers& headers, const Body& data, Value& result) = 0;
  virtual Status SaveMessage(const Context& ctx, Headers& headers, const Body& data, Value& result) = 0;
  virtual Status SaveModel(const Context& ctx, Headers& headers, const Body& data, Value& result) = 0;
  virtual Status SaveNode(const Context& ctx, Headers& headers, const Body& data, Value& result) = 0;
  virtual Status SaveSetting(const Context& ctx, Headers& headers, const Body& data, Value& result) = 0;
  virtual Status SaveSystemVariable(const Context& ctx, Headers& headers, const Body& data, Value& result) = 0;
  virtual Status SaveTable(const Context& ctx, Headers& headers, const Body& data, Value& result) = 0;
  virtual Status SaveTaskManager(const Context& ctx, Headers& headers, const Body& data, Value& result) = 0;
  virtual Status SaveUser(const Context& ctx, Headers& headers, const Body& data, Value& result) = 0;
  virtual Status SaveWarn(const Context& ctx, Headers& headers, const Body& data, bool archive, Value& result) = 0;
  virtual Status UpdateEventById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                                 Value& result) = 0;
  virtual Status UpdateExtById(const Context& ctx, Headers& headers, const std::string& tableName,
                               const std::string& id, const Body& data, Value& result) = 0;
  virtual Result<int64_t> UpdateExts(const Context& ctx, Headers& headers, const std::string& tableName,
                                     const JSONText& query, const Body& data, Value& result) = 0;
  virtual Status UpdateFlowById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                                Value& result) = 0;
  virtual Status UpdateFlowTaskByFilter(const Context& ctx, Headers& headers, const JSONText& query,
                                        const Body& data) = 0;
  virtual Status UpdateFlowTaskById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                                    Value& result) = 0;
  virtual Status UpdateGatewayById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                                   Value& result) = 0;
  virtual Status UpdateHandlerById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                                   Value& result) = 0;
  virtual Status UpdateLogById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                               Value& result) = 0;
  virtual Status UpdateManyExt(const Context& ctx, Headers& headers, const std::string& tableName,
                               const JSONText& query, const Body& data, Value& result) = 0;
  virtual Status UpdateMessageById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                                   Value& result) = 0;
  virtual Status UpdateModelById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                                 Value& result) = 0;
  virtual Status UpdateNodeById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                                Value& result) = 0;
  virtual Status UpdateSettingById(const Context& ctx, Headers& headers, const Body& data, Value& result) = 0;
  virtual Status UpdateSystemVariableById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                                          Value& result) = 0;
  virtual Status UpdateTableById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                                 Value& result) = 0;
  virtual Status UpdateTaskManagerById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                                       Value& result) = 0;
  virtual Status UpdateUserById(const Context& ctx, Headers& headers, const std::string& id, const Body& data,
                                Value& result) = 0;
  virtual Status UpdateWarnById(const Context& ctx, Headers& headers, const std::string& id, bool archive,
                                const Body& data, Value& result) = 0;
  virtual Result<std::string> UploadMediaFile(const Context& ctx, Headers& headers, const std::string& filename,
                                              const std::string& catalog, const std::string& action,
                                              std::istream& reader) = 0;
};

// Builds the client: Schema "http" when empty, Timeout 60 when 0, Host kept
// as given; the fixed headers; an empty token cache. Opens no connection.
std::shared_ptr<Client> NewClient(std::shared_ptr<init::redisdb::Client> cli, Config cfg);

}  // namespace service::api
