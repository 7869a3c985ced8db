// Lines written at most once per period, with the count of those left out.
#include "service/logger/limited.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/logger/limited_peer.h"

namespace logger = service::logger;

namespace {

using namespace std::chrono_literals;

// Keeps level and message of every JSON line.
class Sink : public logger::Writer {
 public:
  void Write(std::string_view line) override {
    // Throws on a line that isn't JSON, which is why SetUp selects the json formatter before the
    // sink is attached.
    auto v = nlohmann::json::parse(line);
    std::lock_guard lk(mu_);
    lines_.push_back(v.value("level", "") + ": " + v.value("msg", ""));
  }
  std::vector<std::string> Take() {
    // Empties the list as it returns it, so each check sees just the lines written since the
    // previous Take().
    std::lock_guard lk(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class LimitedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetFormatter("json");
    logger::SetLevel(4);
    logger::SetOutput(sink_);
    logger::LimitedPeer::SetClock(&Now);
  }
  void TearDown() override {
    // Clock, output and formatter are shared by the process and would otherwise reach into later
    // tests.
    logger::LimitedPeer::SetClock(nullptr);
    logger::SetOutput(nullptr);
    logger::SetFormatter("text");
  }
  static void Advance(std::chrono::milliseconds d) { offset_ms_ += d.count(); }
  static logger::Limited::Clock::time_point Now() {
    return logger::Limited::Clock::time_point(std::chrono::milliseconds(offset_ms_.load()));
  }

  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  // Atomic because the concurrent test reads the clock from eight threads. It isn't set back
  // between tests; each test builds its own Limited, so only differences in time matter.
  static inline std::atomic<int64_t> offset_ms_{1'000'000};
};

TEST_F(LimitedTest, OneLinePerPeriodThenTheCountLeftOut) {
  logger::Limited failed(10s);
  // The clock stands still here: the first call writes, the other four are counted.
  for (int i = 0; i < 5; ++i) failed.Errorf("发送失败:%s", "第" + std::to_string(i) + "次");
  EXPECT_EQ(sink_->Take(), std::vector<std::string>{"error: 发送失败:第0次"});
  EXPECT_EQ(failed.Suppressed(), 4u);

  // Still inside the period: counted only.
  Advance(9999ms);
  failed.Errorf("发送失败:%s", "x");
  EXPECT_TRUE(sink_->Take().empty());

  // The period is counted from the last line written, not from the last try.
  Advance(1ms);
  // 9999 ms + 1 ms is exactly the 10 s period, so "y" is written. Its count of 5 is the four from
  // the loop plus "x"; "z" then starts a new count at 1.
  failed.Errorf("发送失败:%s", "y");
  failed.Errorf("发送失败:%s", "z");
  EXPECT_EQ(sink_->Take(), std::vector<std::string>{"error: 发送失败:y(另有5条同类日志未输出)"});
  EXPECT_EQ(failed.Suppressed(), 1u);

  // Nothing left out since: no count.
  Advance(10s);
  failed.Warnf("w");
  Advance(10s);
  failed.Warnf("w");
  EXPECT_EQ(sink_->Take(), (std::vector<std::string>{"warning: w(另有1条同类日志未输出)", "warning: w"}));
}

TEST_F(LimitedTest, KindsAreApartAndDisabledLevelsCountNothing) {
  logger::Limited a(1min), b(1min);
  a.Errorf("a");
  b.Errorf("b");
  a.Errorf("a");
  EXPECT_EQ(sink_->Take(), (std::vector<std::string>{"error: a", "error: b"}));

  logger::SetLevel(1);
  // b is still inside its minute, so an enabled call would raise the count to 1. At level 1 an
  // error line is off and leaves it at 0.
  b.Errorf("b");
  EXPECT_EQ(b.Suppressed(), 0u);
  logger::SetLevel(4);
}

TEST_F(LimitedTest, ConcurrentFailuresWriteOneLineAndCountTheRest) {
  logger::Limited failed(1h);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) failed.Errorf("f");
    });
  for (auto& t : threads) t.join();
  // 8 threads × 1000 calls are 8000: one line and 7999 counted. The test clock never moves, so the
  // hour can't run out midway.
  EXPECT_EQ(sink_->Take().size(), 1u);
  EXPECT_EQ(failed.Suppressed(), 7999u);
}

}  // namespace
