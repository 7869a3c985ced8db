/*
 * Lends out connections to one node and takes them back, with open_ counting those idle, lent out
 * or still being dialled. Get reuses an idle connection, dials when there is room, and otherwise
 * waits on cv_ for a place. A connection from Get must come back through Put even when broken, or
 * its place stays taken.
 */
#include "service/init/redisdb/pool.h"

#include <algorithm>

namespace service::init::redisdb {

NodePool::~NodePool() { Close(); }

Result<std::unique_ptr<Conn>> NodePool::DialAndAuth(const Context& ctx) {
  STATUS_TRY(auto c, Conn::Dial(ctx, addr_, opts_.dial_timeout, opts_.tls.get()));
  if (opts_.password.empty()) return c;
  Batch b;
  b.conn = c.get();
  if (opts_.username.empty())
    AppendCommand(b.out, {"AUTH", opts_.password});
  else
    AppendCommand(b.out, {"AUTH", opts_.username, opts_.password});
  b.expect = 1;
  STATUS_RETURN_IF_ERROR(Exchange::Run(ctx, std::span<Batch>(&b, 1), opts_.io_timeout));
  if (b.err) return Fail(*b.err);
  const Reply& r = b.replies.front();
  // The server's text names the failure, never the password.
  if (r.type == Reply::Type::kError)
    return Fail(opts_.username.empty()
                    ? "redis: AUTH at " + addr_.text + ": " + r.str
                    : "redis: AUTH as user \"" + opts_.username + "\" at " + addr_.text + ": " + r.str);
  return c;
}

Result<std::unique_ptr<Conn>> NodePool::Get(const Context& ctx) {
  // Fixed once, so wake-ups and further rounds of the loop don't extend the wait.
  const auto give_up = Clock::now() + ctx.ClampTimeout(opts_.wait_timeout);
  std::unique_lock lk(mu_);
  while (true) {
    if (closed_) return Fail(kClosedText);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (!c->Stale()) return c;
      --open_;
      lk.unlock();
      c.reset();  // the server dropped it while idle
      lk.lock();
      continue;
    }
    if (open_ < opts_.size) {
      // The place is taken before the lock is dropped for the slow dial. With size 10 and open_ at
      // 9, a second caller sees 10 and waits instead of dialling an eleventh.
      ++open_;
      lk.unlock();
      auto c = DialAndAuth(ctx);
      if (!c) {
        lk.lock();
        --open_;
        cv_.notify_one();
      }
      return c;
    }
    // Reached only with the pool full, so an ended context doesn't stop an idle connection from
    // being handed out.
    if (auto e = ctx.Err()) return Fail(*e);
    auto now = Clock::now();
    if (now >= give_up) return Fail("redis: connection pool timeout");
    // Sliced so that a cancelled context is noticed while waiting.
    cv_.wait_until(lk, std::min(give_up, now + std::chrono::milliseconds(50)));
  }
}

void NodePool::Put(std::unique_ptr<Conn> c) {
  if (!c) return;
  std::unique_lock lk(mu_);
  if (c->broken() || closed_) {
    --open_;
    lk.unlock();
    cv_.notify_one();
    c->Close();
    return;
  }
  idle_.push_back(std::move(c));
  lk.unlock();
  cv_.notify_one();
}

std::vector<std::string> NodePool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle.swap(idle_);
    // Connections in use stay counted until Put: with 5 open and 2 idle, 3 remain.
    open_ -= idle.size();
  }
  cv_.notify_all();
  std::vector<std::string> errs;
  for (auto& c : idle)
    if (auto e = c->Close()) errs.push_back(*e);
  return errs;
}

std::size_t NodePool::open() const {
  std::lock_guard lk(mu_);
  return open_;
}

std::size_t NodePool::idle() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

}  // namespace service::init::redisdb
