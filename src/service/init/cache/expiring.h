// An in-process map whose entries carry their own expiry: the store behind
// the asset and settings caches.
//
//   cache::Expiring<std::string, std::string, 64> texts(&Now, 8);
//   texts.Put("p/a", std::string("{}"), std::chrono::seconds(60));
//   if (auto e = texts.Fresh("p/a")) use(e->Data);
//
// Entries are immutable and shared: a look-up takes a shared lock and copies
// one shared pointer, so a caller keeps the entry it got however the map
// changes afterwards; an entry is never changed in place, only replaced.
// The map is a fixed set of shards, each a hash map under its own
// reader-writer lock, picked by the key's hash. An entry expires once the
// clock given at construction reaches its expiry (an entry at exactly its
// expiry is stale). Expired entries stay until swept: with `sweepEvery` set,
// every sweepEvery-th Put also removes the expired entries of one shard, the
// shards in turn, so each shard is swept once in sweepEvery * Shards puts;
// with 0 nothing is ever removed. A null entry (a key stored without a
// value) never expires and is never swept.
//
// Every member is safe to call from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace service::init::cache {

using Clock = std::chrono::steady_clock;

// One entry: its expiry and its value.
template <class V>
struct Timed {
  Clock::time_point T;  // expiry
  V Data;
};

// std::hash<K>, and for text keys one that also takes views, so that a
// look-up by a view builds no key.
template <class K>
struct KeyHash : std::hash<K> {};
template <>
struct KeyHash<std::string> {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class K, class V, std::size_t Shards = 1, class Hash = KeyHash<K>>
class Expiring {
  static_assert(Shards > 0);

 public:
  using Entry = Timed<V>;
  using Ptr = std::shared_ptr<const Entry>;
  using NowFunc = Clock::time_point (*)();

  static constexpr std::size_t kShards = Shards;

  // `now` dates the entries; `sweepEvery` as above (0: never sweep).
  explicit Expiring(NowFunc now = &Clock::now, std::size_t sweepEvery = 0) : now_(now), sweep_every_(sweepEvery) {}
  Expiring(const Expiring&) = delete;
  Expiring& operator=(const Expiring&) = delete;

  // The entry under `key`, fresh or not; nullptr when none (or a null one).
  template <class Q>
  Ptr Find(const Q& key) const {
    Ptr entry;
    Find(key, entry);
    return entry;
  }
  // Whether `key` is held, and its entry (null only if a null one was put).
  template <class Q>
  bool Find(const Q& key, Ptr& entry) const {
    const Shard& s = ShardOf(Hash{}(key));
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    entry = it->second;
    return true;
  }
  // The entry under `key` when it has not expired; else nullptr.
  template <class Q>
  Ptr Fresh(const Q& key) const {
    Ptr entry = Find(key);
    return entry && IsFresh(*entry) ? entry : nullptr;
  }
  bool IsFresh(const Entry& entry) const { return entry.T > now_(); }

  // Stores `entry` under `key`, replacing any earlier one.
  void Put(K key, Ptr entry) {
    Shard& s = ShardOf(Hash{}(key));
    {
      Ptr old;  // released after the lock
      std::unique_lock lock(s.mu);
      auto [it, inserted] = s.map.try_emplace(std::move(key), entry);
      if (!inserted) old = std::exchange(it->second, std::move(entry));
    }
    if (sweep_every_ == 0) return;
    const std::uint64_t n = puts_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % sweep_every_ == 0) Sweep((n / sweep_every_) % Shards);
  }
  // Stores `data` under `key` as an entry that expires `lifetime` from now,
  // and returns that entry.
  Ptr Put(K key, V data, Clock::duration lifetime) {
    auto entry = std::make_shared<const Entry>(Entry{now_() + lifetime, std::move(data)});
    Put(std::move(key), entry);
    return entry;
  }

  // Removes the expired entries of shard `shard` (modulo Shards) and returns
  // how many went.
  std::size_t Sweep(std::size_t shard) {
    Shard& s = shards_[shard % Shards];
    const Clock::time_point now = now_();
    std::vector<Ptr> gone;  // released after the lock
    std::unique_lock lock(s.mu);
    for (auto it = s.map.begin(); it != s.map.end();) {
      if (it->second && it->second->T <= now) {
        gone.push_back(std::move(it->second));
        it = s.map.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    return gone.size();
  }

  // The number of keys held.
  std::size_t Size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;  // guards map (a shard is locked alone, shared for reads)
    std::unordered_map<K, Ptr, Hash, std::equal_to<>> map;
  };
  Shard& ShardOf(std::size_t hash) { return shards_[(hash >> 8) % Shards]; }
  const Shard& ShardOf(std::size_t hash) const { return shards_[(hash >> 8) % Shards]; }

  const NowFunc now_;
  const std::size_t sweep_every_;
  std::array<Shard, Shards> shards_;
  std::atomic<std::uint64_t> puts_{0};
};

}  // namespace service::init::cache
