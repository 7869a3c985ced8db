#include "service/init/mongodb/client.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "service/errors/wrap.h"
#include "service/init/mongodb/bson_codec.h"
#include "service/init/mongodb/driver.h"
#include "service/logger/logger.h"
#include "service/util/formatx/formatx.h"

namespace service::init::mongodb {

namespace {

using Clock = context::Clock;
using std::chrono::milliseconds;

// How often a wait for a pooled connection looks at the context again
// (cancellation cannot wake the wait).
constexpr milliseconds kPoolPoll{20};
constexpr milliseconds kDeadlineSlack{20};

struct UriDeleter {
  void operator()(mongoc_uri_t* u) const noexcept { mongoc_uri_destroy(u); }
};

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

}  // namespace

errors::Error DriverError(const Context& ctx, const bson_error_t& err) {
  std::string text = err.message;
  if (auto done = ctx.Err()) return errors::Error(std::move(text), done->code());
  // The stream is cut at the deadline by the driver's own clock, which may
  // run a few milliseconds ahead of ours: a failure that close to the
  // deadline is the deadline's.
  if (auto d = ctx.Deadline(); d && context::Clock::now() + kDeadlineSlack >= *d)
    return errors::Error(std::move(text), errors::Code::kDeadlineExceeded);
  return errors::Error(std::move(text));
}

// --- Lease ------------------------------------------------------------------

Lease::Lease(DriverPool* owner, mongoc_client_t* c, detail::DeadlineSlot* slot)
    : owner_(owner), client_(c), slot_(slot) {}

Lease::Lease(Lease&& other) noexcept : owner_(other.owner_), client_(other.client_), slot_(other.slot_) {
  other.client_ = nullptr;
}

Lease::~Lease() {
  if (client_ != nullptr) owner_->Release(client_, slot_);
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
  // The network time limits: the connection string's, else the section's,
  // else ours (the driver's own 300 s socket limit is far longer than any
  // caller waits).
  auto set_default_ms = [&](const char* option, uint64_t seconds, std::chrono::seconds fallback) -> Status {
    if (mongoc_uri_has_option(uri.get(), option)) return {};
    return set_ms(option, seconds > 0 ? seconds : static_cast<uint64_t>(fallback.count()));
  };
  STATUS_RETURN_IF_ERROR(set_default_ms(MONGOC_URI_SOCKETTIMEOUTMS, cfg.SocketTimeout, kDefaultSocketTimeout));
  STATUS_RETURN_IF_ERROR(
      set_default_ms(MONGOC_URI_SERVERSELECTIONTIMEOUTMS, cfg.ServerSelectionTimeout, kDefaultServerSelectionTimeout));

  std::shared_ptr<Client> c(new Client());
  int32_t pool = mongoc_uri_get_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE, 100);
  c->max_pool_ = pool > 0 ? static_cast<std::size_t>(pool) : 100;
  c->heartbeat_ = milliseconds(mongoc_uri_get_option_as_int32(uri.get(), MONGOC_URI_HEARTBEATFREQUENCYMS, 0));
  int32_t idle = mongoc_uri_get_option_as_int32(uri.get(), MONGOC_URI_MAXIDLETIMEMS, 0);
  if (idle > 0) c->max_idle_ = milliseconds(idle);
  c->bulk_batch_ = cfg.BulkBatchSize > 0 ? cfg.BulkBatchSize : kDefaultBulkBatchSize;
  c->max_ids_per_update_ = cfg.MaxIDsPerUpdate > 0 ? cfg.MaxIDsPerUpdate : kDefaultMaxIDsPerUpdate;
  c->socket_timeout_ = milliseconds(mongoc_uri_get_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, 0));
  c->selection_timeout_ =
      milliseconds(mongoc_uri_get_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 0));

  mongoc_client_pool_t* driver = mongoc_client_pool_new_with_error(uri.get(), &err);
  if (driver == nullptr) return errors::Fail(err.message);
  mongoc_client_pool_set_error_api(driver, MONGOC_ERROR_API_VERSION_2);
  c->pool_ = std::make_unique<DriverPool>(driver, c->selection_timeout_);
  return c;
}

Client::Client() = default;
Client::~Client() = default;

DriverPool& Client::Driver() const noexcept { return *pool_; }

std::size_t Client::InUse() const { return pool_->InUse(); }

std::uint64_t Client::CommandsStarted(std::string_view name) const { return pool_->CommandsStarted(name); }

Status Client::Disconnect() { return pool_->Close(); }

Status Client::Ping(const Context& ctx) {
  STATUS_TRY(auto lease, pool_->Acquire(ctx));
  BSONPtr cmd(BCON_NEW("ping", BCON_INT32(1)));
  bson_t reply;
  bson_error_t err{};
  bool ok = mongoc_client_command_simple(lease.get(), "admin", cmd.get(), nullptr, &reply, &err);
  bson_destroy(&reply);
  if (!ok) return errors::Fail(DriverError(ctx, err));
  return {};
}

Status Client::DropDatabase(const Context& ctx, const std::string& name) {
  STATUS_TRY(auto lease, pool_->Acquire(ctx));
  mongoc_database_t* db = mongoc_client_get_database(lease.get(), name.c_str());
  bson_error_t err{};
  bool ok = mongoc_database_drop_with_opts(db, nullptr, &err);
  mongoc_database_destroy(db);
  if (!ok) return errors::Fail(DriverError(ctx, err));
  return {};
}

// --- DriverPool ---------------------------------------------------------------

DriverPool::DriverPool(mongoc_client_pool_t* pool, std::chrono::milliseconds selection_timeout)
    : pool_(pool), selection_timeout_(selection_timeout) {
  // Before any client leaves the pool: the driver takes callbacks only then.
  mongoc_apm_callbacks_t* cbs = mongoc_apm_callbacks_new();
  mongoc_apm_set_command_started_cb(cbs, &DriverPool::OnCommandStarted);
  mongoc_client_pool_set_apm_callbacks(pool_, cbs, this);
  mongoc_apm_callbacks_destroy(cbs);
}

void DriverPool::OnCommandStarted(const mongoc_apm_command_started_t* event) {
  auto* self = static_cast<DriverPool*>(mongoc_apm_command_started_get_context(event));
  const char* name = mongoc_apm_command_started_get_command_name(event);
  if (self == nullptr || name == nullptr) return;
  std::lock_guard lock(self->commands_mu_);
  auto it = self->commands_.find(std::string_view(name));
  if (it == self->commands_.end()) it = self->commands_.emplace(name, 0).first;
  ++it->second;
}

std::uint64_t DriverPool::CommandsStarted(std::string_view name) const {
  std::lock_guard lock(commands_mu_);
  auto it = commands_.find(name);
  return it == commands_.end() ? 0 : it->second;
}

DriverPool::~DriverPool() {
  if (pool_ != nullptr) mongoc_client_pool_destroy(pool_);
}

std::size_t DriverPool::InUse() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

Result<Lease> DriverPool::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return errors::Fail("client is disconnected");
    if (auto done = ctx.Err()) return errors::Fail(*done);
    // Never blocks: the driver's own pop would wait without a deadline.
    if (mongoc_client_t* c = mongoc_client_pool_try_pop(pool_)) {
      ++in_use_;
      auto& slot = slots_[c];
      if (!slot) slot = std::make_unique<detail::DeadlineSlot>(c);
      // Every time: the pool may have replaced a client at the same address.
      slot->Install();
      slot->Set(ctx.Deadline());
      Lease lease(this, c, slot.get());
      lock.unlock();
      STATUS_RETURN_IF_ERROR(WaitForServer(ctx, c));
      return lease;
    }
    cv_.wait_for(lock, ctx.ClampTimeout(kPoolPoll));
  }
}

namespace {

// True when the driver knows at least one server it can talk to (its server
// monitor has heard from it); never waits.
bool KnowsAServer(mongoc_client_t* c) {
  size_t n = 0;
  mongoc_server_description_t** sds = mongoc_client_get_server_descriptions(c, &n);
  bool known = false;
  for (size_t i = 0; i < n && !known; ++i) {
    known = std::string_view(mongoc_server_description_type(sds[i])) != "Unknown";
  }
  mongoc_server_descriptions_destroy_all(sds, n);
  return known;
}

}  // namespace

Status DriverPool::WaitForServer(const Context& ctx, mongoc_client_t* c) const {
  // The driver's own wait for a usable server takes no deadline: with one,
  // wait here while no server is known, and leave the rest to the driver.
  // Past serverSelectionTimeoutMS the driver answers for itself (its own
  // "No suitable servers found"), so a store that is down costs a call the
  // selection time-out, not the caller's whole time limit.
  if (!ctx.Deadline()) return {};
  const auto give_up = std::chrono::steady_clock::now() + selection_timeout_;
  while (!KnowsAServer(c)) {
    if (auto done = ctx.Err()) {
      return errors::Fail(done->Wrap("no suitable servers found: "));
    }
    if (std::chrono::steady_clock::now() >= give_up) return {};
    std::this_thread::sleep_for(ctx.ClampTimeout(kPoolPoll));
  }
  return {};
}

void DriverPool::Release(mongoc_client_t* c, detail::DeadlineSlot* slot) {
  mongoc_client_pool_t* destroy = nullptr;
  slot->Clear();
  {
    std::lock_guard lock(mu_);
    mongoc_client_pool_push(pool_, c);
    --in_use_;
    if (closed_ && in_use_ == 0) destroy = std::exchange(pool_, nullptr);
  }
  cv_.notify_one();
  if (destroy != nullptr) mongoc_client_pool_destroy(destroy);
}

Status DriverPool::Close() {
  mongoc_client_pool_t* destroy = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_) return errors::Fail("client is disconnected");
    closed_ = true;
    // Connections still lent out close when the last one comes back.
    if (in_use_ == 0) destroy = std::exchange(pool_, nullptr);
  }
  cv_.notify_all();
  if (destroy != nullptr) mongoc_client_pool_destroy(destroy);
  return {};
}

errors::Constructed<std::shared_ptr<Client>> NewMongoDB(const config::Mongo& cfg) {
  STATUS_TRY(std::shared_ptr<Client> client, errors::Wrappedf(Client::Open(cfg), "创建Mongo客户端错误: %+v"));
  errors::CleanupFunc cleanup = [client] {
    if (auto st = client->Disconnect(); !st) logger::Errorf("mongo close error: %s", st.error().Text());
  };
  if (auto st = client->Ping(Context::Background()); !st) {
    // Nothing may stay open after a failed start.
    (void)client->Disconnect();
    return errors::Fail(errors::Wrapf(st.error(), "Mongo客户端Ping错误: %+v", st.error()));
  }
  return std::pair{std::move(client), std::move(cleanup)};
}

}  // namespace service::init::mongodb
