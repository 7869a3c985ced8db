// Context: what a call that talks to a server carries along.
//
//   - a deadline (none by default); clients turn TimeLeft() into their own
//     socket and request timeouts and fail fast once it has passed;
//   - cancellation, propagated from a parent to every context derived from it;
//   - values under text keys: log fields ("tag", "trace_id", "user_id",
//     "stack") and transport settings ("exchange", "queue").
//
// Contexts are immutable, cheap to copy (one shared pointer) and safe to use
// from any thread. Deriving never changes the parent.
//
//   auto ctx = Context::Background().WithTimeout(60s).WithValue("tag", std::string("bll"));
//   if (auto err = ctx.Err()) return Fail(*err);
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "service/errors/error.h"

namespace service::context {

using Clock = std::chrono::steady_clock;

class CancelState;

class Context {
 public:
  // The root context: no deadline, never cancelled, no values.
  static Context Background();
  Context();  // same as Background()

  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;
  // A child context and the function that cancels it (and its descendants).
  std::pair<Context, std::function<void()>> WithCancel() const;
  Context WithValue(std::string key, std::any value) const;

  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (zero once passed); nullopt without deadline.
  std::optional<Clock::duration> TimeLeft() const;
  // The smaller of `fallback` and the time left (never negative).
  Clock::duration ClampTimeout(Clock::duration fallback) const;

  bool Done() const;
  // "context canceled" (kCanceled) or "context deadline exceeded"
  // (kDeadlineExceeded) once Done(); nullopt before.
  std::optional<errors::Error> Err() const;
  // Waits until Done() or until `d` passes; true when Done().
  bool WaitFor(Clock::duration d) const;

  // The value stored under `key` by the nearest WithValue, or nullptr.
  const std::any* Value(std::string_view key) const;
  // The text under `key`, or empty text when missing or not a text.
  std::string StringValue(std::string_view key) const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace service::context
