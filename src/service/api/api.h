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
// by two calls at once. An operation's value is the decoded JSON answer
// (status 200 to 299 except 204, JSON content type); null for any other
// answer.
//
//   auto api = NewClient(redis, cfg);
//   api::Headers h{{"x-request-project", "p1"}};
//   QueryOption q;
//   q.Filter = {{"model", "m1"}};
//   auto nodes = api->FindNodeQuery(ctx, h, q);
//   if (!nodes) ... nodes.error().Text()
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
// FindProjectQuery) carry it on failure inside the error: the error keeps
// the cause's text and code and carries the status in its payload.
// FindProjectQuery succeeds only with status 200, or with a null value and
// nothing sent when no platform-wide token is stored; FindFlowTaskById's
// success, any status from 200 to 204, comes with its value (CodedValue).
Error WithStatusCode(const Error& cause, int status_code);
// The status code an error of those operations came with; 0 for any other.
int StatusCodeOf(const Error& e);

// The decoded answer of FindFlowTaskById with the exchange's status code.
struct CodedValue {
  int StatusCode = 0;
  Value Decoded;
};
// The decoded answer of a bulk update or delete (UpdateExts, DelExts) with
// the number of records its "count" header reports.
struct CountedValue {
  int64_t Count = 0;
  Value Decoded;
};
// What a *Resp verb hands back: the whole answer, whatever its status, and
// its decoded JSON.
struct ResponseValue {
  Response Raw;
  Value Decoded;
};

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

  virtual Result<Value> BatchCommand(const Context& ctx, Headers& headers, const Body& data) = 0;
  virtual Result<Value> ChangeCommand(const Context& ctx, Headers& headers, const std::string& id,
                                      const Body& data) = 0;
  virtual Result<Response> DataSourceProxy(const Context& ctx, Headers& headers, const std::string& opName,
                                           const Body& data) = 0;
  virtual Result<Value> DelEventById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> DelExtAll(const Context& ctx, Headers& headers, const std::string& tableName) = 0;
  virtual Result<Value> DelExtById(const Context& ctx, Headers& headers, const std::string& tableName,
                                   const std::string& id) = 0;
  virtual Result<CountedValue> DelExts(const Context& ctx, Headers& headers, const std::string& tableName,
                                       const JSONText& query) = 0;
  virtual Result<Value> DelFlowById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> DelFlowTaskById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> DelGatewayById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> DelHandlerById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> DelLogById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> DelManyExt(const Context& ctx, Headers& headers, const std::string& tableName,
                                   const JSONText& query) = 0;
  virtual Result<Value> DelMessageById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> DelModelById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> DelNodeById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> DelSettingById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> DelSystemVariableById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> DelTableById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> DelTaskManagerById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> DelUserById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> DelWarnById(const Context& ctx, Headers& headers, const std::string& id, bool archive) = 0;
  virtual Result<Value> Delete(const Context& ctx, const std::string& url, Headers& headers) = 0;
  virtual Status DeleteMediaFile(const Context& ctx, Headers& headers, const std::string& path,
                                 bool completeDelete) = 0;
  virtual Result<ResponseValue> DeleteResp(const Context& ctx, const std::string& url, Headers& headers) = 0;
  virtual Result<std::string> DriverConfig(const Context& ctx, Headers& headers, const std::string& driverId,
                                           const std::string& serviceId) = 0;
  virtual Result<Value> FindDepartmentById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> FindDepartmentQuery(const Context& ctx, Headers& headers, const JSONText& query) = 0;
  virtual Result<Value> FindDeviceOnlineStatus(const Context& ctx, Headers& headers, const JSONText& query) = 0;
  virtual Result<Value> FindEventById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> FindEventQuery(const Context& ctx, Headers& headers, const JSONText& query) = 0;
  virtual Result<Value> FindExtById(const Context& ctx, Headers& headers, const std::string& tableName,
                                    const std::string& id) = 0;
  virtual Result<Value> FindExtQuery(const Context& ctx, Headers& headers, const std::string& tableName,
                                     const JSONText& query) = 0;
  virtual Result<Value> FindFlowById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> FindFlowQuery(const Context& ctx, Headers& headers, const JSONText& query) = 0;
  virtual Result<CodedValue> FindFlowTaskById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> FindFlowTaskQuery(const Context& ctx, Headers& headers, const JSONText& query) = 0;
  virtual Result<Value> FindGatewayById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> FindGatewayByType(const Context& ctx, Headers& headers, const std::string& typeName) = 0;
  virtual Result<Value> FindGatewayQuery(const Context& ctx, Headers& headers, const JSONText& query) = 0;
  virtual Result<Value> FindHandlerById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> FindHandlerQuery(const Context& ctx, Headers& headers, const JSONText& query) = 0;
  virtual Result<Value> FindLogById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> FindLogQuery(const Context& ctx, Headers& headers, const JSONText& query) = 0;
  virtual Result<Value> FindMessageById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> FindMessageQuery(const Context& ctx, Headers& headers, const JSONText& query) = 0;
  virtual Result<Value> FindModelById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> FindModelQuery(const Context& ctx, Headers& headers, const JSONText& query) = 0;
  virtual Result<Value> FindNodeById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> FindNodeQuery(const Context& ctx, Headers& headers, const JSONText& query) = 0;
  virtual Result<Value> FindProjectQuery(const Context& ctx, Headers& headers, std::chrono::nanoseconds timeout,
                                         const JSONText& query) = 0;
  virtual Result<Value> FindProjectSetting(const Context& ctx) = 0;
  virtual Result<Value> FindRuleQuery(const Context& ctx, Headers& headers, const JSONText& query) = 0;
  virtual Result<Value> FindSettingById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> FindSettingQuery(const Context& ctx, Headers& headers, const JSONText& query) = 0;
  virtual Result<Value> FindSystemVariableById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> FindSystemVariableQuery(const Context& ctx, Headers& headers, const JSONText& query) = 0;
  virtual Result<Value> FindTableById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> FindTableQuery(const Context& ctx, Headers& headers, const JSONText& query) = 0;
  virtual Result<Value> FindTagsById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> FindTaskManagerById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> FindTaskManagerQuery(const Context& ctx, Headers& headers, const JSONText& query) = 0;
  virtual Result<std::shared_ptr<const AuthToken>> FindToken(const Context& ctx, const std::string& project) = 0;
  virtual Result<Value> FindUserById(const Context& ctx, Headers& headers, const std::string& id) = 0;
  virtual Result<Value> FindUserQuery(const Context& ctx, Headers& headers, const JSONText& query) = 0;
  virtual Result<Value> FindWarnById(const Context& ctx, Headers& headers, const std::string& id, bool archive) = 0;
  virtual Result<Value> FindWarnQuery(const Context& ctx, Headers& headers, bool archive, const JSONText& query) = 0;
  virtual Result<Value> Get(const Context& ctx, const std::string& url, Headers& headers) = 0;
  virtual Result<std::vector<MediaFileFullInfo>> GetAllMediaFilesInDirectory(const Context& ctx, Headers& headers,
                                                                             const std::string& catalog) = 0;
  virtual Result<Value> GetLatest(const Context& ctx, Headers& headers, const JSONText& query) = 0;
  virtual Result<MediaFileInfo> GetMediaFile(const Context& ctx, Headers& headers, const std::string& filePath) = 0;
  virtual Result<MediaFileInfo> GetMediaFileByURL(const Context& ctx, Headers& headers, const std::string& fileUrl) = 0;
  virtual Result<Value> GetQuery(const Context& ctx, Headers& headers, const JSONText& query) = 0;
  virtual Result<ResponseValue> GetResp(const Context& ctx, const std::string& url, Headers& headers) = 0;
  virtual Result<Value> MigrationApiConvert(const Context& ctx, Headers& headers, const Body& data) = 0;
  virtual Result<Value> MigrationApiStore(const Context& ctx, Headers& headers, const Body& data) = 0;
  virtual Result<Value> Patch(const Context& ctx, const std::string& url, Headers& headers, const Body& data) = 0;
  virtual Result<ResponseValue> PatchResp(const Context& ctx, const std::string& url, Headers& headers,
                                          const Body& data) = 0;
  virtual Result<Value> Post(const Context& ctx, const std::string& url, Headers& headers, const Body& data) = 0;
  virtual Result<Value> PostLatest(const Context& ctx, Headers& headers, const Body& query) = 0;
  virtual Result<Value> PostQuery(const Context& ctx, Headers& headers, const Body& query) = 0;
  virtual Result<ResponseValue> PostResp(const Context& ctx, const std::string& url, Headers& headers,
                                         const Body& data) = 0;
  virtual Result<Value> Put(const Context& ctx, const std::string& url, Headers& headers, const Body& data) = 0;
  virtual Result<ResponseValue> PutResp(const Context& ctx, const std::string& url, Headers& headers,
                                        const Body& data) = 0;
  virtual Result<Value> ReplaceEventById(const Context& ctx, Headers& headers, const std::string& id,
                                         const Body& data) = 0;
  virtual Result<Value> ReplaceExtById(const Context& ctx, Headers& headers, const std::string& tableName,
                                       const std::string& id, const Body& data) = 0;
  virtual Result<Value> ReplaceFlowById(const Context& ctx, Headers& headers, const std::string& id,
                                        const Body& data) = 0;
  virtual Result<Value> ReplaceFlowTaskById(const Context& ctx, Headers& headers, const std::string& id,
                                            const Body& data) = 0;
  virtual Result<Value> ReplaceGatewayById(const Context& ctx, Headers& headers, const std::string& id,
                                           const Body& data) = 0;
  virtual Result<Value> ReplaceHandlerById(const Context& ctx, Headers& headers, const std::string& id,
                                           const Body& data) = 0;
  virtual Result<Value> ReplaceLogById(const Context& ctx, Headers& headers, const std::string& id,
                                       const Body& data) = 0;
  virtual Result<Value> ReplaceMessageById(const Context& ctx, Headers& headers, const std::string& id,
                                           const Body& data) = 0;
  virtual Result<Value> ReplaceModelById(const Context& ctx, Headers& headers, const std::string& id,
                                         const Body& data) = 0;
  virtual Result<Value> ReplaceNodeById(const Context& ctx, Headers& headers, const std::string& id,
                                        const Body& data) = 0;
  virtual Result<Value> ReplaceSettingById(const Context& ctx, Headers& headers, const Body& data) = 0;
  virtual Result<Value> ReplaceSystemVariableById(const Context& ctx, Headers& headers, const std::string& id,
                                                  const Body& data) = 0;
  virtual Result<Value> ReplaceTableById(const Context& ctx, Headers& headers, const std::string& id,
                                         const Body& data) = 0;
  virtual Result<Value> ReplaceTaskManagerById(const Context& ctx, Headers& headers, const std::string& id,
                                               const Body& data) = 0;
  virtual Result<Value> ReplaceUserById(const Context& ctx, Headers& headers, const std::string& id,
                                        const Body& data) = 0;
  virtual Result<Value> ReplaceWarnById(const Context& ctx, Headers& headers, const std::string& id, bool archive,
                                        const Body& data) = 0;
  virtual Result<Value> SaveEvent(const Context& ctx, Headers& headers, const Body& data) = 0;
  virtual Result<Value> SaveExt(const Context& ctx, Headers& headers, const std::string& tableName,
                                const Body& data) = 0;
  virtual Result<Value> SaveFlow(const Context& ctx, Headers& headers, const Body& data) = 0;
  virtual Result<Value> SaveFlowTask(const Context& ctx, Headers& headers, const Body& data) = 0;
  virtual Result<Value> SaveGateway(const Context& ctx, Headers& headers, const Body& data) = 0;
  virtual Result<Value> SaveHandler(const Context& ctx, Headers& headers, const Body& data) = 0;
  virtual Result<Value> SaveLog(const Context& ctx, Headers& headers, const Body& data) = 0;
  virtual Result<Value> SaveManyExt(const Context& ctx, Headers& headers, const std::string& tableName,
                                    const Body& data) = 0;
  virtual Result<Value> SaveManyUser(const Context& ctx, Headers& headers, const Body& data) = 0;
  virtual Result<Value> SaveMessage(const Context& ctx, Headers& headers, const Body& data) = 0;
  virtual Result<Value> SaveModel(const Context& ctx, Headers& headers, const Body& data) = 0;
  virtual Result<Value> SaveNode(const Context& ctx, Headers& headers, const Body& data) = 0;
  virtual Result<Value> SaveSetting(const Context& ctx, Headers& headers, const Body& data) = 0;
  virtual Result<Value> SaveSystemVariable(const Context& ctx, Headers& headers, const Body& data) = 0;
  virtual Result<Value> SaveTable(const Context& ctx, Headers& headers, const Body& data) = 0;
  virtual Result<Value> SaveTaskManager(const Context& ctx, Headers& headers, const Body& data) = 0;
  virtual Result<Value> SaveUser(const Context& ctx, Headers& headers, const Body& data) = 0;
  virtual Result<Value> SaveWarn(const Context& ctx, Headers& headers, const Body& data, bool archive) = 0;
  virtual Result<Value> UpdateEventById(const Context& ctx, Headers& headers, const std::string& id,
                                        const Body& data) = 0;
  virtual Result<Value> UpdateExtById(const Context& ctx, Headers& headers, const std::string& tableName,
                                      const std::string& id, const Body& data) = 0;
  virtual Result<CountedValue> UpdateExts(const Context& ctx, Headers& headers, const std::string& tableName,
                                          const JSONText& query, const Body& data) = 0;
  virtual Result<Value> UpdateFlowById(const Context& ctx, Headers& headers, const std::string& id,
                                       const Body& data) = 0;
  virtual Status UpdateFlowTaskByFilter(const Context& ctx, Headers& headers, const JSONText& query,
                                        const Body& data) = 0;
  virtual Result<Value> UpdateFlowTaskById(const Context& ctx, Headers& headers, const std::string& id,
                                           const Body& data) = 0;
  virtual Result<Value> UpdateGatewayById(const Context& ctx, Headers& headers, const std::string& id,
                                          const Body& data) = 0;
  virtual Result<Value> UpdateHandlerById(const Context& ctx, Headers& headers, const std::string& id,
                                          const Body& data) = 0;
  virtual Result<Value> UpdateLogById(const Context& ctx, Headers& headers, const std::string& id,
                                      const Body& data) = 0;
  virtual Result<Value> UpdateManyExt(const Context& ctx, Headers& headers, const std::string& tableName,
                                      const JSONText& query, const Body& data) = 0;
  virtual Result<Value> UpdateMessageById(const Context& ctx, Headers& headers, const std::string& id,
                                          const Body& data) = 0;
  virtual Result<Value> UpdateModelById(const Context& ctx, Headers& headers, const std::string& id,
                                        const Body& data) = 0;
  virtual Result<Value> UpdateNodeById(const Context& ctx, Headers& headers, const std::string& id,
                                       const Body& data) = 0;
  virtual Result<Value> UpdateSettingById(const Context& ctx, Headers& headers, const Body& data) = 0;
  virtual Result<Value> UpdateSystemVariableById(const Context& ctx, Headers& headers, const std::string& id,
                                                 const Body& data) = 0;
  virtual Result<Value> UpdateTableById(const Context& ctx, Headers& headers, const std::string& id,
                                        const Body& data) = 0;
  virtual Result<Value> UpdateTaskManagerById(const Context& ctx, Headers& headers, const std::string& id,
                                              const Body& data) = 0;
  virtual Result<Value> UpdateUserById(const Context& ctx, Headers& headers, const std::string& id,
                                       const Body& data) = 0;
  virtual Result<Value> UpdateWarnById(const Context& ctx, Headers& headers, const std::string& id, bool archive,
                                       const Body& data) = 0;
  virtual Result<std::string> UploadMediaFile(const Context& ctx, Headers& headers, const std::string& filename,
                                              const std::string& catalog, const std::string& action,
                                              std::istream& reader) = 0;
};

// Builds the client: Schema "http" when empty, Timeout 60 when 0, Host kept
// as given; the fixed headers; an empty token cache. Opens no connection.
std::shared_ptr<Client> NewClient(std::shared_ptr<init::redisdb::Client> cli, Config cfg);

}  // namespace service::api
