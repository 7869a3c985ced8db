// Socket waits bounded by the caller's deadline.
//
// libmongoc 1.23 has no time limit per operation: every socket read and
// write of an operation waits up to the connection string's socketTimeoutMS,
// so a stalled server holds the caller for minutes whatever its Context
// says. The client (client.h) therefore gives each pooled driver client its
// own stream initiator: the connections of that driver client are the
// driver's usual streams inside a thin layer that shortens every wait to the
// time left before the deadline of the operation the driver client serves
// right now. When the deadline passes, the wait fails as a socket time-out,
// the driver drops that connection and reports the operation as failed, and
// the next operation opens a new connection.
//
// The layer holds no lock and calls nothing but the wrapped stream: a slot's
// deadline is one atomic value, set when the driver client is lent out and
// cleared when it comes back. The server monitors of the pool keep the
// driver's own streams.
//
// Private to service/init/mongodb: only the client's pool (driver.h) uses it.
#pragma once

#include <mongoc/mongoc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace service::init::mongodb::detail {

// The deadline of the operation one pooled driver client serves.
class DeadlineSlot {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DeadlineSlot(mongoc_client_t* client) : client_(client) {}

  // Installs the slot's initiator on its driver client (before its first use).
  void Install();

  void Set(std::optional<Clock::time_point> deadline) noexcept {
    deadline_ns_.store(deadline ? deadline->time_since_epoch().count() : kNone, std::memory_order_release);
  }
  void Clear() noexcept { deadline_ns_.store(kNone, std::memory_order_release); }

  // `timeout_msec` (the driver's wait: negative means none) shortened to the
  // time left before the deadline; at least 1 ms once it has passed, so the
  // wait fails at once as a time-out.
  int32_t Clamp(int32_t timeout_msec) const noexcept;

  mongoc_client_t* client() const noexcept { return client_; }

 private:
  static constexpr int64_t kNone = INT64_MIN;
  mongoc_client_t* client_;
  std::atomic<int64_t> deadline_ns_{kNone};
};

}  // namespace service::init::mongodb::detail
