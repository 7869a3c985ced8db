/*
 * Answers settings look-ups from one in-process text per project and refills it from the document
 * store when it is absent or stale. Text does the look-up and falls through to get, which replaces
 * the entry only after a successful read. Filling and freshness check both go by Now, so a
 * replaced clock moves them together.
 */
#include "service/init/cache/setting/setting.h"

#include <atomic>

#include "service/errors/wrap.h"
#include "service/init/cache/cache.h"
#include "service/init/cache/setting/clock.h"

namespace service::init::cache::setting {

namespace {

constexpr const char* kSettingCollection = "setting";

// Null means the steady clock; atomic because look-ups on other threads may read it during
// SetClock.
std::atomic<NowFunc> g_now{nullptr};

}  // namespace

// --- SettingCache ------------------------------------------------------------------

SettingCache& Cache() {
  // Never deleted, so a thread still running during static destruction finds a live map.
  static SettingCache* cache = new SettingCache(&Now);  // lives until the process ends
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
    if (Cache().IsFresh(*entry)) return entry->Data;
  }
  STATUS_TRY(auto text, errors::Wrapped(get(ctx, cli, db, project), kErrGet));
  return text;
}

Result<std::string> get(const context::Context& ctx, redisdb::Client& cli, mongodb::Client& db,
                        const std::string& project) {
  STATUS_TRY(std::string text, errors::Wrapped(GetByDBAllToOne(ctx, cli, db, project, kSettingCollection), kErrDetail));
  Cache().Put(project, text, kFreshFor);
  return text;
}

}  // namespace service::init::cache::setting
