#include "app/bll/pending.h"

#include <utility>

#include "app/entity/status.h"

namespace app::bll {

namespace json = service::util::json;
using Clock = std::chrono::steady_clock;

namespace {

// The numbers handed to ticks are kept for one to two of these: longer than
// any message waits for its look-up (60-second limit).
constexpr auto kHandedGeneration = std::chrono::seconds(60);

std::string HandedKey(std::string_view project, std::string_view asset, std::string_view key) {
  std::string k;
  k.reserve(project.size() + asset.size() + key.size() + 2);
  k.append(project).push_back('\0');
  k.append(asset).push_back('\0');
  k.append(key);
  return k;
}

}  // namespace

json::Value PendingAsset::Item() const {
  json::Value item = json::Value::object();
  for (const auto& [k, f] : Fields) item[k] = f.Value;
  return item;
}

void MergeFields(PendingAsset& into, PendingAsset from) {
  for (auto& [k, f] : from.Fields) {
    auto it = into.Fields.find(k);
    if (it == into.Fields.end()) {
      into.Fields.emplace(k, std::move(f));
    } else if (f.Seq > it->second.Seq) {
      it->second = std::move(f);
    }
  }
}

std::uint64_t PendingQueue::NextSeq() { return seq_.fetch_add(1, std::memory_order_relaxed) + 1; }

void PendingQueue::Enqueue(entity::BatchUpdateCache update) {
  const std::uint64_t seq = NextSeq();
  Enqueue(std::move(update), seq);
}

std::uint64_t PendingQueue::handedSeq(const std::string& key) const {
  if (auto it = handed_.find(key); it != handed_.end()) return it->second;
  if (auto it = handed_older_.find(key); it != handed_older_.end()) return it->second;
  return 0;
}

PendingAsset* PendingQueue::find(const std::string& project, const std::string& asset) {
  auto p = pending_.find(project);
  if (p == pending_.end()) return nullptr;
  auto a = p->second.find(asset);
  return a == p->second.end() ? nullptr : &a->second;
}

void PendingQueue::Enqueue(entity::BatchUpdateCache update, std::uint64_t seq) { enqueue(std::move(update), seq, -1); }

void PendingQueue::enqueue(entity::BatchUpdateCache update, std::uint64_t seq, std::int64_t seen) {
  if (!update.Item.is_object() || update.Item.empty()) return;
  std::unique_lock lk(mu_);
  PendingAsset* asset = find(update.ProjectID, update.NodeID);
  if (asset && seen > asset->Seen) asset->Seen = seen;

  for (auto kv = update.Item.begin(); kv != update.Item.end(); ++kv) {
    if (asset) {
      if (auto f = asset->Fields.find(kv.key()); f != asset->Fields.end()) {
        // Pending values are always newer than what was handed to a tick.
        if (seq > f->second.Seq) f->second = PendingField{std::move(kv.value()), seq};
        continue;
      }
    }
    // Not pending: a later update of this key may already be on its way.
    if (seq <= handedSeq(HandedKey(update.ProjectID, update.NodeID, kv.key()))) continue;
    if (!asset) {
      if (assets_ >= max_assets_) {
        ++refused_;
        return;
      }
      asset = &pending_[update.ProjectID][update.NodeID];
      asset->Seen = seen;
      ++assets_;
      service::metrics::AddPending(1);
    }
    asset->Fields.emplace(kv.key(), PendingField{std::move(kv.value()), seq});
  }
}

void PendingQueue::EnqueueStatus(const std::string& project, const std::string& asset_id, std::string_view status,
                                 std::uint64_t seq, std::int64_t seen) {
  {
    std::unique_lock lk(mu_);
    if (PendingAsset* asset = find(project, asset_id)) {
      if (seen > asset->Seen) asset->Seen = seen;
      if (auto f = asset->Fields.find(entity::kKeyStatus); f != asset->Fields.end()) {
        // The asset's status is pending: a pending value is always newer
        // than what was handed to a tick, so only the number decides.
        if (seq > f->second.Seq) {
          if (!f->second.Value.is_string()) {
            f->second.Value = std::string(status);
          } else if (auto& text = f->second.Value.get_ref<std::string&>(); text != status) {
            text.assign(status);  // mostly the same status comes again: then nothing is copied
          }
          f->second.Seq = seq;
        }
        return;
      }
    }
  }
  json::Value item = json::Value::object();
  item[std::string(entity::kKeyStatus)] = std::string(status);
  enqueue(entity::BatchUpdateCache{project, asset_id, std::move(item)}, seq, seen);
}

void PendingQueue::OnHandOver(HandOverHook hook) {
  std::lock_guard ho(hand_over_mu_);
  hand_over_ = std::move(hook);
}

void PendingQueue::HandOver() {
  std::lock_guard ho(hand_over_mu_);
  if (!hand_over_) return;
  // The times alone, taken from where they lie; the updates stay.
  PendingUpdates times;
  {
    std::unique_lock lk(mu_);
    for (auto& [project, list] : pending_)
      for (auto& [id, asset] : list)
        if (asset.Seen >= 0) times[project][id].Seen = std::exchange(asset.Seen, -1);
  }
  if (!times.empty()) hand_over_(times);
}

std::int64_t PendingQueue::SeenOf(const std::string& project, const std::string& asset) const {
  // A hand-over under way has the time in neither place: wait for it.
  std::lock_guard ho(hand_over_mu_);
  std::shared_lock lk(mu_);
  auto p = pending_.find(project);
  if (p == pending_.end()) return -1;
  auto a = p->second.find(asset);
  return a == p->second.end() ? -1 : a->second.Seen;
}

PendingQueue::Batch PendingQueue::Take(service::metrics::FlushTick* tick) {
  Batch out;
  std::unordered_map<std::string, std::uint64_t> expired;
  std::lock_guard ho(hand_over_mu_);
  {
    std::unique_lock lk(mu_);
    out.Refused = std::exchange(refused_, 0);
    if (assets_ == 0) return out;
    out.Updates.swap(pending_);
    out.Assets = std::exchange(assets_, 0);
    takes_.fetch_add(1, std::memory_order_relaxed);
    // The taken assets leave the pending gauge (a tick also times itself).
    if (tick)
      tick->Batch(out.Assets);
    else
      service::metrics::AddPending(-static_cast<std::int64_t>(out.Assets));
    // Remember what goes out, so that an update that arrives late with a
    // lower number does not overwrite it in a later tick.
    if (Clock::now() - handed_rotated_ >= kHandedGeneration) {
      expired = std::exchange(handed_older_, std::move(handed_));
      handed_.clear();
      handed_rotated_ = Clock::now();
    }
    for (const auto& [project, list] : out.Updates)
      for (const auto& [id, asset] : list)
        for (const auto& [key, field] : asset.Fields) {
          auto& s = handed_[HandedKey(project, id, key)];
          if (field.Seq > s) s = field.Seq;
        }
  }
  // The intake goes on meanwhile: the times are handed over outside the
  // updates' lock.
  if (hand_over_) hand_over_(out.Updates);
  return out;  // `expired` is freed here, outside the lock
}

std::size_t PendingQueue::PutBack(const std::string& project, std::unordered_map<std::string, PendingAsset> assets) {
  std::size_t kept = 0;
  std::unique_lock lk(mu_);
  for (auto& [id, asset] : assets) {
    auto& list = pending_[project];
    auto it = list.find(id);
    if (it != list.end()) {
      MergeFields(it->second, std::move(asset));
      ++kept;
      continue;
    }
    if (assets_ >= max_assets_) {
      ++refused_;
      continue;
    }
    list.emplace(id, std::move(asset));
    ++assets_;
    service::metrics::AddPending(1);
    ++kept;
  }
  if (auto p = pending_.find(project); p != pending_.end() && p->second.empty()) pending_.erase(p);
  return kept;
}

PendingUpdates PendingQueue::Copy() const {
  std::shared_lock lk(mu_);
  return pending_;
}

std::size_t PendingQueue::Count() const {
  std::shared_lock lk(mu_);
  return assets_;
}

PendingUpdates PendingQueue::TakeAll() {
  PendingUpdates out;
  std::lock_guard ho(hand_over_mu_);
  {
    std::unique_lock lk(mu_);
    out.swap(pending_);
    service::metrics::AddPending(-static_cast<std::int64_t>(std::exchange(assets_, 0)));
    takes_.fetch_add(1, std::memory_order_relaxed);
  }
  if (hand_over_) hand_over_(out);
  return out;
}

}  // namespace app::bll
