#include "service/init/mongodb/client.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <thread>

#include "service/init/mongodb/bson_codec.h"
#include "service/logger/logger.h"
#include "service/util/formatx/formatx.h"

// The driver's own initiator (plain TCP or Unix socket, TLS when the
// connection string asks for it). The library exports it without declaring
// it in its public headers; it has the initiator type's signature and
// expects the driver client as `user_data`.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host, void* user_data,
                                                                   bson_error_t* error);

namespace service::init::mongodb {

namespace {

using Clock = context::Clock;
using std::chrono::milliseconds;

// How long closing a connection may take (the driver says goodbye to the
// server); a server that stopped answering must not hold up a shutdown.
constexpr milliseconds kCloseTimeout{3000};
// How often a wait for a pooled connection looks at the context again
// (cancellation cannot wake the wait).
constexpr milliseconds kPoolPoll{20};

// The deadline of the operation running on this thread, if any. Streams made
// by DeadlineInitiator clamp every socket wait to it.
thread_local std::optional<Clock::time_point> t_deadline;

int32_t ClampTimeout(int32_t timeout_msec) {
  if (!t_deadline) return timeout_msec;
  auto left = std::chrono::ceil<milliseconds>(*t_deadline - Clock::now()).count();
  // A passed deadline still gets one millisecond: the call then fails as a
  // timeout the way the driver expects, instead of blocking.
  left = std::clamp<int64_t>(left, 1, INT32_MAX);
  if (timeout_msec < 0 || timeout_msec > left) return static_cast<int32_t>(left);
  return timeout_msec;
}

// A stream that forwards to the driver's own stream and bounds its socket
// waits by t_deadline. It sits on top, so the driver's buffering and TLS
// below it are untouched.
struct DeadlineStream {
  mongoc_stream_t vtable;  // first member: the driver sees a mongoc_stream_t
  mongoc_stream_t* base;
};
constexpr int kDeadlineStreamType = 0x6d64;  // differs from the driver's own stream types

DeadlineStream* Self(mongoc_stream_t* s) { return reinterpret_cast<DeadlineStream*>(s); }

void StreamDestroy(mongoc_stream_t* s) {
  mongoc_stream_destroy(Self(s)->base);
  delete Self(s);
}
void StreamFailed(mongoc_stream_t* s) {
  mongoc_stream_failed(Self(s)->base);
  delete Self(s);
}
int StreamClose(mongoc_stream_t* s) { return mongoc_stream_close(Self(s)->base); }
int StreamFlush(mongoc_stream_t* s) { return mongoc_stream_flush(Self(s)->base); }
ssize_t StreamWritev(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t n, int32_t timeout) {
  return mongoc_stream_writev(Self(s)->base, iov, n, ClampTimeout(timeout));
}
ssize_t StreamReadv(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t n, size_t min_bytes, int32_t timeout) {
  return mongoc_stream_readv(Self(s)->base, iov, n, min_bytes, ClampTimeout(timeout));
}
int StreamSetsockopt(mongoc_stream_t* s, int level, int name, void* value, mongoc_socklen_t len) {
  return mongoc_stream_setsockopt(Self(s)->base, level, name, value, len);
}
mongoc_stream_t* StreamBase(mongoc_stream_t* s) { return Self(s)->base; }
bool StreamCheckClosed(mongoc_stream_t* s) { return mongoc_stream_check_closed(Self(s)->base); }
bool StreamTimedOut(mongoc_stream_t* s) { return mongoc_stream_timed_out(Self(s)->base); }
bool StreamShouldRetry(mongoc_stream_t* s) { return mongoc_stream_should_retry(Self(s)->base); }
ssize_t StreamPoll(mongoc_stream_poll_t* streams, size_t n, int32_t timeout) {
  // The driver polls streams of one type together: all of them are ours.
  std::vector<mongoc_stream_poll_t> base(n);
  for (size_t i = 0; i < n; ++i) {
    base[i].stream = Self(streams[i].stream)->base;
    base[i].events = streams[i].events;
    base[i].revents = 0;
  }
  ssize_t r = mongoc_stream_poll(base.data(), n, ClampTimeout(timeout));
  for (size_t i = 0; i < n; ++i) streams[i].revents = base[i].revents;
  return r;
}

mongoc_stream_t* DeadlineInitiator(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
                                   bson_error_t* error) {
  if (t_deadline && Clock::now() >= *t_deadline) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "context deadline exceeded");
    return nullptr;
  }
  mongoc_stream_t* base = mongoc_client_default_stream_initiator(uri, host, user_data, error);
  if (base == nullptr) return nullptr;
  auto* s = new DeadlineStream{};
  s->vtable.type = kDeadlineStreamType;
  s->vtable.destroy = StreamDestroy;
  s->vtable.close = StreamClose;
  s->vtable.flush = StreamFlush;
  s->vtable.writev = StreamWritev;
  s->vtable.readv = StreamReadv;
  s->vtable.setsockopt = StreamSetsockopt;
  s->vtable.get_base_stream = StreamBase;
  s->vtable.check_closed = StreamCheckClosed;
  s->vtable.poll = StreamPoll;
  s->vtable.failed = StreamFailed;
  s->vtable.timed_out = StreamTimedOut;
  s->vtable.should_retry = StreamShouldRetry;
  s->base = base;
  return &s->vtable;
}

// The driver's own log lines go to the service log at debug level: the
// errors they describe reach callers as returned errors.
void DriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level <= MONGOC_LOG_LEVEL_INFO && logger::IsLevelEnabled(logger::Level::kDebug)) {
    logger::Debugf("mongoc %s: %s", domain ? domain : "", message ? message : "");
  }
}

void InitDriverOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(DriverLog, nullptr);
  });
}

// Sets the thread's deadline for the life of a scope.
class ScopedDeadline {
 public:
  explicit ScopedDeadline(std::optional<Clock::time_point> d) : previous_(t_deadline) { t_deadline = d; }
  ~ScopedDeadline() { t_deadline = previous_; }

 private:
  std::optional<Clock::time_point> previous_;
};

}  // namespace

errors::Error DriverError(const Context& ctx, const bson_error_t& err) {
  std::string text = err.message;
  if (auto done = ctx.Err()) return errors::Error(std::move(text), done->code());
  return errors::Error(std::move(text));
}

// --- Lease ------------------------------------------------------------------

Client::Lease::Lease(Client* owner, mongoc_client_t* c, std::optional<Clock::time_point> deadline)
    : owner_(owner), client_(c), previous_(t_deadline) {
  t_deadline = deadline;
}

Client::Lease::Lease(Lease&& other) noexcept
    : owner_(other.owner_), client_(other.client_), previous_(other.previous_) {
  other.client_ = nullptr;
}

Client::Lease::~Lease() {
  if (client_ == nullptr) return;
  t_deadline = previous_;
  owner_->Release(client_);
}

// --- Client -----------------------------------------------------------------

Result<std::shared_ptr<Client>> Client::Open(const config::Mongo& cfg) {
  InitDriverOnce();
  bson_error_t err{};
  std::unique_ptr<mongoc_uri_t, UriDeleter> uri(mongoc_uri_new_with_error(cfg.Addr.c_str(), &err));
  if (!uri) return errors::Fail(err.message);

  // The configuration's settings win over those of the connection string;
  // zero keeps the connection string's value or the driver's default.
  auto set_ms = [&](const char* option, uint64_t seconds) -> Status {
    if (seconds == 0) return {};
    if (!mongoc_uri_set_option_as_int32(uri.get(), option, static_cast<int32_t>(seconds * 1000))) {
      return errors::Fail(util::formatx::Sprintf("invalid value for %s: %d seconds", option, seconds));
    }
    return {};
  };
  if (cfg.PoolSize > 0) {
    int32_t size = static_cast<int32_t>(std::min<uint64_t>(cfg.PoolSize, INT32_MAX));
    if (!mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE, size)) {
      return errors::Fail(util::formatx::Sprintf("invalid value for maxPoolSize: %d", cfg.PoolSize));
    }
  }
  STATUS_RETURN_IF_ERROR(set_ms(MONGOC_URI_HEARTBEATFREQUENCYMS, cfg.HeartbeatInterval));
  STATUS_RETURN_IF_ERROR(set_ms(MONGOC_URI_MAXIDLETIMEMS, cfg.MaxConnIdleTime));

  std::shared_ptr<Client> c(new Client());
  int32_t pool = mongoc_uri_get_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE, 100);
  c->max_pool_ = pool > 0 ? static_cast<std::size_t>(pool) : 100;
  c->heartbeat_ = milliseconds(mongoc_uri_get_option_as_int32(uri.get(), MONGOC_URI_HEARTBEATFREQUENCYMS, 0));
  int32_t idle = mongoc_uri_get_option_as_int32(uri.get(), MONGOC_URI_MAXIDLETIMEMS, 0);
  if (idle > 0) c->max_idle_ = milliseconds(idle);
  c->uri_ = std::move(uri);

  // A driver client refuses some settings only when made (TLS files, ...):
  // make one now so that they are reported here, and keep it pooled.
  STATUS_TRY(mongoc_client_t * first, c->NewDriverClient());
  std::lock_guard lock(c->mu_);
  c->open_ = 1;
  c->idle_.push_back({first, Clock::now()});
  return c;
}

Client::~Client() {
  std::vector<mongoc_client_t*> all;
  {
    std::lock_guard lock(mu_);
    for (auto& i : idle_) all.push_back(i.client);
    idle_.clear();
    closed_ = true;
  }
  Destroy(all);
}

Result<mongoc_client_t*> Client::NewDriverClient() {
  bson_error_t err{};
  mongoc_client_t* c = mongoc_client_new_from_uri_with_error(uri_.get(), &err);
  if (c == nullptr) return errors::Fail(err.message);
  mongoc_client_set_error_api(c, MONGOC_ERROR_API_VERSION_2);
  mongoc_client_set_stream_initiator(c, DeadlineInitiator, c);
  return c;
}

void Client::Destroy(const std::vector<mongoc_client_t*>& clients) {
  if (clients.empty()) return;
  ScopedDeadline bound(Clock::now() + kCloseTimeout);
  for (auto* c : clients) mongoc_client_destroy(c);
}

void Client::TakeExpired(std::vector<mongoc_client_t*>& out, Clock::time_point now) {
  if (!max_idle_) return;
  auto keep = std::partition(idle_.begin(), idle_.end(), [&](const Idle& i) { return now - i.since < *max_idle_; });
  for (auto it = keep; it != idle_.end(); ++it) out.push_back(it->client);
  open_ -= static_cast<std::size_t>(idle_.end() - keep);
  idle_.erase(keep, idle_.end());
}

std::size_t Client::OpenConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

Result<Client::Lease> Client::Acquire(const Context& ctx) {
  if (auto done = ctx.Err()) return errors::Fail(*done);
  std::vector<mongoc_client_t*> expired;
  mongoc_client_t* got = nullptr;
  bool make_new = false;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) break;
      TakeExpired(expired, Clock::now());
      if (!idle_.empty()) {
        // The most recently used connection: the others may then expire.
        got = idle_.back().client;
        idle_.pop_back();
        break;
      }
      if (open_ < max_pool_) {
        ++open_;
        make_new = true;
        break;
      }
      cv_.wait_for(lock, ctx.ClampTimeout(kPoolPoll));
      if (ctx.Done()) break;
    }
  }
  Destroy(expired);
  if (got == nullptr && !make_new) {
    if (auto done = ctx.Err()) return errors::Fail(*done);
    return errors::Fail("client is disconnected");
  }
  if (make_new) {
    auto made = NewDriverClient();
    if (!made) {
      std::lock_guard lock(mu_);
      --open_;
      cv_.notify_one();
      return errors::Fail(made.error());
    }
    got = *made;
  }
  return Lease(this, got, ctx.Deadline());
}

void Client::Release(mongoc_client_t* c) {
  std::vector<mongoc_client_t*> drop;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      --open_;
      drop.push_back(c);
    } else {
      idle_.push_back({c, Clock::now()});
      TakeExpired(drop, Clock::now());
    }
  }
  cv_.notify_one();
  Destroy(drop);
}

Status Client::Disconnect() {
  std::vector<mongoc_client_t*> all;
  {
    std::lock_guard lock(mu_);
    if (closed_) return errors::Fail("client is disconnected");
    closed_ = true;
    for (auto& i : idle_) all.push_back(i.client);
    open_ -= idle_.size();
    idle_.clear();
  }
  cv_.notify_all();
  Destroy(all);
  return {};
}

Status Client::Ping(const Context& ctx) {
  STATUS_TRY(auto lease, Acquire(ctx));
  BSONPtr cmd(BCON_NEW("ping", BCON_INT32(1)));
  bson_t reply;
  bson_error_t err{};
  bool ok = mongoc_client_command_simple(lease.get(), "admin", cmd.get(), nullptr, &reply, &err);
  bson_destroy(&reply);
  if (!ok) return errors::Fail(DriverError(ctx, err));
  return {};
}

errors::Constructed<std::shared_ptr<Client>> NewMongoDB(const config::Mongo& cfg) {
  auto opened = Client::Open(cfg);
  if (!opened) return errors::Fail(util::formatx::Sprintf("创建Mongo客户端错误: %+v", opened.error()));
  std::shared_ptr<Client> client = std::move(*opened);
  errors::CleanupFunc cleanup = [client] {
    if (auto st = client->Disconnect(); !st) logger::Errorf("mongo close error: %s", st.error().Text());
  };
  if (auto st = client->Ping(Context::Background()); !st) {
    // Nothing may stay open after a failed start.
    (void)client->Disconnect();
    return errors::Fail(util::formatx::Sprintf("Mongo客户端Ping错误: %+v", st.error()));
  }
  return std::pair{std::move(client), std::move(cleanup)};
}

}  // namespace service::init::mongodb
