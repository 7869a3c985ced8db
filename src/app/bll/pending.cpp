#include "app/bll/pending.h"

#include <utility>

#include "app/entity/status.h"

namespace app::bll {

namespace json = service::util::json;

namespace {

// A slot no update touched for this many takes (an hour of ticks) is let go:
// the asset is written again when it reports again, as after a restart.
constexpr std::uint32_t kIdleTakes = 3600;
// Slots a take looks at for that; a whole sweep of a million slots takes
// about half an hour of ticks.
constexpr std::size_t kSweepPerTake = 512;

// A status of the three texts replaces one of another kind kept among the
// other fields.
void dropStatus(PendingEntry& e) {
  if (!e.Other) return;
  if (auto it = e.Other->find(entity::kKeyStatus); it != e.Other->end()) e.Other->erase(it);
  if (e.Other->empty()) e.Other.reset();
}

}  // namespace

StatusCode CodeOf(std::string_view text) {
  if (text == entity::kStatusRunning) return StatusCode::kRunning;
  if (text == entity::kStatusStopped) return StatusCode::kStopped;
  if (text == entity::kStatusCommLost) return StatusCode::kCommLost;
  return StatusCode::kNone;
}

std::string_view TextOf(StatusCode code) {
  switch (code) {
    case StatusCode::kRunning: return entity::kStatusRunning;
    case StatusCode::kStopped: return entity::kStatusStopped;
    case StatusCode::kCommLost: return entity::kStatusCommLost;
    case StatusCode::kNone: break;
  }
  return {};
}

json::Value PendingEntry::Item() const {
  json::Value item = json::Value::object();
  if (Other)
    for (const auto& [k, v] : *Other) item[k] = v;
  if (Status != StatusCode::kNone) item[std::string(entity::kKeyStatus)] = std::string(TextOf(Status));
  return item;
}

PendingQueue::PendingQueue(std::size_t max_assets) : max_assets_(max_assets) {}

PendingQueue::~PendingQueue() {
  // What is still pending leaves the gauge with the queue.
  if (!pending_.empty()) service::metrics::AddPending(-static_cast<std::int64_t>(pending_.size()));
}

std::uint64_t PendingQueue::NextSeq() { return seq_.fetch_add(1, std::memory_order_relaxed) + 1; }

void PendingQueue::Enqueue(entity::BatchUpdateCache update) {
  const std::uint64_t seq = NextSeq();
  if (!update.Item.is_object() || update.Item.empty()) return;
  std::unique_lock lk(mu_);
  enqueue(update, seq);
}

AssetSlot* PendingQueue::find(const std::string& project, const std::string& asset) const {
  auto p = projects_.find(project);
  if (p == projects_.end()) return nullptr;
  auto a = p->second.Assets.find(asset);
  return a == p->second.Assets.end() ? nullptr : const_cast<AssetSlot*>(&a->second);
}

AssetSlot* PendingQueue::slot(const std::string& project, const std::string& asset) {
  auto p = projects_.find(project);
  if (p != projects_.end()) {
    if (auto a = p->second.Assets.find(asset); a != p->second.Assets.end()) return &a->second;
  }
  if (all_.size() >= max_assets_) {
    ++refused_;
    return nullptr;
  }
  if (p == projects_.end()) p = projects_.try_emplace(project).first;
  auto [a, made] = p->second.Assets.try_emplace(asset);
  AssetSlot& s = a->second;
  s.Project = &p->first;
  s.ID = &a->first;
  s.PendingEpoch = epoch_;  // new counts as touched: not let go before its first take
  s.Index = static_cast<std::uint32_t>(all_.size());
  all_.push_back(&s);
  return &s;
}

PendingEntry& PendingQueue::entry(AssetSlot& s) {
  if (s.PendingEpoch == epoch_ && s.PendingAt < pending_.size() && pending_[s.PendingAt].Slot == &s)
    return pending_[s.PendingAt];
  s.PendingEpoch = epoch_;
  s.PendingAt = static_cast<std::uint32_t>(pending_.size());
  service::metrics::AddPending(1);
  return pending_.emplace_back(PendingEntry{&s, StatusCode::kNone, nullptr});
}

void PendingQueue::noteSeen(AssetSlot& s, std::int64_t seen) {
  if (seen < 0) return;
  if (s.SeenEpoch == seen_epoch_ && s.SeenAt < seen_.size() && seen_[s.SeenAt].Slot == &s) {
    if (seen > seen_[s.SeenAt].Millis) seen_[s.SeenAt].Millis = seen;
    return;
  }
  s.SeenEpoch = seen_epoch_;
  s.SeenAt = static_cast<std::uint32_t>(seen_.size());
  seen_.push_back(PendingTime{&s, seen});
}

void PendingQueue::enqueue(const entity::BatchUpdateCache& update, std::uint64_t seq) {
  AssetSlot* s = slot(update.ProjectID, update.NodeID);
  if (!s) return;
  for (auto kv = update.Item.begin(); kv != update.Item.end(); ++kv) {
    const std::string& key = kv.key();
    if (key == entity::kKeyStatus) {
      // A later update of the status may already be pending or on its way.
      if (seq <= s->StatusSeq) continue;
      s->StatusSeq = seq;
      PendingEntry& e = entry(*s);
      const StatusCode code =
          kv.value().is_string() ? CodeOf(kv.value().get_ref<const std::string&>()) : StatusCode::kNone;
      e.Status = code;
      if (code != StatusCode::kNone) {
        dropStatus(e);
        continue;
      }
      if (!e.Other) e.Other = std::make_unique<OtherFields>();
      (*e.Other)[key] = kv.value();
      continue;
    }
    if (!s->OtherSeqs) s->OtherSeqs = std::make_unique<std::map<std::string, std::uint64_t, std::less<>>>();
    std::uint64_t& taken = (*s->OtherSeqs)[key];
    if (seq <= taken) continue;
    taken = seq;
    PendingEntry& e = entry(*s);
    if (!e.Other) e.Other = std::make_unique<OtherFields>();
    (*e.Other)[key] = kv.value();
  }
}

void PendingQueue::EnqueueStatus(const std::string& project, const std::string& asset_id, std::string_view status,
                                 std::uint64_t seq, std::int64_t seen) {
  const StatusCode code = CodeOf(status);
  std::unique_lock lk(mu_);
  AssetSlot* s = slot(project, asset_id);
  if (!s) return;  // refused, with its time
  noteSeen(*s, seen);
  if (seq <= s->StatusSeq) return;  // a later status is pending or on its way
  if (code == StatusCode::kNone) {
    // Not one of the texts: kept as a field of its own.
    json::Value item = json::Value::object();
    item[std::string(entity::kKeyStatus)] = std::string(status);
    enqueue(entity::BatchUpdateCache{project, asset_id, std::move(item)}, seq);
    return;
  }
  s->StatusSeq = seq;
  PendingEntry& e = entry(*s);
  e.Status = code;
  dropStatus(e);
}

void PendingQueue::OnHandOver(HandOverHook hook) {
  std::lock_guard ho(hand_over_mu_);
  hand_over_ = std::move(hook);
}

void PendingQueue::HandOver() {
  std::lock_guard ho(hand_over_mu_);
  if (!hand_over_) return;
  std::vector<PendingTime> times;
  {
    std::unique_lock lk(mu_);
    if (seen_.empty()) return;
    times.swap(seen_);
    seen_.reserve(times.size());
    ++seen_epoch_;
  }
  hand_over_(times);
}

std::int64_t PendingQueue::SeenOf(const std::string& project, const std::string& asset) const {
  // A hand-over under way has the time in neither place: wait for it.
  std::lock_guard ho(hand_over_mu_);
  std::shared_lock lk(mu_);
  const AssetSlot* s = find(project, asset);
  if (!s || s->SeenEpoch != seen_epoch_ || s->SeenAt >= seen_.size() || seen_[s->SeenAt].Slot != s) return -1;
  return seen_[s->SeenAt].Millis;
}

void PendingQueue::sweep() {
  for (std::size_t n = 0; n < kSweepPerTake && !all_.empty(); ++n) {
    if (sweep_at_ >= all_.size()) sweep_at_ = 0;
    AssetSlot* s = all_[sweep_at_];
    const bool idle = s->PendingEpoch != epoch_ && epoch_ - s->PendingEpoch > kIdleTakes && s->SeenEpoch != seen_epoch_;
    if (!idle) {
      ++sweep_at_;
      continue;
    }
    // The last slot takes its place in the list.
    AssetSlot* last = all_.back();
    last->Index = s->Index;
    all_[sweep_at_] = last;
    all_.pop_back();
    auto p = projects_.find(*s->Project);
    p->second.Assets.erase(*s->ID);  // frees `s`
    if (p->second.Assets.empty()) projects_.erase(p);
  }
}

PendingQueue::Batch PendingQueue::Take(service::metrics::FlushTick* tick) {
  Batch out;
  std::vector<PendingTime> times;
  std::lock_guard ho(hand_over_mu_);
  {
    std::unique_lock lk(mu_);
    out.Refused = std::exchange(refused_, 0);
    // Before the swap: a slot pending now, or whose time waits, stays.
    sweep();
    if (pending_.empty() && seen_.empty()) return out;
    // Swaps only: the new lists get the room the old ones needed, so the
    // intake does not grow them entry by entry.
    out.Entries.swap(pending_);
    pending_.reserve(out.Entries.size());
    times.swap(seen_);
    seen_.reserve(times.size());
    ++epoch_;
    ++seen_epoch_;
    takes_.fetch_add(1, std::memory_order_relaxed);
  }
  // The taken assets leave the pending gauge (a tick also times itself).
  if (tick)
    tick->Batch(out.Entries.size());
  else
    service::metrics::AddPending(-static_cast<std::int64_t>(out.Entries.size()));
  // The intake goes on meanwhile: the times are handed over outside the
  // updates' lock.
  if (hand_over_ && !times.empty()) hand_over_(times);
  return out;
}

std::size_t PendingQueue::PutBack(std::vector<PendingEntry> entries) {
  std::size_t kept = 0;
  std::unique_lock lk(mu_);
  for (auto& back : entries) {
    AssetSlot& s = *back.Slot;
    const bool pending = s.PendingEpoch == epoch_ && s.PendingAt < pending_.size() && pending_[s.PendingAt].Slot == &s;
    ++kept;
    if (!pending) {
      s.PendingEpoch = epoch_;
      s.PendingAt = static_cast<std::uint32_t>(pending_.size());
      service::metrics::AddPending(1);
      pending_.push_back(std::move(back));
      continue;
    }
    // A value pending now was taken after the write's: it is newer.
    PendingEntry& now = pending_[s.PendingAt];
    const bool status_pending =
        now.Status != StatusCode::kNone || (now.Other && now.Other->contains(entity::kKeyStatus));
    if (!status_pending && back.Status != StatusCode::kNone) now.Status = back.Status;
    if (!back.Other) continue;
    for (auto& [k, v] : *back.Other) {
      if (k == entity::kKeyStatus && status_pending) continue;
      if (!now.Other) now.Other = std::make_unique<OtherFields>();
      now.Other->try_emplace(k, std::move(v));
    }
  }
  return kept;
}

std::size_t PendingQueue::Count() const {
  std::shared_lock lk(mu_);
  return pending_.size();
}

}  // namespace app::bll
