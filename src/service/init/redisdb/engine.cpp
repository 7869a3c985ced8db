#include "service/init/redisdb/engine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "service/metrics/servers/servers.h"
#include "service/util/stringx/stringx.h"

namespace service::init::redisdb {
namespace {

using util::stringx::ToUpper;

bool IsKeyless(const std::string& name) {
  static const std::set<std::string, std::less<>> kKeyless = {
      "ASKING",  "AUTH",      "BGSAVE",   "CLIENT",  "CLUSTER", "COMMAND", "CONFIG",   "DBSIZE", "DISCARD",
      "ECHO",    "EXEC",      "FLUSHALL", "FLUSHDB", "INFO",    "KEYS",    "LASTSAVE", "MULTI",  "PING",
      "PUBLISH", "RANDOMKEY", "SAVE",     "SCAN",    "SCRIPT",  "SELECT",  "TIME",     "WAIT"};
  return kKeyless.contains(name);
}

// Commands over several keys whose result is a count: split per slot.
bool IsCountOverKeys(const std::string& name) {
  return name == "DEL" || name == "EXISTS" || name == "UNLINK" || name == "TOUCH";
}

Result<Reply> ToResult(Reply r) {
  if (r.type == Reply::Type::kError) {
    // The server's error text stays; a script unknown to the server gets a
    // code, for the callers that send its text again.
    const auto code = r.str.starts_with("NOSCRIPT") ? errors::Code::kNoScript : errors::Code::kUnknown;
    return Fail(std::move(r.str), code);
  }
  if (r.type == Reply::Type::kNil) return Fail(NilError());
  return r;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

// "MOVED 3999 127.0.0.1:6381" / "ASK 3999 127.0.0.1:6381". A node that
// announces no address sends ":6381": it means the host we asked.
std::optional<Redirection> ParseRedirect(const Reply& r, const Addr& from) {
  if (r.type != Reply::Type::kError) return std::nullopt;
  std::string_view s = r.str;
  Redirection out;
  if (s.starts_with("MOVED ")) {
    s.remove_prefix(6);
  } else if (s.starts_with("ASK ")) {
    out.ask = true;
    s.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  auto sp = s.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  auto slot_text = s.substr(0, sp);
  auto [p, ec] = std::from_chars(slot_text.data(), slot_text.data() + slot_text.size(), out.slot);
  if (ec != std::errc() || out.slot < 0 || out.slot >= kSlotCount) return std::nullopt;
  std::string_view addr = s.substr(sp + 1);
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (colon == 0)
    out.addr = JoinHostPort(from.host, addr.substr(1));
  else
    out.addr = std::string(addr);
  return out;
}

}  // namespace

std::optional<std::string_view> KeyOf(const Args& args) {
  if (args.size() < 2) return std::nullopt;
  const std::string name = ToUpper(args[0]);
  if (name == "EVAL" || name == "EVALSHA" || name == "EVAL_RO" || name == "EVALSHA_RO" || name == "FCALL") {
    if (args.size() < 4) return std::nullopt;
    int n = 0;
    auto [p, ec] = std::from_chars(args[2].data(), args[2].data() + args[2].size(), n);
    if (ec != std::errc() || n <= 0) return std::nullopt;
    return std::string_view(args[3]);
  }
  if (IsKeyless(name)) return std::nullopt;
  return std::string_view(args[1]);
}

struct Engine::Unit {
  std::size_t first = 0;  // into `order`
  std::size_t count = 0;
  int slot = -1;
  int ask = -1;  // node named by an ASK redirection
  int redirects = 0;
  bool done = false;
};

Engine::Engine(EngineOptions opts) : opts_(std::move(opts)) {
  slots_.fill(-1);
  for (const auto& a : opts_.seeds) NodeIndex(a.text);
}

Engine::~Engine() { Close(); }

int Engine::NodeIndex(const std::string& addr_text) {
  std::lock_guard lk(nodes_mu_);
  if (auto it = by_addr_.find(addr_text); it != by_addr_.end()) return it->second;
  auto addr = ParseAddr(addr_text);
  if (!addr) return -1;
  auto pool = std::make_shared<NodePool>(std::move(*addr), opts_.pool);
  if (closed_) pool->Close();
  nodes_.push_back(std::move(pool));
  int idx = static_cast<int>(nodes_.size()) - 1;
  by_addr_.emplace(addr_text, idx);
  return idx;
}

std::shared_ptr<NodePool> Engine::Pool(int node) const {
  std::lock_guard lk(nodes_mu_);
  return nodes_.at(static_cast<std::size_t>(node));
}

std::string Engine::NodeName(int node) const { return Pool(node)->addr().text; }

std::vector<std::string> Engine::Nodes() const {
  std::lock_guard lk(nodes_mu_);
  std::vector<std::string> out;
  for (const auto& p : nodes_) out.push_back(p->addr().text);
  return out;
}

std::size_t Engine::OpenConnections() const {
  std::lock_guard lk(nodes_mu_);
  std::size_t n = 0;
  for (const auto& p : nodes_) n += p->open();
  return n;
}

// Caller holds slots_mu_ (shared). -1: no node known for the slot.
int Engine::Route(int slot) const {
  if (!opts_.cluster) return 0;
  if (slot >= 0) return slots_[static_cast<std::size_t>(slot)];
  for (int n : slots_)
    if (n >= 0) return n;
  return 0;  // no map yet: a keyless command may go to the first seed
}

std::vector<std::string> Engine::Close() {
  closed_ = true;
  std::vector<std::shared_ptr<NodePool>> pools;
  {
    std::lock_guard lk(nodes_mu_);
    pools = nodes_;
  }
  std::vector<std::string> errs;
  for (auto& p : pools)
    for (auto& e : p->Close()) errs.push_back(std::move(e));
  return errs;
}

Status Engine::RefreshSlots(const Context& ctx) {
  const uint64_t seen = refresh_epoch_.load();
  std::unique_lock refresh(refresh_mu_, std::defer_lock);
  if (!refresh.try_lock_until(Clock::now() + ctx.ClampTimeout(opts_.pool.io_timeout))) {
    if (auto e = ctx.Err()) return Fail(*e);
    return Fail("redis: timed out waiting for the cluster slot map reload");
  }
  if (refresh_epoch_.load() != seen) return Ok();  // someone reloaded it meanwhile

  // The masters we know first (the cluster may have moved on from the seeds),
  // then every seed.
  std::vector<int> candidates;
  {
    std::shared_lock lk(slots_mu_);
    for (int n : slots_)
      if (n >= 0 && std::find(candidates.begin(), candidates.end(), n) == candidates.end()) candidates.push_back(n);
  }
  for (const auto& s : opts_.seeds) {
    int n = NodeIndex(s.text);
    if (n >= 0 && std::find(candidates.begin(), candidates.end(), n) == candidates.end()) candidates.push_back(n);
  }
  if (auto it = std::find(candidates.begin(), candidates.end(), failed_node_.load()); it != candidates.end())
    std::rotate(it, it + 1, candidates.end());

  // The last node's failure; a transport failure keeps its code.
  errors::Error last("no node to ask");
  for (int node : candidates) {
    if (auto e = ctx.Err()) return Fail(*e);
    auto pool = Pool(node);
    auto conn = pool->Get(ctx);
    if (!conn) {
      last = std::move(conn).error();
      continue;
    }
    Batch b;
    b.conn = conn->get();
    AppendCommand(b.out, {"CLUSTER", "SLOTS"});
    b.expect = 1;
    auto st = Exchange::Run(ctx, std::span<Batch>(&b, 1), opts_.pool.io_timeout);
    pool->Put(std::move(*conn));
    if (!st) return Fail(st.error());
    if (b.err) {
      last = *b.err;
      continue;
    }
    const Reply& r = b.replies.front();
    if (r.type == Reply::Type::kError) {
      last = errors::Error(r.str);
      continue;
    }
    if (r.type != Reply::Type::kArray) {
      last = errors::Error("unexpected CLUSTER SLOTS reply from " + pool->addr().text);
      continue;
    }
    std::array<int, kSlotCount> table;
    table.fill(-1);
    bool any = false, bad = false;
    for (const auto& range : r.elements) {
      if (range.type != Reply::Type::kArray || range.elements.size() < 3 ||
          range.elements[0].type != Reply::Type::kInteger || range.elements[1].type != Reply::Type::kInteger ||
          range.elements[2].type != Reply::Type::kArray || range.elements[2].elements.size() < 2 ||
          range.elements[2].elements[0].type != Reply::Type::kString ||
          range.elements[2].elements[1].type != Reply::Type::kInteger) {
        bad = true;
        break;
      }
      int64_t lo = range.elements[0].integer, hi = range.elements[1].integer;
      if (lo < 0 || hi >= kSlotCount || lo > hi) {
        bad = true;
        break;
      }
      const auto& master = range.elements[2].elements;
      std::string host = master[0].str.empty() ? pool->addr().host : master[0].str;
      int n = NodeIndex(JoinHostPort(host, std::to_string(master[1].integer)));
      if (n < 0) {
        bad = true;
        break;
      }
      for (int64_t s = lo; s <= hi; ++s) table[static_cast<std::size_t>(s)] = n;
      any = true;
    }
    if (bad || !any) {
      last = errors::Error(bad ? "malformed CLUSTER SLOTS reply from " + pool->addr().text
                               : "CLUSTER SLOTS from " + pool->addr().text + " lists no slots");
      continue;
    }
    {
      std::unique_lock lk(slots_mu_);
      slots_ = table;
    }
    ++refresh_epoch_;
    stale_ = false;
    failed_node_ = -1;
    return Ok();
  }
  return Fail(last.Wrap("redis: cannot load the cluster slot map: "));
}

void Engine::MarkFailed(int node) {
  if (!opts_.cluster) return;
  failed_node_ = node;
  stale_ = true;
}

Status Engine::Ping(const Context& ctx) {
  if (opts_.cluster) STATUS_RETURN_IF_ERROR(RefreshSlots(ctx));
  const Args ping = {"PING"};
  STATUS_TRY(auto results, Run(ctx, std::span<const Args>(&ping, 1), false));
  STATUS_TRY(auto reply, std::move(results.front()));
  if (reply.type != Reply::Type::kStatus || reply.str != "PONG")
    return Fail("redis: unexpected PING reply from the server");
  return Ok();
}

// The commands of one call as they go on the wire. One physical command
// (`Sub`) per logical one, except counts over keys of several slots, which
// become one command per slot. Units travel together: one command, or one
// MULTI/EXEC block (all of it in single mode, one per slot in cluster mode);
// `order` lists the subs unit by unit.
struct Engine::Plan {
  struct Sub {
    std::size_t cmd;
    const Args* args;
    int slot;
    std::optional<Result<Reply>> result;
  };
  std::vector<Sub> subs;
  std::deque<Args> split_args;         // storage for the split commands
  std::vector<std::size_t> first_sub;  // per logical command, and one past the end
  std::vector<Unit> units;
  std::vector<std::size_t> order;
  std::size_t open_units = 0;

  // Ends unit `u` with the same error for each of its commands.
  void FailUnit(Unit& u, const errors::Error& e) {
    for (std::size_t k = 0; k < u.count; ++k) subs[order[u.first + k]].result = Fail(e);
    u.done = true;
    --open_units;
  }
};

// One round trip: a batch per node, on a connection held for the length of
// the exchange. Connections are taken in node order so that concurrent
// callers cannot wait on each other in a cycle, and go back to their pools
// when the wave ends.
struct Engine::Wave {
  std::map<int, std::vector<std::size_t>> by_node;  // node -> units
  std::vector<Batch> batches;                       // in by_node's order
  std::vector<std::pair<std::shared_ptr<NodePool>, std::unique_ptr<Conn>>> held;
  uint64_t epoch = 0;  // the slot map's reload count when the batches went out

  Wave() = default;
  Wave(const Wave&) = delete;
  Wave& operator=(const Wave&) = delete;
  ~Wave() { Release(); }
  void Release() {
    for (auto& [pool, conn] : held) pool->Put(std::move(conn));
    held.clear();
  }
};

Engine::Plan Engine::MakePlan(std::span<const Args> cmds, bool tx) const {
  Plan plan;
  auto& subs = plan.subs;
  plan.first_sub.resize(cmds.size() + 1);
  subs.reserve(cmds.size());
  if (opts_.cluster) {
    for (std::size_t i = 0; i < cmds.size(); ++i) {
      plan.first_sub[i] = subs.size();
      const Args& a = cmds[i];
      if (a.size() >= 3 && IsCountOverKeys(ToUpper(a[0]))) {
        std::vector<std::pair<int, Args>> groups;
        for (std::size_t k = 1; k < a.size(); ++k) {
          int slot = KeySlot(a[k]);
          auto it = std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first == slot; });
          if (it == groups.end()) {
            groups.emplace_back(slot, Args{a[0]});
            it = groups.end() - 1;
          }
          it->second.push_back(a[k]);
        }
        if (groups.size() >= 2) {
          for (auto& [slot, args] : groups) {
            plan.split_args.push_back(std::move(args));
            subs.push_back(Plan::Sub{i, &plan.split_args.back(), slot, std::nullopt});
          }
          continue;
        }
      }
      auto key = KeyOf(a);
      subs.push_back(Plan::Sub{i, &a, key ? KeySlot(*key) : -1, std::nullopt});
    }
  } else {
    for (std::size_t i = 0; i < cmds.size(); ++i) {
      plan.first_sub[i] = subs.size();
      subs.push_back(Plan::Sub{i, &cmds[i], -1, std::nullopt});
    }
  }
  plan.first_sub[cmds.size()] = subs.size();

  plan.order.reserve(subs.size());
  if (!tx) {
    plan.units.reserve(subs.size());
    for (std::size_t s = 0; s < subs.size(); ++s) {
      plan.order.push_back(s);
      plan.units.push_back(Unit{s, 1, subs[s].slot});
    }
  } else {
    std::vector<std::pair<int, std::vector<std::size_t>>> groups;
    for (std::size_t s = 0; s < subs.size(); ++s) {
      int slot = opts_.cluster ? subs[s].slot : -1;
      auto it = std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first == slot; });
      if (it == groups.end()) {
        groups.emplace_back(slot, std::vector<std::size_t>{});
        it = groups.end() - 1;
      }
      it->second.push_back(s);
    }
    for (auto& [slot, members] : groups) {
      plan.units.push_back(Unit{plan.order.size(), members.size(), slot});
      plan.order.insert(plan.order.end(), members.begin(), members.end());
    }
  }
  plan.open_units = plan.units.size();
  return plan;
}

std::vector<std::size_t> Engine::RouteUnits(const Plan& plan, Wave& wave) const {
  std::vector<std::size_t> unmapped;
  std::shared_lock lk(slots_mu_);
  for (std::size_t u = 0; u < plan.units.size(); ++u) {
    const Unit& unit = plan.units[u];
    if (unit.done) continue;
    int node = unit.ask >= 0 ? unit.ask : Route(unit.slot);
    if (node < 0)
      unmapped.push_back(u);
    else
      wave.by_node[node].push_back(u);
  }
  return unmapped;
}

Status Engine::Send(const Context& ctx, const Plan& plan, Wave& wave, bool tx) {
  wave.batches.reserve(wave.by_node.size());
  for (auto& [node, list] : wave.by_node) {
    auto pool = Pool(node);
    auto conn = pool->Get(ctx);
    if (!conn) {
      if (!ctx.Done()) MarkFailed(node);
      return Fail(conn.error());
    }
    Batch& b = wave.batches.emplace_back();
    b.conn = conn->get();
    wave.held.emplace_back(std::move(pool), std::move(*conn));
    for (auto u : list) {
      const Unit& unit = plan.units[u];
      if (unit.ask >= 0) {
        AppendCommand(b.out, {"ASKING"});
        ++b.expect;
      }
      if (tx) {
        AppendCommand(b.out, {"MULTI"});
        b.expect += 2;  // MULTI and EXEC
      }
      for (std::size_t k = 0; k < unit.count; ++k) AppendCommand(b.out, *plan.subs[plan.order[unit.first + k]].args);
      b.expect += unit.count;
      if (tx) AppendCommand(b.out, {"EXEC"});
    }
  }

  wave.epoch = refresh_epoch_.load();
  STATUS_RETURN_IF_ERROR(Exchange::Run(ctx, wave.batches, opts_.pool.io_timeout));
  // A node that failed to answer gets the map reloaded on the next call.
  std::size_t i = 0;
  for (auto& [node, list] : wave.by_node) {
    if (auto& err = wave.batches[i++].err) {
      MarkFailed(node);
      return Fail(*err);
    }
  }
  return Ok();
}

bool Engine::Follow(Plan& plan, Unit& u, const Redirection& r, const std::string& text) {
  if (++u.redirects > opts_.max_redirects) {
    plan.FailUnit(u, errors::Error("redis: too many cluster redirections (last: " + text + ")"));
    return false;
  }
  int node = NodeIndex(r.addr);
  if (node < 0) {
    plan.FailUnit(u, errors::Error("redis: bad redirection: " + text));
    return false;
  }
  if (r.ask) {
    u.ask = node;  // the next wave sends ASKING first
    return false;
  }
  u.ask = -1;
  std::unique_lock lk(slots_mu_);
  slots_[static_cast<std::size_t>(r.slot)] = node;
  return true;
}

bool Engine::TakeReplies(Plan& plan, Wave& wave, bool tx) {
  bool moved = false;
  std::size_t bi = 0;
  for (auto& [node, list] : wave.by_node) {
    Batch& b = wave.batches[bi++];
    std::size_t pos = 0;
    for (auto u : list) {
      Unit& unit = plan.units[u];
      if (unit.ask >= 0) ++pos;  // ASKING's OK (an error shows on the command itself)
      if (!tx) {
        Reply& r = b.replies[pos++];
        if (opts_.cluster)
          if (auto rd = ParseRedirect(r, b.conn->addr())) {
            moved = Follow(plan, unit, *rd, r.str) || moved;
            continue;
          }
        plan.subs[plan.order[unit.first]].result = ToResult(std::move(r));
        unit.done = true;
        --plan.open_units;
        continue;
      }
      // MULTI, one reply per queued command, EXEC.
      Reply& multi = b.replies[pos];
      std::span<Reply> queued(b.replies.data() + pos + 1, unit.count);
      Reply& exec = b.replies[pos + 1 + unit.count];
      pos += unit.count + 2;
      if (opts_.cluster) {
        std::optional<Redirection> rd = ParseRedirect(multi, b.conn->addr());
        std::string text = multi.str;
        for (std::size_t k = 0; !rd && k < queued.size(); ++k) {
          rd = ParseRedirect(queued[k], b.conn->addr());
          text = queued[k].str;
        }
        if (rd) {
          moved = Follow(plan, unit, *rd, text) || moved;
          continue;
        }
      }
      if (multi.type == Reply::Type::kError) {
        plan.FailUnit(unit, errors::Error(multi.str));
      } else if (exec.type == Reply::Type::kArray && exec.elements.size() == unit.count) {
        for (std::size_t k = 0; k < unit.count; ++k)
          plan.subs[plan.order[unit.first + k]].result = ToResult(std::move(exec.elements[k]));
        unit.done = true;
        --plan.open_units;
      } else if (exec.type == Reply::Type::kError) {
        for (std::size_t k = 0; k < unit.count; ++k)
          plan.subs[plan.order[unit.first + k]].result =
              Fail(queued[k].type == Reply::Type::kError ? queued[k].str : exec.str);
        unit.done = true;
        --plan.open_units;
      } else if (exec.type == Reply::Type::kNil) {
        plan.FailUnit(unit, errors::Error("redis: transaction failed"));
      } else {
        plan.FailUnit(unit, errors::Error("redis: unexpected EXEC reply from " + b.conn->addr().text));
      }
    }
  }
  return moved;
}

std::vector<Result<Reply>> Engine::Merge(std::span<const Args> cmds, Plan& plan) {
  std::vector<Result<Reply>> out;
  out.reserve(cmds.size());
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    std::size_t a = plan.first_sub[i], z = plan.first_sub[i + 1];
    if (z - a == 1) {
      out.push_back(std::move(*plan.subs[a].result));
      continue;
    }
    int64_t sum = 0;
    std::optional<errors::Error> err;
    for (std::size_t s = a; s < z && !err; ++s) {
      auto& r = *plan.subs[s].result;
      if (!r)
        err = r.error();
      else if (r->type != Reply::Type::kInteger)
        err = errors::Error("redis: unexpected reply type to " + cmds[i][0]);
      else
        sum += r->integer;
    }
    if (err)
      out.push_back(Fail(*err));
    else
      out.push_back(Reply{.type = Reply::Type::kInteger, .integer = sum});
  }
  return out;
}

// The command loop: plan the call, then in waves route every open unit to
// its node, send, and take the replies; MOVED points the slot at its new
// owner (and reloads the map once per wave), ASK sends the unit with ASKING
// to the named node in the next wave. A node that fails to answer fails the
// call and has the map reloaded on the next one.
Result<std::vector<Result<Reply>>> Engine::Run(const Context& ctx, std::span<const Args> cmds, bool tx) {
  if (closed_) return Fail(kClosedText);
  if (auto e = ctx.Err()) return Fail(*e);
  if (cmds.empty()) return std::vector<Result<Reply>>{};
  if (opts_.cluster && stale_.load()) (void)RefreshSlots(ctx);  // best effort: the old map is still there

  Plan plan = MakePlan(cmds, tx);
  bool reloaded_for_unmapped = false;
  while (plan.open_units > 0) {
    if (closed_) return Fail(kClosedText);
    if (auto e = ctx.Err()) return Fail(*e);

    Wave wave;
    std::vector<std::size_t> unmapped = RouteUnits(plan, wave);
    if (!unmapped.empty()) {
      if (!reloaded_for_unmapped) {
        reloaded_for_unmapped = true;
        (void)RefreshSlots(ctx);
        continue;
      }
      for (auto u : unmapped)
        plan.FailUnit(plan.units[u],
                      errors::Error("redis: no cluster node serves slot " + std::to_string(plan.units[u].slot)));
      if (wave.by_node.empty()) break;
    }

    if (auto sent = Send(ctx, plan, wave, tx); !sent) {
      metrics::CountServerError(metrics::Upstream::kRedis);
      return Fail(sent.error());
    }
    const bool moved = TakeReplies(plan, wave, tx);
    wave.Release();
    // Reload the map once per wave of MOVED replies; a failed reload is not
    // this call's failure (the slot already points at the new owner).
    if (moved && refresh_epoch_.load() == wave.epoch) (void)RefreshSlots(ctx);
  }
  return Merge(cmds, plan);
}

}  // namespace service::init::redisdb
