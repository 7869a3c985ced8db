/*
 * Carries cancellation, a deadline and keyed values down a tree of nodes that stay unchanged once
 * built. Each derivation adds a node pointing to its parent and copies the effective deadline and
 * cancel state, so status checks read one node while value lookups walk upwards. Cancellation is
 * pushed down through linked CancelState objects. A deadline has no timer: it is compared with the
 * clock when asked, and its passing sets no cancel flag.
 */
#include "service/context/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace service::context {

// Shared by a cancellable context and everything derived from it.
class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  void Cancel() {
    std::vector<std::weak_ptr<CancelState>> children;
    {
      std::lock_guard lk(mu_);
      // The flag flips under the mutex so that a waiter between its test and its sleep cannot miss
      // the notify, and a concurrent Attach either sees the flag or gets its child into the
      // swapped list. A repeated call ends here.
      if (cancelled_.exchange(true)) return;
      children.swap(children_);
    }
    cv_.notify_all();
    for (auto& w : children)
      if (auto c = w.lock()) c->Cancel();
  }

  void Attach(const std::shared_ptr<CancelState>& child) {
    std::lock_guard lk(mu_);
    if (cancelled_) {
      // Parent already gone: the child starts cancelled.
      child->cancelled_ = true;
      return;
    }
    // Dropping expired entries here keeps a long-lived parent from gathering a link for every
    // child it ever had.
    std::erase_if(children_, [](auto& w) { return w.expired(); });
    children_.push_back(child);
  }

  // Waits until cancelled or `until`; true when cancelled.
  bool WaitUntil(Clock::time_point until) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, until, [&] { return cancelled_.load(); });
  }

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  // Weak, so a parent does not keep unused children alive; an intermediate state still survives
  // while a descendant context does, through the node parent chain.
  std::vector<std::weak_ptr<CancelState>> children_;
};

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::optional<Clock::time_point> deadline;  // effective (min over ancestors)
  std::shared_ptr<CancelState> cancel;        // nearest cancellable ancestor
  std::string key;
  std::any value;
  bool has_value = false;
};

Context Context::Background() { return Context(); }

Context::Context() {
  static const auto root = std::make_shared<const Node>();
  node_ = root;
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->cancel = node_->cancel;
  // The earlier time wins: under a parent due in 2 s, asking for 5 s still gives 2 s.
  n->deadline = node_->deadline ? std::min(*node_->deadline, deadline) : deadline;
  return Context(std::move(n));
}

Context Context::WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto state = std::make_shared<CancelState>();
  // Attaching comes before the state is handed out, so Attach can set the flag directly with no
  // waiter to wake.
  if (node_->cancel) node_->cancel->Attach(state);
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = node_->deadline;
  n->cancel = state;
  return {Context(std::move(n)), [state] { state->Cancel(); }};
}

Context Context::WithValue(std::string key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = node_->deadline;
  n->cancel = node_->cancel;
  n->key = std::move(key);
  n->value = std::move(value);
  n->has_value = true;
  return Context(std::move(n));
}

std::optional<Clock::time_point> Context::Deadline() const { return node_->deadline; }

std::optional<Clock::duration> Context::TimeLeft() const {
  if (!node_->deadline) return std::nullopt;
  auto left = *node_->deadline - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

Clock::duration Context::ClampTimeout(Clock::duration fallback) const {
  auto left = TimeLeft();
  if (!left) return std::max(fallback, Clock::duration::zero());
  // With 2 s left, a fallback of 5 s gives 2 s and one of 1 s stays 1 s; a cancelled context is
  // not shortened.
  return std::max(std::min(fallback, *left), Clock::duration::zero());
}

bool Context::Done() const {
  if (node_->cancel && node_->cancel->Cancelled()) return true;
  return node_->deadline && Clock::now() >= *node_->deadline;
}

std::optional<errors::Error> Context::Err() const {
  // Tested first, so cancellation is the error reported when the deadline has passed too.
  if (node_->cancel && node_->cancel->Cancelled()) return errors::Error("context canceled", errors::Code::kCanceled);
  if (node_->deadline && Clock::now() >= *node_->deadline)
    return errors::Error("context deadline exceeded", errors::Code::kDeadlineExceeded);
  return std::nullopt;
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (node_->deadline && *node_->deadline < until) until = *node_->deadline;
  if (node_->cancel)
    node_->cancel->WaitUntil(until);
  else
    std::this_thread::sleep_until(until);
  // False means the whole of d elapsed with the context still live.
  return Done();
}

const std::any* Context::Value(std::string_view key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get())
    if (n->has_value && n->key == key) return &n->value;
  return nullptr;
}

std::string Context::StringValue(std::string_view key) const {
  const std::any* v = Value(key);
  if (!v) return {};
  // The pointer form of any_cast yields null on a type mismatch instead of throwing, so other
  // stored types end as empty text.
  if (auto s = std::any_cast<std::string>(v)) return *s;
  if (auto s = std::any_cast<const char*>(v)) return *s ? std::string(*s) : std::string();
  return {};
}

}  // namespace service::context
