/*
 * Runs statements over pooled connections opened by registered drivers. Open turns a driver name
 * into a connector wrapped in a DB; Exec borrows a connection for one call, while Query ties it to
 * the returned Rows through a lease whose destructor gives it back. One mutex per DB guards the
 * counters, the idle list and the closed flag, and it is not held while connecting or running a
 * statement. A separate mutex guards the driver registry.
 */
#include "service/init/taos/sql/sql.h"

#include <algorithm>
#include <map>

#include "service/util/formatx/formatx.h"

namespace service::init::taos::sql {

using errors::Fail;
using util::formatx::Sprintf;

namespace {

std::mutex& RegistryMu() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, std::shared_ptr<driver::Driver>>& Registry() {
  // Allocated once and never freed, so the map stays usable while other static objects are
  // destroyed at exit.
  static auto* drivers = new std::map<std::string, std::shared_ptr<driver::Driver>>();
  return *drivers;
}

constexpr const char* kClosed = "sql: database is closed";
constexpr const char* kRowsClosed = "sql: rows are closed";

}  // namespace

void Register(const std::string& name, std::shared_ptr<driver::Driver> d) {
  std::lock_guard lock(RegistryMu());
  Registry()[name] = std::move(d);
}

std::vector<std::string> Drivers() {
  std::lock_guard lock(RegistryMu());
  std::vector<std::string> names;
  for (const auto& [name, d] : Registry()) names.push_back(name);
  return names;
}

errors::Result<std::shared_ptr<DB>> Open(const std::string& driver_name, const std::string& dsn) {
  std::shared_ptr<driver::Driver> d;
  {
    std::lock_guard lock(RegistryMu());
    auto it = Registry().find(driver_name);
    // The copied pointer keeps the driver alive if another registration replaces it once the lock
    // is gone.
    if (it != Registry().end()) d = it->second;
  }
  if (!d) return Fail(Sprintf("sql: unknown driver %q", driver_name));
  STATUS_TRY(auto connector, d->OpenConnector(dsn));
  return std::make_shared<DB>(std::move(connector));
}

// ---- Rows ----

// A connection taken from the pool; given back when the last holder lets go.
struct Rows::Lease {
  // This reference keeps the DB alive until the connection has been given back.
  std::shared_ptr<DB> db;
  std::unique_ptr<driver::Conn> conn;
  ~Lease() {
    if (db && conn) db->Release(std::move(conn));
  }
};

Rows::Rows(driver::Answer a, std::shared_ptr<Lease> lease)
    : answer_(std::move(a)), closed_(false), lease_(std::move(lease)) {}

// Closes the current answer first, so its connection goes back to its pool before the new lease
// takes over.
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    (void)Close();
    answer_ = std::move(o.answer_);
    next_ = o.next_;
    closed_ = o.closed_;
    lease_ = std::move(o.lease_);
    o.closed_ = true;
  }
  return *this;
}

Rows::~Rows() { (void)Close(); }

errors::Result<std::vector<std::string>> Rows::Columns() const {
  if (closed_) return Fail(kRowsClosed);
  return answer_.Columns;
}

errors::Result<std::vector<std::string>> Rows::ColumnTypeNames() const {
  if (closed_) return Fail(kRowsClosed);
  return answer_.Types;
}

bool Rows::Next() {
  if (closed_ || next_ >= answer_.Rows.size()) return false;
  ++next_;
  return true;
}

errors::Result<std::vector<Value>> Rows::Values() const {
  if (closed_) return Fail(kRowsClosed);
  if (next_ == 0) return Fail("sql: Values called without calling Next");
  // next_ is one past the current row: after the first Next it is 1 and row 0 is returned.
  return answer_.Rows[next_ - 1];
}

errors::Status Rows::Close() {
  closed_ = true;
  // Dropping the lease returns the connection; on a second call it is already null, so nothing is
  // given back twice.
  lease_.reset();
  answer_ = {};
  return {};
}

// ---- DB ----

DB::DB(std::shared_ptr<driver::Connector> c) : connector_(std::move(c)) {}

DB::~DB() {
  for (auto& c : idle_) (void)c->Close();
}

void DB::SetMaxOpenConns(int n) {
  std::lock_guard lock(mu_);
  max_open_ = std::max(n, 0);
  // Lowering the limit from 10 to 3 with 5 idle closes 2 here; connections in use beyond the limit
  // are closed by Release.
  while (static_cast<int>(idle_.size()) > MaxIdle()) {
    (void)idle_.back()->Close();
    idle_.pop_back();
    --open_;
  }
  cv_.notify_all();
}

int DB::MaxIdle() const {
  // Idle connections kept for reuse: as many as may be open, two without a limit.
  return max_open_ > 0 ? max_open_ : 2;
}

errors::Result<std::unique_ptr<driver::Conn>> DB::Acquire(const context::Context& ctx) {
  std::unique_lock lock(mu_);
  bool waited = false;
  for (;;) {
    if (closed_) return Fail(kClosed);
    if (auto err = ctx.Err()) return Fail(*err);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      ++in_use_;
      return c;
    }
    if (max_open_ <= 0 || open_ < max_open_) break;
    if (!waited) {
      waited = true;
      ++wait_count_;
    }
    // Wake up now and then to notice a cancelled or expired context.
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  // Both counts go up before the lock is released, which reserves the place while connecting; a
  // failure undoes them and wakes one waiter.
  ++open_;
  ++in_use_;
  lock.unlock();
  auto c = connector_->Connect(ctx);
  if (!c) {
    lock.lock();
    --open_;
    --in_use_;
    cv_.notify_one();
    return Fail(c.error());
  }
  return std::move(*c);
}

void DB::Release(std::unique_ptr<driver::Conn> c) {
  std::unique_ptr<driver::Conn> drop;
  {
    std::lock_guard lock(mu_);
    --in_use_;
    // Not kept when the DB is closed, enough are idle already, or the limit has dropped below the
    // open count. With no limit set, a third idle connection is closed.
    if (closed_ || static_cast<int>(idle_.size()) >= MaxIdle() || (max_open_ > 0 && open_ > max_open_)) {
      --open_;
      drop = std::move(c);
    } else {
      idle_.push_back(std::move(c));
    }
  }
  cv_.notify_one();
  if (drop) (void)drop->Close();
}

errors::Result<int64_t> DB::Exec(const context::Context& ctx, const std::string& query) {
  STATUS_TRY(auto c, Acquire(ctx));
  auto r = c->Exec(ctx, query);
  Release(std::move(c));
  return r;
}

errors::Result<Rows> DB::Query(const context::Context& ctx, const std::string& query) {
  STATUS_TRY(auto c, Acquire(ctx));
  auto lease = std::make_shared<Rows::Lease>();
  lease->db = shared_from_this();
  lease->conn = std::move(c);
  // If the query fails, the lease goes out of scope and gives the connection back.
  STATUS_TRY(auto answer, lease->conn->Query(ctx, query));
  return Rows(std::move(answer), std::move(lease));
}

errors::Status DB::Close() {
  std::vector<std::unique_ptr<driver::Conn>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kClosed);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
  errors::Status first;
  // Closes every idle connection even after a failure, and reports the first failure.
  for (auto& c : idle)
    if (auto st = c->Close(); !st && first) first = st;
  return first;
}

Stats DB::GetStats() const {
  std::lock_guard lock(mu_);
  return {.MaxOpenConnections = max_open_,
          .OpenConnections = open_,
          .InUse = in_use_,
          .Idle = static_cast<int>(idle_.size()),
          .WaitCount = wait_count_};
}

}  // namespace service::init::taos::sql
