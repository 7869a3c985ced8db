/*
 * Runs HTTP requests over libcurl in three ways: one exchange on a fresh handle, one on a handle
 * borrowed from a pool, and a stream whose body the caller reads piece by piece. In each, Check
 * refuses an ended context or a bad header, then Configure turns the request into options, with a
 * Transfer owning the lists, form and error buffer the handle points to. Both whole exchanges
 * share Perform, which collects the answer through a Sink and resets the handle; a stream moves
 * only while its reader waits. TransferError puts the context's own error ahead of libcurl's code.
 */
#include "service/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "service/util/formatx/formatx.h"
#include "service/util/stringx/stringx.h"

namespace service::http {

using context::Context;
using errors::Code;
using errors::Error;
using errors::Result;
using errors::Status;
using util::formatx::Sprintf;
using util::stringx::EqualFold;

namespace {

using std::chrono::milliseconds;

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const noexcept { curl_mime_free(m); }
};
// libcurl wants easy handles detached before their multi handle is cleaned up, so State::Close
// removes its handle before this runs.
struct MultiDeleter {
  void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Handle = Pool::Handle;

Handle NewHandle() {
  static std::once_flag once;
  // Concurrent first callers wait here until the global setup is done, so no handle is created
  // halfway through it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // The handle is null when libcurl cannot create one; the callers test for that.
  return Handle(curl_easy_init());
}

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> InvalidHeader(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    // The explicit empty test is needed because all_of is true for an empty name.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); }))
      return Sprintf("net/http: invalid header field name %q", name);
    // Going through unsigned char keeps UTF-8 bytes such as 0xC3 above the control range; as a
    // signed char they would be negative and refused. CR and LF are refused, since they would end
    // the header line early and let a value start another header.
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return Sprintf("net/http: invalid header field value for %q", name);
  }
  return std::nullopt;
}

// Where the answer of a transfer goes, and the context that may abort it.
struct Sink {
  Response* resp;
  const Context* ctx;
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Sink*>(user)->resp->Body.append(data, size * n);
  // Any other count than the one offered makes libcurl fail the transfer with a write error.
  return size * n;
}

// Called once per header line, with text that is not null-terminated. "Content-Type:  text/html
// \r\n" is stored as the name "Content-Type" and the value "text/html". Repeated names are kept as
// separate entries in order of arrival.
size_t WriteHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    sink->resp->Header.clear();  // a new response (after an interim 1xx)
    return size * n;
  }
  // Only the first colon splits, so a value may hold colons itself. A line without one, such as
  // the blank line that ends the headers, is skipped but still reported as consumed.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  sink->resp->Header.emplace_back(std::string(name), std::string(value));
  return size * n;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero answer aborts the transfer: the caller gave up.
  return static_cast<Sink*>(user)->ctx->Done() ? 1 : 0;
}

// Feeds a file part to libcurl: the bytes already taken, then the stream.
struct PartSource {
  std::string_view head;
  std::istream* reader = nullptr;
};

// A short count does not end the part, only 0 does. With 10 bytes in `head` and room for 16384,
// the first call gives 10 and the next one goes on to the stream.
size_t ReadPart(char* buf, size_t size, size_t n, void* user) {
  auto* src = static_cast<PartSource*>(user);
  size_t want = size * n;
  if (!src->head.empty()) {
    size_t k = std::min(want, src->head.size());
    std::memcpy(buf, src->head.data(), k);
    src->head.remove_prefix(k);
    return k;
  }
  if (src->reader == nullptr || want == 0) return 0;
  src->reader->read(buf, static_cast<std::streamsize>(want));
  auto got = static_cast<size_t>(src->reader->gcount());
  // Reaching the end of the stream also gives 0 bytes but leaves bad() false, so only a real read
  // failure aborts the upload instead of ending it as if complete.
  if (got == 0 && src->reader->bad()) return CURL_READFUNC_ABORT;
  return got;
}

// Everything a configured handle points to; its address is fixed. It
// outlives the transfer on the handle.
struct Transfer {
  Slist list;
  Slist connect_to;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  PartSource part;
  bool ctx_bound = false;  // the context's time left, not the request's limit, set the timeout
  int64_t limit_ms = 0;
  // Starts empty so that TransferError can tell whether libcurl wrote a detailed text.
  char errbuf[CURL_ERROR_SIZE] = {0};
};

Error Failure(const Request& req, std::string_view reason, Code code = Code::kUnknown) {
  return Error(req.error_prefix + std::string(reason), code);
}

// What may be refused before a handle is taken: an ended context, a bad header.
Status Check(const Context& ctx, const Request& req) {
  if (auto err = ctx.Err()) return errors::Fail(err->Wrap(req.error_prefix));
  if (auto bad = InvalidHeader(req.headers)) return errors::Fail(*bad);
  return {};
}

// Sets up every option of a fresh (or reset) handle for the request, the
// answer going to `sink`.
Status Configure(const Context& ctx, const Request& req, CURL* c, Transfer& t, Sink* sink) {
  // The total limit: the exchange's own, shortened to the context's time left.
  std::optional<milliseconds> limit;
  // Rounded up because libcurl takes a timeout of 0 as no timeout: 200 microseconds become 1 ms. A
  // limit of zero or less counts as none.
  if (req.limit && *req.limit > std::chrono::nanoseconds::zero()) limit = std::chrono::ceil<milliseconds>(*req.limit);
  if (auto left = ctx.TimeLeft()) {
    auto l = std::chrono::ceil<milliseconds>(*left);
    // With a limit of 5000 ms and 1200.3 ms left in the context, the timeout becomes 1201 ms and
    // ctx_bound is set, so a timeout is reported as the context's deadline. On a tie the request's
    // own limit counts.
    if (!limit || l < *limit) {
      limit = l;
      t.ctx_bound = true;
    }
  }
  // Only the context can bring the limit down to zero here, as the request's own is at least 1 ms
  // after rounding up.
  if (limit && *limit <= milliseconds::zero())
    return errors::Fail(Failure(req, "context deadline exceeded", Code::kDeadlineExceeded));

  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t.list.get(), line.c_str());
    // curl_slist_append returns the head of the list, usually the pointer already owned. It must
    // be released before reset, which would otherwise free the list it is about to keep. On
    // failure the old list stays owned and is freed with the Transfer.
    if (next) {
      (void)t.list.release();
      t.list.reset(next);
    }
    return next != nullptr;
  };
  bool ok = true;
  for (const auto& [name, value] : req.headers) {
    // A multipart body brings its own Content-Type with the boundary.
    if (req.file && EqualFold(name, "Content-Type")) continue;
    // "Name:" with nothing after it tells libcurl to drop a header; "Name;" is its form for
    // sending one with an empty value. After a failed append the short circuit skips the remaining
    // headers.
    ok = ok && add(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip for large bodies.
  ok = ok && add("Expect:");
  if (!ok) return errors::Fail(Failure(req, "out of memory building the headers"));

  // The empty host and port before the two colons match every request, so with "backend:8080" the
  // connection goes there while the URL still decides the Host header and the TLS name.
  if (req.connection.connect_to)
    t.connect_to.reset(curl_slist_append(nullptr, ("::" + *req.connection.connect_to).c_str()));

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would not work in a process with many
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.list.get());
  // A 3xx answer goes back to the caller as it is, Location header included.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (t.connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, t.connect_to.get());
  if (limit) {
    t.limit_ms = std::max<int64_t>(1, limit->count());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(t.limit_ms));
  }
  if (req.auth) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, req.auth->user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.auth->password.c_str());
  }
  if (req.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, req.user_agent->c_str());

  const ConnectionOptions& conn = req.connection;
  if (conn.tcp_keepalive) curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  // Here and for the two limits below, zero or less leaves libcurl's default in place rather than
  // being passed on.
  if (conn.connect_limit && conn.connect_limit->count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(conn.connect_limit->count()));
  if (conn.max_connections && *conn.max_connections > 0)
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, *conn.max_connections);
  if (conn.forbid_reuse) curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  if (conn.max_idle_age && conn.max_idle_age->count() > 0)
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(conn.max_idle_age->count()));

  const std::string method(MethodName(req.method));  // libcurl copies option strings
  switch (req.method) {
    case Method::kGet: curl_easy_setopt(c, CURLOPT_HTTPGET, 1L); break;
    case Method::kPost: curl_easy_setopt(c, CURLOPT_POST, 1L); break;
    default: curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str()); break;
  }
  if (req.file) {
    t.mime.reset(curl_mime_init(c));
    curl_mimepart* part = t.mime ? curl_mime_addpart(t.mime.get()) : nullptr;
    if (part == nullptr) return errors::Fail(Failure(req, "out of memory building the form"));
    t.part = PartSource{req.file->head, req.file->reader};
    curl_mime_name(part, req.file->field.c_str());
    curl_mime_filename(part, req.file->filename.c_str());
    curl_mime_type(part, req.file->content_type.c_str());
    // The size of -1 means unknown, so over HTTP/1.1 the form is sent chunked. No seek callback is
    // given: the source is read once, front to back, and cannot be rewound for a resend.
    curl_mime_data_cb(part, -1, &ReadPart, nullptr, nullptr, &t.part);
    curl_easy_setopt(c, CURLOPT_MIMEPOST, t.mime.get());
    // Setting the form turns the request into a POST, so another verb has to be put back over it.
    if (req.method != Method::kPost) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (req.body) {
    if (req.method != Method::kPost) {
      // POST makes libcurl send a body at all; the custom request then replaces only the verb on
      // the request line. This also covers a GET with a body.
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    // libcurl keeps this pointer without copying the bytes, so the request's body must stay alive
    // and unchanged until the transfer ends. The explicit size lets it hold null bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
  } else if (req.method == Method::kPost) {
    // Without fields set, libcurl would take the body of a POST from its read callback, by default
    // standard input. This sends an empty body with a length of 0.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }

  // libcurl calls the progress function only when progress is switched on; without this, Progress
  // would not run and a cancelled context would go unnoticed during a transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, sink);
  return {};
}

// Failures of the library's own making or of a bad request, not of the way
// to the server.
bool IsLocal(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    // Besides Progress, a file part whose stream broke ends here, through the abort code of
    // ReadPart, and so is not counted as a transport failure.
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR: return true;
    default: return false;
  }
}

// The error of a failed transfer; `phase` says where a reached limit caught it.
Error TransferError(const Context& ctx, const Request& req, const Transfer& t, CURLcode rc, std::string_view phase) {
  // Asked first because a cancelled context reaches libcurl as a mere callback abort, and the
  // caller needs the context's own error and code.
  if (auto err = ctx.Err()) return err->Wrap(req.error_prefix);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (t.ctx_bound) return Failure(req, "context deadline exceeded", Code::kDeadlineExceeded);
    if (req.wording == Wording::kPhase)
      return Failure(req, "context deadline exceeded (Client.Timeout exceeded while " + std::string(phase) + ")",
                     Code::kDeadlineExceeded);
    // For a limit of 1500 ms the text ends in "request timed out after 1500ms".
    return Failure(req, Sprintf("request timed out after %dms", t.limit_ms), Code::kDeadlineExceeded);
  }
  const Code code = IsLocal(rc) ? Code::kUnknown : Code::kTransport;
  if (req.wording == Wording::kPhase) {
    std::string reason = curl_easy_strerror(rc);
    if (t.errbuf[0] != '\0') reason += std::string(": ") + t.errbuf;
    return Failure(req, reason, code);
  }
  return Failure(req, t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc)), code);
}

// One whole exchange on `c`, which is left reset (its connections kept).
Result<Response> Perform(const Context& ctx, const Request& req, CURL* c) {
  Transfer t;
  Response resp;
  Sink sink{&resp, &ctx};
  Status configured = Configure(ctx, req, c, t, &sink);
  CURLcode rc = CURLE_OK;
  if (configured) {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &WriteHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
    rc = curl_easy_perform(c);
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    resp.StatusCode = static_cast<int>(status);
  }
  std::optional<Error> err;
  if (configured && rc != CURLE_OK) err = TransferError(ctx, req, t, rc, "awaiting headers");
  // Options that point into this call's locals must not outlive it.
  curl_easy_reset(c);
  if (!configured) return errors::Fail(configured.error());
  if (err) return errors::Fail(std::move(*err));
  // Every HTTP status counts as success here, 404 and 500 too; an error means that no complete
  // answer arrived.
  return resp;
}

// Bytes of a streamed body held before the transfer pauses for the reader.
constexpr size_t kStreamWindow = 64 * 1024;

}  // namespace

void Pool::HandleDeleter::operator()(void* h) const noexcept { curl_easy_cleanup(static_cast<CURL*>(h)); }

std::string_view MethodName(Method m) {
  switch (m) {
    case Method::kGet: return "GET";
    case Method::kPost: return "POST";
    case Method::kPut: return "PUT";
    case Method::kPatch: return "PATCH";
    case Method::kDelete: return "DELETE";
  }
  return "GET";
}

// The match is exact and case-sensitive: "GET" is found, "get" gives nullopt. Going through
// MethodName keeps the spellings in one place, but a new method must also be added to this list.
std::optional<Method> ParseMethod(std::string_view name) {
  for (Method m : {Method::kGet, Method::kPost, Method::kPut, Method::kPatch, Method::kDelete})
    if (MethodName(m) == name) return m;
  return std::nullopt;
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps the table index below in range for bytes above 0x7F. 0xC3 gives "%C3"
  // (12 and 3), a space "%20" and a slash "%2F", so this suits a single path segment or query
  // value, not a whole URL.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Returns the first match, ignoring case. A missing header and an empty one both give an empty
// string; HasHeader tells them apart.
std::string Response::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : Header)
    if (EqualFold(k, name)) return v;
  return std::string();
}

bool Response::HasHeader(std::string_view name) const {
  return std::any_of(Header.begin(), Header.end(), [&](const auto& kv) { return EqualFold(kv.first, name); });
}

Result<Response> Exchange(const Context& ctx, const Request& req) {
  STATUS_RETURN_IF_ERROR(Check(ctx, req));
  // The handle and its connections are closed on return, so calls share no connection;
  // Pool::Exchange keeps them for later calls.
  Handle h = NewHandle();
  if (!h) return errors::Fail(Failure(req, "cannot create an HTTP handle"));
  return Perform(ctx, req, h.get());
}

// ---------------------------------------------------------------- pool

Pool::~Pool() = default;

Result<Response> Pool::Exchange(const Context& ctx, const Request& req) {
  STATUS_RETURN_IF_ERROR(Check(ctx, req));
  Handle h;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // Takes the handle returned last, whose connection is the likeliest to be still open. The
      // lock covers only the list, so exchanges run in parallel, each on a handle of its own.
      h = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!h) h = NewHandle();
  if (!h) return errors::Fail(Failure(req, "cannot create an HTTP handle"));
  auto resp = Perform(ctx, req, h.get());
  {
    std::lock_guard lock(mu_);
    // Returned after a failed exchange too, as Perform has reset it. Once the pool is closed the
    // handle is instead destroyed on return, so a late exchange still works but leaves nothing
    // behind.
    if (!closed_) idle_.push_back(std::move(h));
  }
  return resp;
}

void Pool::Close() {
  std::vector<Handle> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The handles are moved out under the lock and destroyed after it is released, so closing
    // their connections does not hold up other callers.
    idle.swap(idle_);
  }
}

// ---------------------------------------------------------------- streaming

// The exchange behind a Stream, driven by the reader through a multi handle
// of its own: the transfer only moves while Open or Read wait for it.
struct Stream::State {
  State(const Context& c, const Request& r) : ctx(c) {
    req.method = r.method;
    req.url = r.url;
    req.error_prefix = r.error_prefix;
    req.wording = r.wording;
  }
  // Also cleans up when OpenStream fails halfway, whatever had been set up by then.
  ~State() { Close(); }

  Context ctx;
  Request req;  // what error texts need
  Transfer t;
  Handle h;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  bool attached = false;
  Response head;
  Sink sink{&head, &ctx};
  std::string buf;  // body bytes not yet read, from `off`
  size_t off = 0;
  bool headers_done = false;
  bool paused = false;
  bool done = false;
  std::optional<Error> err;  // the transfer's error, once known

  size_t Held() const { return buf.size() - off; }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<State*>(user);
    size_t r = WriteHeader(data, size, n, &s->sink);
    std::string_view line(data, size * n);
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(s->h.get(), CURLINFO_RESPONSE_CODE, &status);
      // After a 100 and then a 200 answer, the blank line of the first leaves this false; the next
      // status line clears the stored headers and the second blank line sets it.
      if (status >= 200) s->headers_done = true;  // not an interim 1xx answer
    }
    return r;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<State*>(user);
    s->headers_done = true;
    // Tested before appending, so the window may be overshot by one block: with 65535 bytes held,
    // a block of 16384 is still taken, giving 81919, and the next one pauses.
    if (s->Held() >= kStreamWindow) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // handed again once resumed
    }
    // Drops what the reader has consumed, so the buffer does not grow with the length of the body.
    if (s->off > 0) {
      s->buf.erase(0, s->off);
      s->off = 0;
    }
    s->buf.append(data, size * n);
    return size * n;
  }

  // Moves the transfer on, waiting up to `wait` for the socket when nothing
  // happened.
  void Pump(std::chrono::milliseconds wait, std::string_view phase) {
    if (paused && Held() == 0) {
      // Cleared before the call because curl_easy_pause may hand over held data at once, and
      // OnBody could pause again before it returns.
      paused = false;
      curl_easy_pause(h.get(), CURLPAUSE_CONT);
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      done = true;
      err = Failure(req, curl_multi_strerror(mc));
      return;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      done = true;
      if (m->data.result != CURLE_OK) err = TransferError(ctx, req, t, m->data.result, phase);
    }
    // Skipped when bytes are waiting or the transfer has ended, so the reader gets them without
    // delay.
    if (!done && running > 0 && Held() == 0)
      curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }

  void Close() {
    // The order matters to libcurl: detach the easy handle, clean up the multi handle, then the
    // easy one. A second Close finds nothing left to do.
    if (attached) curl_multi_remove_handle(multi.get(), h.get());
    attached = false;
    multi.reset();
    h.reset();
    buf.clear();
    off = 0;
    done = true;
  }
};

Stream::Stream(std::unique_ptr<State> s) : s_(std::move(s)) {}
Stream::~Stream() { Close(); }

const Response& Stream::Head() const { return s_->head; }

// Gives -1 when the server announced no length, as with a chunked body, and after Close.
int64_t Stream::ContentLength() const {
  curl_off_t len = -1;
  if (!s_->h || curl_easy_getinfo(s_->h.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK) return -1;
  return static_cast<int64_t>(len);
}

Result<size_t> Stream::Read(char* buf, size_t n) {
  State& s = *s_;
  if (n == 0) return size_t{0};
  // Poll in short rounds so a cancelled context is seen promptly.
  while (s.Held() == 0 && !s.done) s.Pump(std::chrono::milliseconds(100), "reading body");
  // Held bytes go out before any error, so a transfer that breaks midway first yields what arrived
  // and fails on a later Read. For a non-zero `n`, 0 means the end of the body or a closed stream.
  if (s.Held() > 0) {
    size_t k = std::min(n, s.Held());
    std::memcpy(buf, s.buf.data() + s.off, k);
    s.off += k;
    return k;
  }
  if (s.err) return errors::Fail(*s.err);
  return size_t{0};
}

void Stream::Close() {
  if (s_) s_->Close();
}

Result<std::unique_ptr<Stream>> OpenStream(const Context& ctx, const Request& req) {
  STATUS_RETURN_IF_ERROR(Check(ctx, req));
  auto s = std::make_unique<Stream::State>(ctx, req);
  s->h = NewHandle();
  if (!s->h) return errors::Fail(Failure(req, "cannot create an HTTP handle"));
  CURL* c = s->h.get();
  STATUS_RETURN_IF_ERROR(Configure(ctx, req, c, s->t, &s->sink));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Stream::State::OnBody);
  // libcurl keeps this raw address. Moving the unique_ptr into the Stream later leaves the State
  // where it is, so the address stays valid.
  curl_easy_setopt(c, CURLOPT_WRITEDATA, s.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Stream::State::OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, s.get());

  s->multi.reset(curl_multi_init());
  if (!s->multi || curl_multi_add_handle(s->multi.get(), c) != CURLM_OK)
    return errors::Fail(Failure(req, "cannot create an HTTP handle"));
  // Set only once the handle is in the multi handle, so that Close does not try to remove one that
  // was never added.
  s->attached = true;

  while (!s->headers_done && !s->done) s->Pump(std::chrono::milliseconds(100), "awaiting headers");
  // An error already known at this point fails the open, even if the headers had arrived in full.
  if (s->err) return errors::Fail(*s->err);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  s->head.StatusCode = static_cast<int>(status);
  return std::make_unique<Stream>(std::move(s));
}

}  // namespace service::http
