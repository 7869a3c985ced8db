// The tests' and benchmarks' view into a PendingQueue: the pending updates
// as plain maps, and merges with a number of the caller's choosing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/bll/pending.h"
#include "app/entity/data_message.h"
#include "app/entity/status.h"
#include "service/metrics/metrics.h"
#include "service/util/json/json.h"

namespace app::bll {

// The pending updates as project id -> (asset id -> fields), each field
// with the highest number taken for it.
struct PendingField {
  service::util::json::Value Value;
  std::uint64_t Seq = 0;
};
struct PendingAsset {
  std::map<std::string, PendingField, std::less<>> Fields;
  std::int64_t Seen = -1;  // the pending deadline time; -1: none
  service::util::json::Value Item() const {
    service::util::json::Value item = service::util::json::Value::object();
    for (const auto& [k, f] : Fields) item[k] = f.Value;
    return item;
  }
};
using PendingUpdates = std::unordered_map<std::string, std::unordered_map<std::string, PendingAsset>>;

class PendingPeer {
 public:
  // A copy of what is pending.
  static PendingUpdates Copy(const PendingQueue& q) {
    std::shared_lock lk(q.mu_);
    return Inspect(q.pending_, q.seen_);
  }
  // Everything pending taken out as a take without a tick does it: the
  // deadlines' times go to the hand-over hook when one is set (and are then
  // not in the result).
  static PendingUpdates TakeAll(PendingQueue& q) {
    std::lock_guard ho(q.hand_over_mu_);
    PendingUpdates out;
    std::vector<PendingTime> times;
    {
      std::unique_lock lk(q.mu_);
      std::vector<PendingEntry> entries;
      entries.swap(q.pending_);
      times.swap(q.seen_);
      ++q.epoch_;
      ++q.seen_epoch_;
      service::metrics::AddPending(-static_cast<std::int64_t>(entries.size()));
      q.takes_.fetch_add(1, std::memory_order_relaxed);
      // Made while no take can let a slot go.
      out = Inspect(entries, q.hand_over_ ? std::vector<PendingTime>{} : times);
    }
    if (q.hand_over_ && !times.empty()) q.hand_over_(times);
    return out;
  }
  // Merges `update` as if its message had been numbered `seq` (taken as
  // the queue's own Enqueue takes it).
  static void Enqueue(PendingQueue& q, entity::BatchUpdateCache update, std::uint64_t seq) {
    if (!update.Item.is_object() || update.Item.empty()) return;
    std::unique_lock lk(q.mu_);
    q.enqueue(update, seq);
  }
  // The asset slots kept.
  static std::size_t Slots(const PendingQueue& q) {
    std::shared_lock lk(q.mu_);
    return q.all_.size();
  }

 private:
  static PendingUpdates Inspect(const std::vector<PendingEntry>& entries, const std::vector<PendingTime>& times) {
    PendingUpdates out;
    for (const auto& e : entries) {
      PendingAsset& a = out[*e.Slot->Project][*e.Slot->ID];
      if (e.Status != StatusCode::kNone)
        a.Fields[std::string(entity::kKeyStatus)] = PendingField{std::string(TextOf(e.Status)), e.Slot->StatusSeq};
      if (!e.Other) continue;
      for (const auto& [k, v] : *e.Other) {
        std::uint64_t seq = e.Slot->StatusSeq;
        if (k != entity::kKeyStatus && e.Slot->OtherSeqs)
          if (auto it = e.Slot->OtherSeqs->find(k); it != e.Slot->OtherSeqs->end()) seq = it->second;
        a.Fields[k] = PendingField{v, seq};
      }
    }
    for (const auto& t : times) out[*t.Slot->Project][*t.Slot->ID].Seen = t.Millis;
    return out;
  }
};

}  // namespace app::bll
