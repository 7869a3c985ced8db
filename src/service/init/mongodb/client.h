// The document-store client of the process.
//
// One Client per process, shared by every task: it keeps a pool of driver
// connections (libmongoc clients, one per concurrent operation) bounded by
// Mongo.PoolSize, checks servers every Mongo.HeartbeatInterval seconds and
// closes pooled connections idle for longer than Mongo.MaxConnIdleTime
// seconds. Databases and collections are light handles made per call:
//
//   STATUS_TRY(auto built, NewMongoDB(cfg.Mongo));
//   auto [client, cleanup] = std::move(built);
//   auto node = client->Database(project).Collection("node");
//   STATUS_RETURN_IF_ERROR(FindPipeline(ctx, node, docs, pipeline));   // collection.h
//
// Every operation takes a Context and never outlives it: it fails at once
// when the context is done, waits for a free pooled connection only until
// the deadline, and clamps the socket timeouts of its server calls (and
// the server-side maxTimeMS of reads) to the time left. A failure caused by
// the deadline or a cancellation carries Code::kDeadlineExceeded or
// Code::kCanceled, with the driver's text.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/config/config.h"
#include "service/context/context.h"
#include "service/errors/error.h"

namespace service::init::mongodb {

using context::Context;
using errors::Result;
using errors::Status;

class Client;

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
  // A pooled driver connection lent to one operation on the calling thread.
  // While it lives, socket reads and writes of that connection end by the
  // context's deadline. Returned to the pool when destroyed.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    mongoc_client_t* get() const noexcept { return client_; }

   private:
    friend class Client;
    Lease(Client* owner, mongoc_client_t* c, std::optional<context::Clock::time_point> deadline);
    Client* owner_;
    mongoc_client_t* client_;
    std::optional<context::Clock::time_point> previous_;
  };

  // Parses the connection string and applies the pool settings; contacts no
  // server. Use NewMongoDB.
  static Result<std::shared_ptr<Client>> Open(const config::Mongo& cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  mongodb::Database Database(std::string name) { return {shared_from_this(), std::move(name)}; }

  // Runs "ping" on the admin database (primary read preference).
  Status Ping(const Context& ctx);

  // Closes every pooled connection; connections still lent out close when
  // they come back. Later operations fail with "client is disconnected",
  // and so does a second Disconnect.
  Status Disconnect();

  // A pooled connection for one operation. Fails at once when `ctx` is done
  // or the client is disconnected; waits for a connection to come back while
  // PoolSize are in use, at most until the deadline.
  Result<Lease> Acquire(const Context& ctx);

  // The settings in force (after the connection string and the
  // configuration): pool size, heartbeat and idle limit.
  std::size_t MaxPoolSize() const noexcept { return max_pool_; }
  std::chrono::milliseconds HeartbeatFrequency() const noexcept { return heartbeat_; }
  std::optional<std::chrono::milliseconds> MaxIdleTime() const noexcept { return max_idle_; }
  // Driver connections open right now (lent out or idle in the pool).
  std::size_t OpenConnections() const;

 private:
  struct Idle {
    mongoc_client_t* client;
    context::Clock::time_point since;
  };
  struct UriDeleter {
    void operator()(mongoc_uri_t* u) const noexcept { mongoc_uri_destroy(u); }
  };

  Client() = default;
  void Release(mongoc_client_t* c);
  Result<mongoc_client_t*> NewDriverClient();
  // Takes the pooled connections idle for too long out of the pool.
  void TakeExpired(std::vector<mongoc_client_t*>& out, context::Clock::time_point now);
  static void Destroy(const std::vector<mongoc_client_t*>& clients);

  std::unique_ptr<mongoc_uri_t, UriDeleter> uri_;
  std::size_t max_pool_ = 100;
  std::chrono::milliseconds heartbeat_{0};
  std::optional<std::chrono::milliseconds> max_idle_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;
  std::size_t open_ = 0;
  bool closed_ = false;
};

// Builds the client from the Mongo section and pings the server.
//   - a connection string or setting the driver refuses:
//       "创建Mongo客户端错误: %+v"
//   - the ping fails: "Mongo客户端Ping错误: %+v"
// On failure everything opened is closed again. The clean-up disconnects and
// logs "mongo close error: %s" at error level when that fails.
errors::Constructed<std::shared_ptr<Client>> NewMongoDB(const config::Mongo& cfg);

// The error for a failed driver call: the driver's message; Code and text of
// the context's error when the context is done by now.
errors::Error DriverError(const Context& ctx, const bson_error_t& err);

}  // namespace service::init::mongodb
