// The notification protocol as a service manager sees it: a unix datagram
// socket of the test's own plays the manager's NOTIFY_SOCKET.
#include "service/systemd/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "service/init/cron/cron.h"

namespace service::systemd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The manager's end: a bound datagram socket, named by NOTIFY_SOCKET while
// the fixture lives.
class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/status-notify-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "notify").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path_.size(), sizeof addr.sun_path);
    path_.copy(addr.sun_path, path_.size());
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
  }
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    if (fd_ >= 0) ::close(fd_);
    fs::remove_all(dir_);
  }

  // The datagrams that arrive within `wait` (each as sent).
  std::vector<std::string> Received(std::chrono::milliseconds wait) {
    std::vector<std::string> got;
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) return got;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) return got;
      got.emplace_back(buf, static_cast<std::size_t>(n));
    }
  }

  fs::path dir_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(Manager, StatesArriveAsSent) {
  EXPECT_TRUE(Ready());
  EXPECT_TRUE(Stopping());
  EXPECT_TRUE(Status("订阅数据主题失败:broker\nrefused"));
  EXPECT_TRUE(Notify("WATCHDOG=1"));
  EXPECT_EQ(Received(200ms), (std::vector<std::string>{"READY=1", "STOPPING=1",
                                                       "STATUS=订阅数据主题失败:broker refused", "WATCHDOG=1"}));
}

TEST_F(Manager, WithoutAManagerNothingIsSent) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(Ready());
  EXPECT_FALSE(Stopping());
  EXPECT_FALSE(Status("x"));
  EXPECT_TRUE(Received(100ms).empty());
  // A manager that went away: the send fails and says so.
  ::setenv("NOTIFY_SOCKET", (dir_ / "gone").c_str(), 1);
  EXPECT_FALSE(Ready());
}

TEST_F(Manager, WatchdogIntervalIsTheOneAskedOfThisProcess) {
  struct Case {
    const char* usec;
    std::string pid;  // empty: WATCHDOG_PID unset
    std::chrono::microseconds want;
  } cases[] = {
      {nullptr, "", 0us},
      {"2000000", "", 2s},
      {"90000000", std::to_string(::getpid()), 90s},
      {"2000000", std::to_string(::getpid() + 1), 0us},  // meant for another process
      {"0", "", 0us},
      {"soon", "", 0us},
  };
  for (const auto& c : cases) {
    if (c.usec)
      ::setenv("WATCHDOG_USEC", c.usec, 1);
    else
      ::unsetenv("WATCHDOG_USEC");
    if (c.pid.empty())
      ::unsetenv("WATCHDOG_PID");
    else
      ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    EXPECT_EQ(WatchdogInterval(), c.want) << (c.usec ? c.usec : "unset") << " pid " << c.pid;
  }
}

TEST(Watchdog, BeatsOnlyWhenProgressMoved) {
  int64_t progress = 0;
  bool accept = true;
  std::vector<std::string> sent;
  Watchdog dog([&] { return progress; },
               [&](std::string_view s) {
                 if (accept) sent.emplace_back(s);
                 return accept;
               });
  struct Step {
    int64_t progress;
    bool accept;
    bool beats;
  } steps[] = {
      {0, true, false},    // no round ended yet
      {10, true, true},    // the first round
      {10, true, false},   // nothing since
      {11, false, false},  // a failed send is not counted as a beat
      {11, true, true},    // ... so the next beat sends it
      {12, true, true},   {12, true, false},
  };
  std::size_t want_sent = 0;
  for (const auto& s : steps) {
    progress = s.progress;
    accept = s.accept;
    EXPECT_EQ(dog.Beat(), s.beats) << "progress " << s.progress;
    if (s.beats) ++want_sent;
  }
  EXPECT_EQ(sent, std::vector<std::string>(want_sent, "WATCHDOG=1"));
}

// On a running scheduler: the beat goes out while rounds end and stops when
// they stop, so the manager's watchdog runs out.
TEST_F(Manager, WatchTicksFeedsTheWatchdogWhileRoundsEnd) {
  auto built = service::init::cron::InitCron();
  ASSERT_TRUE(built);
  auto [scheduler, stop] = std::move(*built);
  std::atomic<int64_t> rounds{0};
  auto progress = [&] { return rounds.load(); };

  // No watchdog asked for: nothing is registered.
  auto none = WatchTicks(*scheduler, progress);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);
  EXPECT_TRUE(scheduler->Entries().empty());

  ::setenv("WATCHDOG_USEC", "3000000", 1);
  auto watched = WatchTicks(*scheduler, progress);
  ASSERT_TRUE(watched) << watched.error().Text();
  EXPECT_TRUE(*watched);
  EXPECT_EQ(scheduler->Entries().size(), 1u);

  // Rounds end every 200 ms: a beat every second.
  std::atomic<bool> running{true};
  std::thread rounds_thread([&] {
    while (running) {
      rounds.fetch_add(1);
      std::this_thread::sleep_for(200ms);
    }
  });
  auto beats = Received(3500ms);
  running = false;
  rounds_thread.join();
  // Three or four second marks pass; a busy machine may fire one late.
  EXPECT_GE(beats.size(), 2u);
  EXPECT_LE(beats.size(), 5u);
  for (const auto& b : beats) EXPECT_EQ(b, "WATCHDOG=1");

  // No round ends any more: at most the beat of the last round, then silence.
  (void)Received(1100ms);
  EXPECT_TRUE(Received(2500ms).empty());

  // Rounds again: beats again.
  rounds.fetch_add(1);
  EXPECT_EQ(Received(1500ms), std::vector<std::string>{"WATCHDOG=1"});
  stop();
  // A beat still running reads the environment the fixture changes next.
  for (int i = 0; i < 200 && scheduler->ActiveRuns() > 0; ++i) std::this_thread::sleep_for(10ms);
}

}  // namespace
}  // namespace service::systemd
