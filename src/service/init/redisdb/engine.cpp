#include "service/init/redisdb/engine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <set>

#include "service/util/stringx/stringx.h"

namespace service::init::redisdb {
namespace {

using util::stringx::ToUpper;

bool IsKeyless(const std::string& name) {
  static const std::set<std::string, std::less<>> kKeyless = {
      "ASKING", "AUTH",    "BGSAVE", "CLIENT",   "CLUSTER", "COMMAND", "CONFIG",    "DBSIZE", "DISCARD",
      "ECHO",   "EXEC",    "FLUSHALL", "FLUSHDB", "INFO",   "KEYS",    "LASTSAVE",  "MULTI",  "PING",
      "PUBLISH", "RANDOMKEY", "SAVE", "SCAN",     "SCRIPT", "SELECT",  "TIME",      "WAIT"};
  return kKeyless.contains(name);
}

// Commands over several keys whose result is a count: split per slot.
bool IsCountOverKeys(const std::string& name) {
  return name == "DEL" || name == "EXISTS" || name == "UNLINK" || name == "TOUCH";
}

Result<Reply> ToResult(Reply r) {
  if (r.type == Reply::Type::kError) return Fail(std::move(r.str));
  if (r.type == Reply::Type::kNil) return Fail(NilError());
  return r;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

struct Redirect {
  bool ask = false;
  int slot = -1;
  std::string addr;
};

// "MOVED 3999 127.0.0.1:6381" / "ASK 3999 127.0.0.1:6381". A node that
// announces no address sends ":6381": it means the host we asked.
std::optional<Redirect> ParseRedirect(const Reply& r, const Addr& from) {
  if (r.type != Reply::Type::kError) return std::nullopt;
  std::string_view s = r.str;
  Redirect out;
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

  std::string last = "no node to ask";
  for (int node : candidates) {
    if (auto e = ctx.Err()) return Fail(*e);
    auto pool = Pool(node);
    auto conn = pool->Get(ctx);
    if (!conn) {
      last = conn.error().Text();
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
      last = b.err->Text();
      continue;
    }
    const Reply& r = b.replies.front();
    if (r.type == Reply::Type::kError) {
      last = r.str;
      continue;
    }
    if (r.type != Reply::Type::kArray) {
      last = "unexpected CLUSTER SLOTS reply from " + pool->addr().text;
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
      last = bad ? "malformed CLUSTER SLOTS reply from " + pool->addr().text
                 : "CLUSTER SLOTS from " + pool->addr().text + " lists no slots";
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
  return Fail("redis: cannot load the cluster slot map: " + last);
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

Result<std::vector<Result<Reply>>> Engine::Run(const Context& ctx, std::span<const Args> cmds, bool tx) {
  if (closed_) return Fail(kClosedText);
  if (auto e = ctx.Err()) return Fail(*e);
  std::vector<Result<Reply>> out;
  if (cmds.empty()) return out;
  if (opts_.cluster && stale_.load()) (void)RefreshSlots(ctx);  // best effort: the old map is still there

  // One physical command per logical one, except counts over keys of
  // several slots, which become one command per slot.
  struct Sub {
    std::size_t cmd;
    const Args* args;
    int slot;
    std::optional<Result<Reply>> result;
  };
  std::vector<Sub> subs;
  std::vector<Args> split_args;  // storage for the split commands
  std::vector<std::size_t> first_sub(cmds.size() + 1);
  subs.reserve(cmds.size());
  if (opts_.cluster) {
    // Two passes so that `split_args` never reallocates under the pointers.
    std::size_t extra = 0;
    std::vector<std::vector<std::pair<int, Args>>> splits(cmds.size());
    for (std::size_t i = 0; i < cmds.size(); ++i) {
      const Args& a = cmds[i];
      if (a.size() < 3 || !IsCountOverKeys(ToUpper(a[0]))) continue;
      auto& groups = splits[i];
      for (std::size_t k = 1; k < a.size(); ++k) {
        int slot = KeySlot(a[k]);
        auto it = std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first == slot; });
        if (it == groups.end()) {
          groups.emplace_back(slot, Args{a[0]});
          it = groups.end() - 1;
        }
        it->second.push_back(a[k]);
      }
      if (groups.size() < 2)
        groups.clear();
      else
        extra += groups.size();
    }
    split_args.reserve(extra);
    for (std::size_t i = 0; i < cmds.size(); ++i) {
      first_sub[i] = subs.size();
      if (!splits[i].empty()) {
        for (auto& [slot, args] : splits[i]) {
          split_args.push_back(std::move(args));
          subs.push_back(Sub{i, &split_args.back(), slot, std::nullopt});
        }
        continue;
      }
      auto key = KeyOf(cmds[i]);
      subs.push_back(Sub{i, &cmds[i], key ? KeySlot(*key) : -1, std::nullopt});
    }
  } else {
    for (std::size_t i = 0; i < cmds.size(); ++i) {
      first_sub[i] = subs.size();
      subs.push_back(Sub{i, &cmds[i], -1, std::nullopt});
    }
  }
  first_sub[cmds.size()] = subs.size();

  // Units travel together: one command, or one MULTI/EXEC block (all of it
  // in single mode, one per slot in cluster mode). `order` lists the subs
  // unit by unit.
  std::vector<Unit> units;
  std::vector<std::size_t> order;
  order.reserve(subs.size());
  if (!tx) {
    units.reserve(subs.size());
    for (std::size_t s = 0; s < subs.size(); ++s) {
      order.push_back(s);
      units.push_back(Unit{s, 1, subs[s].slot});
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
      units.push_back(Unit{order.size(), members.size(), slot});
      order.insert(order.end(), members.begin(), members.end());
    }
  }

  auto set_unit_error = [&](Unit& u, const errors::Error& e) {
    for (std::size_t k = 0; k < u.count; ++k) subs[order[u.first + k]].result = Fail(e);
    u.done = true;
  };

  bool reloaded_for_unmapped = false;
  std::size_t open_units = units.size();
  while (open_units > 0) {
    if (closed_) return Fail(kClosedText);
    if (auto e = ctx.Err()) return Fail(*e);

    // Route every open unit to its node.
    std::map<int, std::vector<std::size_t>> by_node;
    std::vector<std::size_t> unmapped;
    {
      std::shared_lock lk(slots_mu_);
      for (std::size_t u = 0; u < units.size(); ++u) {
        if (units[u].done) continue;
        int node = units[u].ask >= 0 ? units[u].ask : Route(units[u].slot);
        if (node < 0)
          unmapped.push_back(u);
        else
          by_node[node].push_back(u);
      }
    }
    if (!unmapped.empty()) {
      if (!reloaded_for_unmapped) {
        reloaded_for_unmapped = true;
        (void)RefreshSlots(ctx);
        continue;
      }
      for (auto u : unmapped) {
        set_unit_error(units[u], errors::Error("redis: no cluster node serves slot " + std::to_string(units[u].slot)));
        --open_units;
      }
      if (by_node.empty()) break;
    }

    // One connection per node, taken in node order so that concurrent
    // callers cannot wait on each other in a cycle.
    std::vector<std::pair<std::shared_ptr<NodePool>, std::unique_ptr<Conn>>> held;
    auto release = [&] {
      for (auto& [pool, conn] : held) pool->Put(std::move(conn));
      held.clear();
    };
    std::vector<Batch> batches;
    batches.reserve(by_node.size());
    for (auto& [node, list] : by_node) {
      auto pool = Pool(node);
      auto conn = pool->Get(ctx);
      if (!conn) {
        release();
        if (!ctx.Done()) MarkFailed(node);
        return Fail(conn.error());
      }
      Batch& b = batches.emplace_back();
      b.conn = conn->get();
      held.emplace_back(std::move(pool), std::move(*conn));
      for (auto u : list) {
        const Unit& unit = units[u];
        if (unit.ask >= 0) {
          AppendCommand(b.out, {"ASKING"});
          ++b.expect;
        }
        if (tx) {
          AppendCommand(b.out, {"MULTI"});
          b.expect += 2;  // MULTI and EXEC
        }
        for (std::size_t k = 0; k < unit.count; ++k) AppendCommand(b.out, *subs[order[unit.first + k]].args);
        b.expect += unit.count;
        if (tx) AppendCommand(b.out, {"EXEC"});
      }
    }

    const uint64_t epoch = refresh_epoch_.load();
    auto st = Exchange::Run(ctx, batches, opts_.pool.io_timeout);
    if (!st) {
      release();
      return Fail(st.error());
    }
    {
      std::size_t i = 0;
      for (auto& [node, list] : by_node) {
        if (auto& err = batches[i++].err) {
          MarkFailed(node);
          release();
          return Fail(*err);
        }
      }
    }

    bool moved = false;
    auto redirect = [&](Unit& u, const Redirect& r, const std::string& text) {
      if (++u.redirects > opts_.max_redirects) {
        set_unit_error(u, errors::Error("redis: too many cluster redirections (last: " + text + ")"));
        --open_units;
        return;
      }
      int node = NodeIndex(r.addr);
      if (node < 0) {
        set_unit_error(u, errors::Error("redis: bad redirection: " + text));
        --open_units;
        return;
      }
      if (r.ask) {
        u.ask = node;
      } else {
        u.ask = -1;
        std::unique_lock lk(slots_mu_);
        slots_[static_cast<std::size_t>(r.slot)] = node;
        moved = true;
      }
    };

    std::size_t bi = 0;
    for (auto& [node, list] : by_node) {
      Batch& b = batches[bi++];
      std::size_t pos = 0;
      for (auto u : list) {
        Unit& unit = units[u];
        if (unit.ask >= 0) ++pos;  // ASKING's OK (an error shows on the command itself)
        if (!tx) {
          Reply& r = b.replies[pos++];
          if (opts_.cluster)
            if (auto rd = ParseRedirect(r, b.conn->addr())) {
              redirect(unit, *rd, r.str);
              continue;
            }
          subs[order[unit.first]].result = ToResult(std::move(r));
          unit.done = true;
          --open_units;
          continue;
        }
        // MULTI, one reply per queued command, EXEC.
        Reply& multi = b.replies[pos];
        std::span<Reply> queued(b.replies.data() + pos + 1, unit.count);
        Reply& exec = b.replies[pos + 1 + unit.count];
        pos += unit.count + 2;
        if (opts_.cluster) {
          std::optional<Redirect> rd = ParseRedirect(multi, b.conn->addr());
          std::string text = multi.str;
          for (std::size_t k = 0; !rd && k < queued.size(); ++k) {
            rd = ParseRedirect(queued[k], b.conn->addr());
            text = queued[k].str;
          }
          if (rd) {
            redirect(unit, *rd, text);
            continue;
          }
        }
        if (multi.type == Reply::Type::kError) {
          set_unit_error(unit, errors::Error(multi.str));
        } else if (exec.type == Reply::Type::kArray && exec.elements.size() == unit.count) {
          for (std::size_t k = 0; k < unit.count; ++k)
            subs[order[unit.first + k]].result = ToResult(std::move(exec.elements[k]));
          unit.done = true;
        } else if (exec.type == Reply::Type::kError) {
          for (std::size_t k = 0; k < unit.count; ++k)
            subs[order[unit.first + k]].result =
                Fail(queued[k].type == Reply::Type::kError ? queued[k].str : exec.str);
          unit.done = true;
        } else if (exec.type == Reply::Type::kNil) {
          set_unit_error(unit, errors::Error("redis: transaction failed"));
        } else {
          set_unit_error(unit, errors::Error("redis: unexpected EXEC reply from " + b.conn->addr().text));
        }
        --open_units;
      }
    }
    release();
    if (moved) {
      // Reload the map once per wave of MOVED replies; a failed reload is not
      // this call's failure (the slot already points at the new owner).
      if (refresh_epoch_.load() == epoch) (void)RefreshSlots(ctx);
    }
  }

  // Back to one result per logical command; split counts are added up.
  out.reserve(cmds.size());
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    std::size_t a = first_sub[i], z = first_sub[i + 1];
    if (z - a == 1) {
      out.push_back(std::move(*subs[a].result));
      continue;
    }
    int64_t sum = 0;
    std::optional<errors::Error> err;
    for (std::size_t s = a; s < z && !err; ++s) {
      auto& r = *subs[s].result;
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

}  // namespace service::init::redisdb
