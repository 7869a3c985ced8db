// The driver side of the document-store client: the libmongoc pool behind a
// Client, the pooled connection lent to one operation, and the error of a
// failed driver call.
//
// Private to service/init/mongodb: the package's own sources (and its tests)
// include it; other packages see only client.h and collection.h, which show
// no driver type.
//
//   STATUS_TRY(Lease lease, client->Driver().Acquire(ctx));
//   mongoc_client_get_collection(lease.get(), db, name) ...
//   ... on failure: return errors::Fail(DriverError(ctx, err));
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/init/mongodb/client.h"
#include "service/init/mongodb/deadline_stream.h"

namespace service::init::mongodb {

// A pooled driver client lent to one operation; returned when destroyed.
class Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  mongoc_client_t* get() const noexcept { return client_; }

 private:
  friend class DriverPool;
  Lease(DriverPool* owner, mongoc_client_t* c, detail::DeadlineSlot* slot);
  DriverPool* owner_;
  mongoc_client_t* client_;
  detail::DeadlineSlot* slot_;
};

// The libmongoc client pool of one Client, with the count of pooled clients
// lent out and the deadline slot of each (deadline_stream.h).
class DriverPool {
 public:
  // Takes `pool`; `selection_timeout` is serverSelectionTimeoutMS in force.
  // Watches the commands the pool's clients start (CommandsStarted).
  DriverPool(mongoc_client_pool_t* pool, std::chrono::milliseconds selection_timeout);
  ~DriverPool();
  DriverPool(const DriverPool&) = delete;
  DriverPool& operator=(const DriverPool&) = delete;

  // A pooled connection for one operation. Fails at once when `ctx` is done
  // or the pool is closed; waits for a connection to come back while
  // PoolSize are in use, at most until the deadline.
  Result<Lease> Acquire(const Context& ctx);

  // Closes the pool (at once, or when the last lent client comes back).
  // Fails with "client is disconnected" when closed already.
  Status Close();

  // Pooled clients lent out right now.
  std::size_t InUse() const;

  // Commands named `name` ("update", "find", ...) that the pool's clients
  // have started so far; heartbeats are not commands of a client.
  std::uint64_t CommandsStarted(std::string_view name) const;

 private:
  static void OnCommandStarted(const mongoc_apm_command_started_t* event);
  friend class Lease;
  void Release(mongoc_client_t* c, detail::DeadlineSlot* slot);
  // Waits, at most until the deadline, while the driver knows no usable server.
  Status WaitForServer(const Context& ctx, mongoc_client_t* c) const;

  mongoc_client_pool_t* pool_;
  std::chrono::milliseconds selection_timeout_;
  // One deadline slot per pooled driver client, made when it is first lent
  // out; kept until the pool is gone (its connections point at it).
  std::unordered_map<mongoc_client_t*, std::unique_ptr<detail::DeadlineSlot>> slots_;

  mutable std::mutex mu_;  // guards pool_, slots_, in_use_ and closed_
  std::condition_variable cv_;
  std::size_t in_use_ = 0;
  bool closed_ = false;

  mutable std::mutex commands_mu_;  // guards commands_
  std::map<std::string, std::uint64_t, std::less<>> commands_;
};

// The error for a failed driver call: the driver's message; Code and text of
// the context's error when the context is done by now.
errors::Error DriverError(const Context& ctx, const bson_error_t& err);

}  // namespace service::init::mongodb
