// Private header of service/init/redisdb: the package's own, not for other
// packages, which use client.h (NewRedisDB and the Client interface).
//
// The command engine behind both client types.
//
// Run() takes a list of commands and returns one result per command, in the
// caller's order. Commands are grouped by node, written together and read
// back in one round trip per node (all nodes side by side).
//
// Single-server mode sends everything to the one node and passes MOVED/ASK
// through as ordinary errors. Cluster mode keeps a slot map loaded with
// CLUSTER SLOTS from any reachable node (the known masters, then the seeds),
// routes each command by the slot of its key, follows MOVED (remember the new
// owner, reload the map, retry) and ASK (ASKING, then the command on the named
// node) at most `max_redirects` times per command, reloads the map on the
// next call after a node failed to answer, and splits DEL, EXISTS,
// UNLINK and TOUCH over keys of different slots into one command per slot,
// adding up the counts, so callers never see CROSSSLOT.
//
// Per-command results: the reply, NilError() for a nil reply, or the
// server's error text. A transport failure (dial, lost connection, i/o
// timeout; Code::kTransport) or the end of the context fails the whole Run.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "service/init/redisdb/pool.h"
#include "service/init/redisdb/slot.h"
#include "service/util/syncx/timed_mutex.h"

namespace service::init::redisdb {

using Args = std::vector<std::string>;

// A MOVED or ASK reply: the slot and the node that serves it now (MOVED)
// or for this one command (ASK).
struct Redirection {
  bool ask = false;
  int slot = -1;
  std::string addr;
};

struct EngineOptions {
  bool cluster = false;
  std::vector<Addr> seeds;  // single mode: exactly one
  PoolOptions pool;
  int max_redirects = 5;
};

class Engine {
 public:
  explicit Engine(EngineOptions opts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // tx: wrap the commands in MULTI/EXEC (per slot in cluster mode).
  Result<std::vector<Result<Reply>>> Run(const Context& ctx, std::span<const Args> cmds, bool tx);
  // PING; in cluster mode loads the slot map first.
  Status Ping(const Context& ctx);
  // Closes every connection; later calls fail with "redis: client is closed".
  // Returns the close failures.
  std::vector<std::string> Close();

  bool cluster() const { return opts_.cluster; }
  // Connections currently open over all nodes (for tests and diagnostics).
  std::size_t OpenConnections() const;
  // Node addresses known so far (seeds and discovered masters).
  std::vector<std::string> Nodes() const;
  // Reloads the cluster slot map.
  Status RefreshSlots(const Context& ctx);

 private:
  struct Unit;
  struct Plan;
  struct Wave;
  // The steps of Run: plan the wire commands, route the open units to their
  // nodes (the unmapped ones are returned), send one batch per node, take the
  // replies (following redirections; true when a slot moved), and merge the
  // results back into one per logical command.
  Plan MakePlan(std::span<const Args> cmds, bool tx) const;
  std::vector<std::size_t> RouteUnits(const Plan& plan, Wave& wave) const;
  Status Send(const Context& ctx, const Plan& plan, Wave& wave, bool tx);
  bool TakeReplies(Plan& plan, Wave& wave, bool tx);
  bool Follow(Plan& plan, Unit& u, const Redirection& r, const std::string& text);
  static std::vector<Result<Reply>> Merge(std::span<const Args> cmds, Plan& plan);
  int NodeIndex(const std::string& addr_text);
  std::shared_ptr<NodePool> Pool(int node) const;
  int Route(int slot) const;
  std::string NodeName(int node) const;

  EngineOptions opts_;
  std::atomic<bool> closed_{false};

  mutable std::mutex nodes_mu_;  // guards nodes_ and by_addr_
  std::vector<std::shared_ptr<NodePool>> nodes_;
  std::map<std::string, int> by_addr_;

  mutable std::shared_mutex slots_mu_;  // guards slots_: shared to route a call, exclusive to reload the map
  std::array<int, kSlotCount> slots_{};

  // Set when a node could not be reached or dropped the connection: the
  // next call reloads the map first (the slot may have a new master now),
  // asking that node last.
  std::atomic<bool> stale_{false};
  std::atomic<int> failed_node_{-1};
  void MarkFailed(int node);
  util::syncx::TimedMutex refresh_mu_;  // one reload at a time; waiters keep their deadline
  std::atomic<uint64_t> refresh_epoch_{0};
};

// The key a command is routed by, if any.
std::optional<std::string_view> KeyOf(const Args& args);

}  // namespace service::init::redisdb
