#include "service/util/syncx/timed_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace service::util::syncx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Mutual exclusion under contention: a counter that is read, yielded on and
// written back loses increments unless every section is exclusive.
TEST(TimedMutex, SectionsAreExclusiveWhicheverWayTheyLock) {
  TimedMutex mu;
  long counter = 0;
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::unique_lock lk(mu, std::defer_lock);
        switch ((t + i) % 3) {
          case 0: lk.lock(); break;
          case 1:
            while (!lk.try_lock()) std::this_thread::yield();
            break;
          default: ASSERT_TRUE(lk.try_lock_for(10s));
        }
        long seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, kThreads * kEach);
}

TEST(TimedMutex, TimedLocksGiveUpAtTheirLimitAndTakeAReleasedMutex) {
  TimedMutex mu;
  mu.lock();
  EXPECT_FALSE(mu.try_lock());
  auto t0 = Clock::now();
  EXPECT_FALSE(mu.try_lock_for(100ms));
  EXPECT_GE(Clock::now() - t0, 100ms);
  EXPECT_FALSE(mu.try_lock_until(std::chrono::system_clock::now() + 50ms));

  // Released while another thread waits: that thread gets it well before
  // its limit.
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    got = mu.try_lock_for(10s);
    if (got) mu.unlock();
  });
  std::this_thread::sleep_for(50ms);
  t0 = Clock::now();
  mu.unlock();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace service::util::syncx
