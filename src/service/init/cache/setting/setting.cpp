#include "service/init/cache/setting/setting.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "service/errors/wrap.h"
#include "service/init/cache/cache.h"

namespace service::init::cache::setting {

namespace {

constexpr const char* kSettingCollection = "setting";

std::atomic<NowFunc> g_now{nullptr};

}  // namespace

// --- SettingCache ------------------------------------------------------------------

bool SettingCache::Find(std::string_view project, std::shared_ptr<const SettingTime>& entry) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(project);
  if (it == map_.end()) return false;
  entry = it->second;
  return true;
}

void SettingCache::Put(std::string_view project, std::shared_ptr<const SettingTime> entry) {
  std::shared_ptr<const SettingTime> old;  // released after the lock
  std::unique_lock lock(mu_);
  auto it = map_.find(project);
  if (it == map_.end()) {
    map_.emplace(std::string(project), std::move(entry));
  } else {
    old = std::exchange(it->second, std::move(entry));
  }
}

std::size_t SettingCache::Size() const {
  std::shared_lock lock(mu_);
  return map_.size();
}

SettingCache& Cache() {
  static SettingCache* cache = new SettingCache();  // lives until the process ends
  return *cache;
}

void SetClock(NowFunc now) { g_now.store(now, std::memory_order_release); }

Clock::time_point Now() {
  NowFunc f = g_now.load(std::memory_order_acquire);
  return f != nullptr ? f() : Clock::now();
}

// --- Look-ups ----------------------------------------------------------------------

Result<std::string> Text(const context::Context& ctx, redisdb::Client& cli, mongodb::Client& db,
                         const std::string& project) {
  std::shared_ptr<const SettingTime> entry;
  if (Cache().Find(project, entry)) {
    if (!entry) return errors::Fail(kErrCacheValue);
    if (entry->T > Now()) return entry->Data;
  }
  STATUS_TRY_WRAP(auto text, get(ctx, cli, db, project), kErrGet);
  return text;
}

Result<std::string> get(const context::Context& ctx, redisdb::Client& cli, mongodb::Client& db,
                        const std::string& project) {
  STATUS_TRY_WRAP(std::string text, GetByDBAllToOne(ctx, cli, db, project, kSettingCollection), kErrDetail);
  Cache().Put(project, std::make_shared<const SettingTime>(SettingTime{Now() + kFreshFor, text}));
  return text;
}

}  // namespace service::init::cache::setting
