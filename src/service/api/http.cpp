#include "service/api/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "service/util/formatx/formatx.h"
#include "service/util/stringx/stringx.h"

namespace service::api {

namespace {

using std::chrono::milliseconds;

struct CurlDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

std::mutex g_override_mu;
std::optional<std::string> g_connect_override;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Go-style method word of a client error: "Get", "Post", ...
std::string_view MethodWord(Method m) {
  switch (m) {
    case Method::kGet: return "Get";
    case Method::kPost: return "Post";
    case Method::kPut: return "Put";
    case Method::kPatch: return "Patch";
    case Method::kDelete: return "Delete";
  }
  return "Get";
}

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> InvalidHeader(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); }))
      return util::formatx::Sprintf("net/http: invalid header field name %q", name);
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f)
        return util::formatx::Sprintf("net/http: invalid header field value for %q", name);
  }
  return std::nullopt;
}

struct Sink {
  Response* resp;
  const Context* ctx;
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  sink->resp->Body.append(data, size * n);
  return size * n;
}

size_t WriteHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    sink->resp->Header.clear();  // a new response (after an interim 1xx)
    return size * n;
  }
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
  auto* sink = static_cast<Sink*>(user);
  return sink->ctx->Done() ? 1 : 0;
}

using util::stringx::EqualFold;

}  // namespace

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

void SetConnectOverrideForTesting(std::optional<std::string> host_port) {
  std::lock_guard lock(g_override_mu);
  g_connect_override = std::move(host_port);
}

std::string Response::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : Header)
    if (EqualFold(k, name)) return v;
  return std::string();
}

bool Response::HasHeader(std::string_view name) const {
  return std::any_of(Header.begin(), Header.end(), [&](const auto& kv) { return EqualFold(kv.first, name); });
}

namespace {

struct MimeDeleter {
  void operator()(curl_mime* m) const noexcept { curl_mime_free(m); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};

// Feeds a file part to libcurl: the bytes already taken, then the stream.
struct PartSource {
  std::string_view head;
  std::istream* reader = nullptr;
};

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
  if (got == 0 && src->reader->bad()) return CURL_READFUNC_ABORT;
  return got;
}

// One configured handle and everything it points to; its address is fixed
// (the handle keeps pointers into it).
struct Transfer {
  std::unique_ptr<CURL, CurlDeleter> h;
  std::unique_ptr<curl_slist, SlistDeleter> list;
  std::unique_ptr<curl_slist, SlistDeleter> connect_to;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  PartSource part;
  bool ctx_bound = false;  // the context's time left, not the request's limit, set the timeout
  char errbuf[CURL_ERROR_SIZE] = {0};
};

errors::Error Failure(const Request& req, std::string_view reason, errors::Code code = errors::Code::kUnknown) {
  return errors::Error(util::formatx::Sprintf("%s \"%s\": %s", MethodWord(req.method), req.url, std::string(reason)),
                       code);
}

// Checks the request and sets up every option of the handle except the
// answer's callbacks.
Status Configure(const Context& ctx, const Request& req, Transfer& t) {
  if (auto err = ctx.Err()) return errors::Fail(Failure(req, err->Text(), err->code()));
  if (req.headers) {
    if (auto bad = InvalidHeader(*req.headers)) return errors::Fail(*bad);
  }

  // The total limit: the exchange's own, shortened to the context's time left.
  std::optional<milliseconds> limit;
  if (req.limit && *req.limit > std::chrono::nanoseconds::zero()) limit = std::chrono::ceil<milliseconds>(*req.limit);
  if (auto left = ctx.TimeLeft()) {
    auto l = std::chrono::ceil<milliseconds>(*left);
    if (!limit || l < *limit) {
      limit = l;
      t.ctx_bound = true;
    }
  }
  if (limit && *limit <= milliseconds::zero())
    return errors::Fail(Failure(req, "context deadline exceeded", errors::Code::kDeadlineExceeded));

  GlobalInit();
  t.h.reset(curl_easy_init());
  if (!t.h) return errors::Fail(Failure(req, "cannot create an HTTP handle"));
  CURL* c = t.h.get();

  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t.list.get(), line.c_str());
    if (next) {
      (void)t.list.release();
      t.list.reset(next);
    }
    return next != nullptr;
  };
  bool ok = true;
  if (req.headers) {
    for (const auto& [name, value] : *req.headers) {
      // A multipart body brings its own Content-Type with the boundary.
      if (req.file && EqualFold(name, "Content-Type")) continue;
      ok = ok && add(value.empty() ? name + ";" : name + ": " + value);
    }
  }
  // No "Expect: 100-continue" round trip for large bodies.
  ok = ok && add("Expect:");
  if (!ok) return errors::Fail(Failure(req, "out of memory building the headers"));

  {
    std::lock_guard lock(g_override_mu);
    if (g_connect_override) t.connect_to.reset(curl_slist_append(nullptr, ("::" + *g_connect_override).c_str()));
  }

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.list.get());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (t.connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, t.connect_to.get());
  if (limit) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limit->count())));

  switch (req.method) {
    case Method::kGet: curl_easy_setopt(c, CURLOPT_HTTPGET, 1L); break;
    case Method::kPost: curl_easy_setopt(c, CURLOPT_POST, 1L); break;
    default: curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(MethodName(req.method)).c_str()); break;
  }
  if (req.file) {
    t.mime.reset(curl_mime_init(c));
    curl_mimepart* part = t.mime ? curl_mime_addpart(t.mime.get()) : nullptr;
    if (part == nullptr) return errors::Fail(Failure(req, "out of memory building the form"));
    t.part = PartSource{req.file->head, req.file->reader};
    curl_mime_name(part, req.file->field.c_str());
    curl_mime_filename(part, req.file->filename.c_str());
    curl_mime_type(part, req.file->content_type.c_str());
    curl_mime_data_cb(part, -1, &ReadPart, nullptr, nullptr, &t.part);
    curl_easy_setopt(c, CURLOPT_MIMEPOST, t.mime.get());
    if (req.method != Method::kPost)
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(MethodName(req.method)).c_str());
  } else if (req.body) {
    if (req.method != Method::kPost) curl_easy_setopt(c, CURLOPT_POST, 1L);
    if (req.method != Method::kPost)
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(MethodName(req.method)).c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
  } else if (req.method == Method::kPost) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }
  return {};
}

// The error of a failed transfer; `phase` says where a reached limit caught it.
errors::Error TransferError(const Context& ctx, const Request& req, const Transfer& t, CURLcode rc,
                            std::string_view phase) {
  if (rc == CURLE_ABORTED_BY_CALLBACK || (rc == CURLE_OPERATION_TIMEDOUT && ctx.Done())) {
    if (auto err = ctx.Err()) return Failure(req, err->Text(), err->code());
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (t.ctx_bound) return Failure(req, "context deadline exceeded", errors::Code::kDeadlineExceeded);
    return Failure(req, "context deadline exceeded (Client.Timeout exceeded while " + std::string(phase) + ")",
                   errors::Code::kDeadlineExceeded);
  }
  std::string reason = curl_easy_strerror(rc);
  if (t.errbuf[0] != '\0') reason += std::string(": ") + t.errbuf;
  return Failure(req, reason);
}

void WatchContext(CURL* c, Sink* sink) {
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, sink);
}

// Bytes of a streamed body held before the transfer pauses for the reader.
constexpr size_t kStreamWindow = 64 * 1024;

}  // namespace

Result<Response> Exchange(const Context& ctx, const Request& req) {
  auto t = std::make_unique<Transfer>();
  STATUS_RETURN_IF_ERROR(Configure(ctx, req, *t));
  CURL* c = t->h.get();

  Response resp;
  Sink sink{&resp, &ctx};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &WriteHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  WatchContext(c, &sink);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return errors::Fail(TransferError(ctx, req, *t, rc, "awaiting headers"));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.StatusCode = static_cast<int>(status);
  return resp;
}

// ---------------------------------------------------------------- streaming

// The exchange behind a Stream, driven by the reader through a multi handle
// of its own: the transfer only moves while Open or Read wait for it.
struct Stream::State {
  explicit State(const Context& c, const Request& r) : ctx(c), req{r.method, r.url} {}

  Context ctx;
  Request req;  // method and URL, for error texts
  Transfer t;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  bool attached = false;
  Response head;
  Sink sink{&head, &ctx};
  std::string buf;  // body bytes not yet read, from `off`
  size_t off = 0;
  bool headers_done = false;
  bool paused = false;
  bool done = false;
  CURLcode rc = CURLE_OK;
  std::optional<errors::Error> err;  // the transfer's error, once known

  size_t Held() const { return buf.size() - off; }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<State*>(user);
    size_t r = WriteHeader(data, size, n, &s->sink);
    std::string_view line(data, size * n);
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(s->t.h.get(), CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) s->headers_done = true;  // not an interim 1xx answer
    }
    return r;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<State*>(user);
    s->headers_done = true;
    if (s->Held() >= kStreamWindow) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // handed again once resumed
    }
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
      paused = false;
      curl_easy_pause(t.h.get(), CURLPAUSE_CONT);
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
      rc = m->data.result;
      if (rc != CURLE_OK) err = TransferError(ctx, req, t, rc, phase);
    }
    if (!done && running > 0 && Held() == 0)
      curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }

  void Close() {
    if (attached) curl_multi_remove_handle(multi.get(), t.h.get());
    attached = false;
    multi.reset();
    t.h.reset();
    buf.clear();
    off = 0;
    done = true;
  }
};

Stream::Stream(std::unique_ptr<State> s) : s_(std::move(s)) {}
Stream::~Stream() { Close(); }

const Response& Stream::Head() const { return s_->head; }

int64_t Stream::ContentLength() const {
  curl_off_t len = -1;
  if (!s_->t.h || curl_easy_getinfo(s_->t.h.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK) return -1;
  return static_cast<int64_t>(len);
}

Result<size_t> Stream::Read(char* buf, size_t n) {
  State& s = *s_;
  if (n == 0) return size_t{0};
  // Poll in short rounds so a cancelled context is seen promptly.
  while (s.Held() == 0 && !s.done) s.Pump(std::chrono::milliseconds(100), "reading body");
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
  auto s = std::make_unique<Stream::State>(ctx, req);
  STATUS_RETURN_IF_ERROR(Configure(ctx, req, s->t));
  CURL* c = s->t.h.get();
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Stream::State::OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, s.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Stream::State::OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, s.get());
  WatchContext(c, &s->sink);

  s->multi.reset(curl_multi_init());
  if (!s->multi || curl_multi_add_handle(s->multi.get(), c) != CURLM_OK)
    return errors::Fail(Failure(req, "cannot create an HTTP handle"));
  s->attached = true;

  while (!s->headers_done && !s->done) s->Pump(std::chrono::milliseconds(100), "awaiting headers");
  if (s->err) return errors::Fail(*s->err);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  s->head.StatusCode = static_cast<int>(status);
  return std::make_unique<Stream>(std::move(s));
}

bool IsJSONContentType(std::string_view ct) {
  const std::string lower = util::stringx::ToLower(ct);
  std::string_view media = lower;
  if (auto semi = media.find(';'); semi != std::string_view::npos) media = media.substr(0, semi);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  std::string_view sub;
  if (media.starts_with("application/"))
    sub = media.substr(12);
  else if (media.starts_with("text/"))
    sub = media.substr(5);
  else
    return false;
  return sub.find("json") != std::string_view::npos;
}

std::string TrimSpace(std::string_view s) {
  // Length of a white-space character at the front (0 when none).
  auto lead = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    unsigned char c = t[0];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    static constexpr std::string_view kWide[] = {"\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\xa8",
                                                 "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (auto w : kWide)
      if (t.starts_with(w)) return w.size();
    if (t.size() >= 3 && t.substr(0, 2) == "\xe2\x80" && static_cast<unsigned char>(t[2]) >= 0x80 &&
        static_cast<unsigned char>(t[2]) <= 0x8a)
      return 3;  // U+2000..U+200A
    return 0;
  };
  auto trail = [&](std::string_view t) -> size_t {
    for (size_t n = 1; n <= 3 && n <= t.size(); ++n) {
      std::string_view tail = t.substr(t.size() - n);
      if (lead(tail) == n) return n;
    }
    return 0;
  };
  while (size_t n = lead(s)) s.remove_prefix(n);
  while (size_t n = trail(s)) s.remove_suffix(n);
  return std::string(s);
}

}  // namespace service::api
