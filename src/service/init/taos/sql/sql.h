// A pooled SQL connection layer with a registry of drivers by name.
//
// Open looks the driver up by name and hands it the data source name; it
// checks the name's form but contacts nobody. Connections are opened when a
// statement needs one and kept for reuse; SetMaxOpenConns bounds how many are
// open at once (a statement waits for a free one within its context). A
// query's answer holds its connection until the answer is closed.
//
//   STATUS_TRY(auto db, sql::Open("taosSql", dsn));
//   db->SetMaxOpenConns(10);
//   STATUS_RETURN_IF_ERROR(db->Exec(ctx, "CREATE DATABASE IF NOT EXISTS `d`"));
//   STATUS_TRY(auto rows, db->Query(ctx, "SELECT ..."));
//   while (rows.Next()) { STATUS_TRY(auto cells, rows.Values()); ... }
//   (void)rows.Close();
//
// Errors are values; nothing here logs. Every member is safe to call from
// several threads at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "service/context/context.h"
#include "service/errors/error.h"

namespace service::init::taos::sql {

// One cell as the driver delivers it.
using Value = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string>;

namespace driver {

// A whole answer of one query.
struct Answer {
  std::vector<std::string> Columns;
  std::vector<std::string> Types;  // database type names, one per column
  std::vector<std::vector<Value>> Rows;
};

// One connection; used by one statement at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  // Runs a statement; the result is the number of rows it affected.
  virtual errors::Result<int64_t> Exec(const context::Context& ctx, const std::string& query) = 0;
  virtual errors::Result<Answer> Query(const context::Context& ctx, const std::string& query) = 0;
  virtual errors::Status Close() = 0;
};

// Opens connections for one data source name.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual errors::Result<std::unique_ptr<Conn>> Connect(const context::Context& ctx) = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Checks the data source name and returns what opens its connections;
  // contacts nobody.
  virtual errors::Result<std::shared_ptr<Connector>> OpenConnector(const std::string& dsn) = 0;
};

}  // namespace driver

// Makes `d` known under `name`; a later registration under the same name
// replaces it.
void Register(const std::string& name, std::shared_ptr<driver::Driver> d);
// The names registered, sorted.
std::vector<std::string> Drivers();

class DB;

// The answer of a query. Holds its connection until Close (or destruction).
class Rows {
 public:
  Rows() = default;
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  errors::Result<std::vector<std::string>> Columns() const;
  errors::Result<std::vector<std::string>> ColumnTypeNames() const;
  // Moves to the next row; false after the last one or once closed.
  bool Next();
  // The cells of the current row.
  errors::Result<std::vector<Value>> Values() const;
  // Gives the connection back; later calls fail. Closing twice is harmless.
  errors::Status Close();

 private:
  friend class DB;
  struct Lease;
  Rows(driver::Answer a, std::shared_ptr<Lease> lease);
  driver::Answer answer_;
  std::size_t next_ = 0;  // index of the row after the current one
  bool closed_ = true;
  std::shared_ptr<Lease> lease_;
};

struct Stats {
  int MaxOpenConnections = 0;  // 0: no limit
  int OpenConnections = 0;     // in use and idle
  int InUse = 0;
  int Idle = 0;
  int64_t WaitCount = 0;  // statements that waited for a connection
};

class DB : public std::enable_shared_from_this<DB> {
 public:
  explicit DB(std::shared_ptr<driver::Connector> c);
  ~DB();

  // At most `n` connections open at once; `n` <= 0 means no limit.
  void SetMaxOpenConns(int n);
  errors::Result<int64_t> Exec(const context::Context& ctx, const std::string& query);
  errors::Result<Rows> Query(const context::Context& ctx, const std::string& query);
  // Closes the idle connections and refuses new statements; connections in
  // use close when given back.
  errors::Status Close();
  Stats GetStats() const;

 private:
  friend class Rows;
  errors::Result<std::unique_ptr<driver::Conn>> Acquire(const context::Context& ctx);
  void Release(std::unique_ptr<driver::Conn> c);
  int MaxIdle() const;

  const std::shared_ptr<driver::Connector> connector_;
  mutable std::mutex mu_;  // guards the pool's counts, limits, idle connections and closed_
  std::condition_variable cv_;
  int max_open_ = 0;
  int open_ = 0;
  int in_use_ = 0;
  int64_t wait_count_ = 0;
  bool closed_ = false;
  std::vector<std::unique_ptr<driver::Conn>> idle_;
};

// Opens a pool over the driver registered as `driver_name`. Fails when no
// such driver is registered or the driver refuses the data source name.
errors::Result<std::shared_ptr<DB>> Open(const std::string& driver_name, const std::string& dsn);

}  // namespace service::init::taos::sql
