// Private header of service/init/redisdb: the package's own, not for other
// packages, which use client.h (NewRedisDB and the Client interface).
//
// The connections to one Redis node: at most `size` open at a time, idle ones
// kept for reuse. New connections are dialled on demand (in TLS when the
// options carry a TLS context) and authenticated when a password is set
// (as the ACL user `username` when one is set). Broken or stale connections are closed, never
// handed out again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/init/redisdb/conn.h"

namespace service::init::redisdb {

struct PoolOptions {
  std::string username;
  std::string password;
  std::shared_ptr<const TlsContext> tls;  // nullptr: plain TCP
  std::size_t size = 10;
  Clock::duration dial_timeout = std::chrono::seconds(10);
  Clock::duration io_timeout = std::chrono::seconds(10);
  // Longest wait for a free connection when all `size` are in use.
  Clock::duration wait_timeout = std::chrono::seconds(11);
};

class NodePool {
 public:
  NodePool(Addr addr, PoolOptions opts) : addr_(std::move(addr)), opts_(std::move(opts)) {}
  ~NodePool();

  const Addr& addr() const { return addr_; }
  const PoolOptions& options() const { return opts_; }

  // An idle connection or a new one; waits (bounded by the context and
  // wait_timeout) while the pool is full.
  Result<std::unique_ptr<Conn>> Get(const Context& ctx);
  // Gives a connection back; closes it when broken or when the pool is closed.
  void Put(std::unique_ptr<Conn> c);
  // Closes the idle connections and refuses new ones; connections in use are
  // closed when they come back. Returns the close failures, if any.
  std::vector<std::string> Close();

  std::size_t open() const;
  std::size_t idle() const;

 private:
  Result<std::unique_ptr<Conn>> DialAndAuth(const Context& ctx);
  Addr addr_;
  PoolOptions opts_;
  mutable std::mutex mu_;  // guards idle_, open_ and closed_
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::size_t open_ = 0;
  bool closed_ = false;
};

// The text of the error every call gets after the clean-up ran.
inline constexpr const char* kClosedText = "redis: client is closed";

}  // namespace service::init::redisdb
