// The document-store client of the process.
//
// One Client per process, shared by every task: a libmongoc client pool
// bounded by Mongo.PoolSize, whose background monitor checks the servers
// every Mongo.HeartbeatInterval seconds; Mongo.MaxConnIdleTime is passed to
// the driver as maxIdleTimeMS. Databases and collections are light handles
// made per call:
//
//   STATUS_TRY(auto built, NewMongoDB(cfg.Mongo));
//   auto [client, cleanup] = std::move(built);
//   auto node = client->Database(project).Collection("node");
//   STATUS_TRY(auto docs, FindPipeline<Document>(ctx, node, pipeline));   // collection.h
//
// Every operation takes a Context: it fails at once when the context is
// done, waits for a free pooled connection only until the deadline, sends
// reads with maxTimeMS set to the time left, so the server gives up with the
// caller, and waits on its connection (connect, every socket read and write)
// only until the deadline (deadline_stream.h): a stalled server ends the
// operation at the caller's deadline, and the next operation opens a new
// connection. Without a deadline a socket wait ends after socketTimeoutMS,
// and the wait for a usable server after serverSelectionTimeoutMS: the
// connection string's values, else Mongo.SocketTimeout and
// Mongo.ServerSelectionTimeout (defaults 60 s and 10 s); with a deadline, an
// operation that finds no known server waits for one only until the
// deadline. A failure seen after the context is done
// carries Code::kDeadlineExceeded or Code::kCanceled, with the driver's text.
//
// No driver type shows here: the pool and the pooled connections are the
// package's own (driver.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/config/config.h"
#include "service/context/context.h"
#include "service/errors/error.h"

namespace service::init::mongodb {

using context::Context;
using errors::Result;
using errors::Status;

class Client;
class DriverPool;  // driver.h

// A collection of one database (a light handle; copying it is cheap).
struct Collection {
  std::shared_ptr<Client> client;
  std::string Database;
  std::string Name;
};

// A database of the client (a light handle).
struct Database {
  std::shared_ptr<Client> client;
  std::string Name;

  mongodb::Collection Collection(std::string name) const { return {client, Name, std::move(name)}; }
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Defaults of the Mongo section's keys left 0.
  static constexpr std::size_t kDefaultBulkBatchSize = 40;
  static constexpr std::size_t kDefaultMaxIDsPerUpdate = 2500;
  static constexpr std::chrono::seconds kDefaultSocketTimeout{60};
  static constexpr std::chrono::seconds kDefaultServerSelectionTimeout{10};

  // Parses the connection string and applies the pool settings; contacts no
  // server. Use NewMongoDB.
  static Result<std::shared_ptr<Client>> Open(const config::Mongo& cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  mongodb::Database Database(std::string name) { return {shared_from_this(), std::move(name)}; }

  // Runs "ping" on the admin database (primary read preference).
  Status Ping(const Context& ctx);

  // Drops the database `name` with everything in it; dropping a database
  // that does not exist succeeds.
  Status DropDatabase(const Context& ctx, const std::string& name);

  // Closes the pool (at once, or when the last lent client comes back).
  // Later operations fail with "client is disconnected", and so does a
  // second Disconnect.
  Status Disconnect();

  // The settings in force (after the connection string and the
  // configuration): pool size, heartbeat (0: driver default) and idle limit
  // (handed to the driver as maxIdleTimeMS; libmongoc 1.23 does not act on
  // it, so pooled connections stay open until the pool closes).
  std::size_t MaxPoolSize() const noexcept { return max_pool_; }
  std::chrono::milliseconds HeartbeatFrequency() const noexcept { return heartbeat_; }
  std::optional<std::chrono::milliseconds> MaxIdleTime() const noexcept { return max_idle_; }
  // Most operations in one bulk-write command (Mongo.BulkBatchSize).
  std::size_t BulkBatchSize() const noexcept { return bulk_batch_; }
  // Most ids in the "$in" list of one update-many command sent by
  // UpdateManyByIDs (Mongo.MaxIDsPerUpdate).
  std::size_t MaxIDsPerUpdate() const noexcept { return max_ids_per_update_; }
  // socketTimeoutMS and serverSelectionTimeoutMS in force.
  std::chrono::milliseconds SocketTimeout() const noexcept { return socket_timeout_; }
  std::chrono::milliseconds ServerSelectionTimeout() const noexcept { return selection_timeout_; }
  // Pooled clients lent out right now.
  std::size_t InUse() const;
  // Commands named `name` ("update", "find", ...) sent so far through this
  // client, as the driver reports them when it starts each on the wire.
  std::uint64_t CommandsStarted(std::string_view name) const;

  // The driver's pool behind the client: for the operations of this package
  // (driver.h), which lend its connections out one operation at a time.
  DriverPool& Driver() const noexcept;

 private:
  Client();

  std::unique_ptr<DriverPool> pool_;
  std::size_t max_pool_ = 100;
  std::chrono::milliseconds heartbeat_{0};
  std::optional<std::chrono::milliseconds> max_idle_;
  std::size_t bulk_batch_ = kDefaultBulkBatchSize;
  std::size_t max_ids_per_update_ = kDefaultMaxIDsPerUpdate;
  std::chrono::milliseconds socket_timeout_{kDefaultSocketTimeout};
  std::chrono::milliseconds selection_timeout_{kDefaultServerSelectionTimeout};
};

// Builds the client from the Mongo section and pings the server.
//   - a connection string or setting the driver refuses:
//       "创建Mongo客户端错误: %+v"
//   - the ping fails: "Mongo客户端Ping错误: %+v"
// On failure everything opened is closed again. The clean-up disconnects and
// logs "mongo close error: %s" at error level when that fails.
errors::Constructed<std::shared_ptr<Client>> NewMongoDB(const config::Mongo& cfg);

}  // namespace service::init::mongodb
