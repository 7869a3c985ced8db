/*
 * Checks the metrics from single formatted values up to a scrape over HTTP, then the process
 * figures read from /proc and the queries in the shipped alert rules and dashboard. The Listener
 * tests start a real server, call the counting functions the way the engine would, and read the
 * result back with Sample and ExpectWellFormed. Those counts live in one engine shared by the
 * whole process, so tests compare with a value read beforehand or ask for a minimum. Two tests
 * need promtool on the PATH, and the last ones read files below STATUS_PACKAGING_DIR and
 * STATUS_DOCS_DIR.
 */
#include "service/metrics/metrics.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/metrics/process.h"
#include "service/metrics/server.h"
#include "testing/env.h"

namespace service::metrics {
namespace {

using namespace std::chrono_literals;

TEST(TextForm, ValuesAndEscapes) {
  struct Case {
    double v;
    std::string want;
  } values[] = {
      {0, "0"},
      {42, "42"},
      {0.25, "0.25"},
      {1e-3, "0.001"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : values) EXPECT_EQ(FormatValue(c.v), c.want) << c.v;

  // Label values stand in quotes, so a quote is escaped there along with the backslash and the
  // line break.
  EXPECT_EQ(EscapeLabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
  EXPECT_EQ(EscapeHelp("a\\b\"c\nd"), "a\\\\b\"c\\nd");  // quotes stay in help texts

  TextWriter w;
  w.Family("x_total", "Things.\nMore", "counter");
  // Labels must come out in the order given, k before j, and a sample without labels has no braces
  // at all.
  w.Sample("x_total", {{"k", "v\"1"}, {"j", "2"}}, uint64_t{7});
  w.Sample("y", {}, int64_t{-3});
  EXPECT_EQ(w.Text(),
            "# HELP x_total Things.\\nMore\n# TYPE x_total counter\n"
            "x_total{k=\"v\\\"1\",j=\"2\"} 7\n"
            "y -3\n");
}

TEST(TextForm, HistogramBucketsAreCumulative) {
  Histogram h({0.01, 0.1, 1});
  // The sum is 0.005 + 0.01 + 0.05 + 2 + 3 = 5.065 s. The runs of 2 s and 3 s lie above the last
  // bound, so they show up in +Inf alone: 4 becomes 6.
  for (auto d : {5ms, 10ms, 50ms, 2000ms, 3000ms}) h.Observe(d);
  h.Observe(-1ms);  // a clock step back counts as zero
  TextWriter w;
  w.HistogramSamples("d_seconds", {{"job", "a"}}, h.Read());
  EXPECT_EQ(w.Text(),
            "d_seconds_bucket{job=\"a\",le=\"0.01\"} 3\n"  // -1ms, 5ms and exactly 10ms
            "d_seconds_bucket{job=\"a\",le=\"0.1\"} 4\n"
            "d_seconds_bucket{job=\"a\",le=\"1\"} 4\n"
            "d_seconds_bucket{job=\"a\",le=\"+Inf\"} 6\n"
            "d_seconds_sum{job=\"a\"} 5.065\n"
            "d_seconds_count{job=\"a\"} 6\n");
}

// Every line of a scrape is a comment or "name{labels} value".
void ExpectWellFormed(const std::string& text) {
  // Static, so the pattern is compiled once and not for each scrape.
  static const std::regex line(
      R"(^(# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .*|[a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*",?)*\})? ([-+]?[0-9.eE+-]+|[+-]Inf|NaN))$)");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A fatal assertion leaves just this function, and the calling test goes on. Without it, end
    // would be npos and end + 1 would wrap to 0, starting the loop over for ever.
    ASSERT_NE(end, std::string::npos) << "no line break at the end";
    std::string l = text.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    start = end + 1;
  }
}

// The value of the sample `series` (name with labels, exactly as written).
double Sample(const std::string& text, const std::string& series) {
  // The line break in front and the space behind pin the whole series: a name that merely ends or
  // begins like it doesn't match. The 2 added below skips these two characters.
  std::size_t at = text.find("\n" + series + " ");
  // NaN equals nothing and is neither above nor below any number, so a missing series fails
  // EXPECT_EQ, EXPECT_GE and EXPECT_LT alike.
  if (at == std::string::npos) return std::nan("");
  at += series.size() + 2;
  return std::stod(text.substr(at, text.find('\n', at) - at));
}

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which the client asks for below. The 300 ms is the
    // age of the last flush tick from which /healthz complains.
    auto built = NewServer("127.0.0.1:0", 300ms);
    ASSERT_TRUE(built) << built.error().Text();
    std::tie(server_, stop_) = std::move(*built);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
    client_->set_read_timeout(5, 0);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at its assertion, and then there is no stop function
    // to call.
    if (stop_) stop_();
  }
  std::shared_ptr<Server> server_;
  errors::CleanupFunc stop_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(Listener, ScrapeShowsWhatTheEngineCounted) {
  auto before = client_->Get("/metrics");
  ASSERT_TRUE(before) << httplib::to_string(before.error());
  // Other tests of this process may have counted already, so the checks below look at the
  // difference from here.
  const double queued0 = Sample(before->body, "status_messages_total{result=\"queued\"}");
  const double rejected0 = Sample(before->body, "status_messages_total{result=\"rejected\"}");
  ASSERT_FALSE(std::isnan(queued0)) << before->body;

  // What the engine's hooks do for three queued messages, one rejected one
  // and a flush that takes the three.
  for (int i = 0; i < 3; ++i) {
    CountMessage(Message::kQueued);
    AddPending(1);
  }
  CountMessage(Message::kRejected);
  CountStoreError();
  // Read after the three AddPending calls and before the flush, so the gauge has to end up exactly
  // 3 lower.
  const double pending = static_cast<double>(Default().pending.Value());
  {
    // The inner scope ends the tick, and that is what records its duration. The 2 ms sleep inside
    // it is the floor for the 0.002 s expected of the sum.
    FlushTick tick;
    tick.Batch(3);
    std::this_thread::sleep_for(2ms);
  }
  JobStats& job = ForJob("scrape_test");
  // Ran reports a finished run directly and counts as "ok". With the second Run below that makes 2
  // ok and 1 failed.
  job.Ran(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)), 1500ms);
  // Two runs through Run: one fails (FailRun on its thread), one does not;
  // a FailRun outside a run counts nowhere.
  FailRun();
  job.Run(std::chrono::system_clock::time_point(std::chrono::seconds(1700000100)), [] { FailRun(); });
  job.Run(std::chrono::system_clock::time_point(std::chrono::seconds(1700000200)), [] {});
  // Read after CountStoreError, which counts for the store as well. From here on just the redis
  // count may move, by one.
  const uint64_t redis0 = ServerErrors(Upstream::kRedis), store0 = ServerErrors(Upstream::kStore);
  CountServerError(Upstream::kRedis);
  CountRefused(7);
  CountPublishFailure(Publish::kRunningTime);
  SetBusConnected(true);

  auto res = client_->Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Refers into res, which has to outlive it.
  const std::string& m = res->body;
  ExpectWellFormed(m);
  EXPECT_EQ(Sample(m, "status_messages_total{result=\"queued\"}"), queued0 + 3) << m;
  EXPECT_EQ(Sample(m, "status_messages_total{result=\"rejected\"}"), rejected0 + 1) << m;
  EXPECT_EQ(Sample(m, "status_pending_updates"), pending - 3) << m;
  EXPECT_GE(Sample(m, "status_flush_duration_seconds_count"), 1) << m;
  EXPECT_GE(Sample(m, "status_flush_duration_seconds_sum"), 0.002) << m;
  EXPECT_GE(Sample(m, "status_store_errors_total"), 1) << m;
  EXPECT_EQ(Sample(m, "status_bus_connected"), 1) << m;
  // The last run wins: its start is the 1700000200 of the second Run, and its near-zero duration
  // has replaced the 1.5 s given to Ran.
  EXPECT_EQ(Sample(m, "status_job_last_run_timestamp_seconds{task=\"scrape_test\"}"), 1700000200) << m;
  EXPECT_LT(Sample(m, "status_job_last_duration_seconds{task=\"scrape_test\"}"), 1.5) << m;
  EXPECT_EQ(Sample(m, "status_job_runs_total{task=\"scrape_test\",result=\"ok\"}"), 2) << m;
  EXPECT_EQ(Sample(m, "status_job_runs_total{task=\"scrape_test\",result=\"failed\"}"), 1) << m;
  // Prometheus attaches its own job label to whatever it scrapes, so the service's label is called
  // task.
  EXPECT_EQ(m.find("job=\""), std::string::npos) << "a label named like Prometheus' target label:\n" << m;
  EXPECT_EQ(Sample(m, "status_server_errors_total{server=\"redis\"}"), static_cast<double>(redis0 + 1)) << m;
  EXPECT_EQ(Sample(m, "status_server_errors_total{server=\"store\"}"), static_cast<double>(store0)) << m;
  EXPECT_GE(Sample(m, "status_server_errors_total{server=\"store\"}"), 1) << m;  // CountStoreError above
  EXPECT_GE(Sample(m, "status_updates_refused_total"), 7) << m;
  EXPECT_GE(Sample(m, "status_publish_failures_total{kind=\"running_time\"}"), 1) << m;
  // The line break appended to each search makes the type match in full, not just as a prefix.
  for (const char* family :
       {"status_messages_total counter", "status_pending_updates gauge", "status_flush_duration_seconds histogram",
        "status_store_errors_total counter", "status_bus_connected gauge",
        "status_job_last_run_timestamp_seconds gauge", "status_job_last_duration_seconds gauge",
        "status_job_runs_total counter", "status_updates_refused_total counter",
        "status_publish_failures_total counter", "status_server_errors_total counter"})
    EXPECT_NE(m.find(std::string("# TYPE ") + family + "\n"), std::string::npos) << family;

  auto other = client_->Get("/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST_F(Listener, HealthFollowsTheBusAndTheFlushTicks) {
  // Without a response the pair is {0, ""}, so the comparison fails instead of reading from an
  // empty result.
  auto health = [&] {
    auto res = client_->Get("/healthz");
    EXPECT_TRUE(res);
    return res ? std::pair{res->status, res->body} : std::pair{0, std::string()};
  };
  // Health needs both a connected bus and a recent tick. The engine is shared, so the test sets
  // both instead of relying on what ran before.
  SetBusConnected(true);
  { FlushTick tick; }
  EXPECT_EQ(health(), (std::pair{200, std::string("ok\n")}));

  SetBusConnected(false);
  // The tick is still fresh at this point, so the bus must be the reason given.
  EXPECT_EQ(health(), (std::pair{503, std::string("bus not connected\n")}));
  SetBusConnected(true);

  // This listener allows 300 ms since the last tick.
  std::this_thread::sleep_for(400ms);
  auto [code, body] = health();
  EXPECT_EQ(code, 503);
  // rfind with position 0 asks whether the body starts with this text; what follows varies with
  // the time passed.
  EXPECT_EQ(body.rfind("last flush tick ended ", 0), 0u) << body;
  { FlushTick tick; }
  EXPECT_EQ(health().first, 200);
}

// promtool from Debian's prometheus package: its absence fails the test, as
// the check would otherwise pass unseen.
std::string Promtool() {
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
      // An empty PATH entry would give "/promtool", a file in the root directory.
      if (dir.empty()) continue;
      const std::string candidate = dir + "/promtool";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return "";
}

// Runs `promtool check metrics` on `text`; its exit status and what it said.
std::pair<int, std::string> PromtoolCheck(const std::string& promtool, const std::string& text) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes running side by side from overwriting each
  // other's file.
  const fs::path file = fs::temp_directory_path() / ("status-scrape-" + std::to_string(::getpid()) + ".txt");
  // The unnamed stream is closed at the end of this statement, so the text is on file before
  // promtool reads it.
  std::ofstream(file) << text;
  // popen reads standard output alone; 2>&1 brings in the error output, where complaints may go.
  const std::string cmd = promtool + " check metrics < " + file.string() + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, "popen failed"};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose returns a wait status, not an exit code. A shell ended by a signal gives -1, which no
  // caller takes for success.
  const int st = ::pclose(p);
  fs::remove(file);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST_F(Listener, ScrapePassesPromtoolWithTheStandardFamilies) {
  const std::string promtool = Promtool();
  ASSERT_FALSE(promtool.empty()) << "promtool is not on the PATH: install Debian's prometheus package "
                                    "(scripts/install-deps.sh does)";
  SetBuildVersion("v9.8.7-test");
  // Every family with samples: a job, a timed flush tick.
  ForJob("promtool_test").Ran(std::chrono::system_clock::now(), 20ms);
  {
    // One update added and one taken, so the shared pending gauge ends where it was.
    FlushTick tick;
    AddPending(1);
    tick.Batch(1);
  }
  auto res = client_->Get("/metrics");
  ASSERT_TRUE(res);
  const std::string& m = res->body;
  ExpectWellFormed(m);
  for (const char* family : {"process_cpu_seconds_total counter", "process_start_time_seconds gauge",
                             "process_virtual_memory_bytes gauge", "process_resident_memory_bytes gauge",
                             "process_open_fds gauge", "process_max_fds gauge", "status_build_info gauge"})
    EXPECT_NE(m.find(std::string("# TYPE ") + family + "\n"), std::string::npos) << family << " in\n" << m;
  EXPECT_EQ(Sample(m, "status_build_info{version=\"v9.8.7-test\"}"), 1) << m;
  // More than 1 MiB: a value left in pages or kilobytes would be likely to fall short of it.
  EXPECT_GT(Sample(m, "process_resident_memory_bytes"), 1 << 20) << m;
  EXPECT_GE(Sample(m, "process_virtual_memory_bytes"), Sample(m, "process_resident_memory_bytes")) << m;
  EXPECT_GT(Sample(m, "process_open_fds"), 2) << m;  // at least the standard streams and the listener
  EXPECT_GE(Sample(m, "process_max_fds"), Sample(m, "process_open_fds")) << m;

  auto [code, said] = PromtoolCheck(promtool, m);
  EXPECT_EQ(code, 0) << said;
  // Silence is required too, so a mere hint from promtool fails the test.
  EXPECT_EQ(said, "") << said;

  // The check catches a fault: a counter without its _total suffix.
  auto [bad_code, bad_said] = PromtoolCheck(promtool, m + "# HELP x_bytes X.\n# TYPE x_bytes counter\nx_bytes 1\n");
  // Shows that the clean result above means something: the same scrape with one bad family added
  // must fail, and the message must name it.
  EXPECT_NE(bad_code, 0) << bad_said;
  EXPECT_NE(bad_said.find("x_bytes"), std::string::npos) << bad_said;
}

// The process figures follow what the process does.
TEST(ProcessFigures, FollowTheProcess) {
  auto before = ReadProcess();
  ASSERT_TRUE(before) << before.error().Text();

  // Descriptors: eight pipes are sixteen more.
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    fds.insert(fds.end(), {p[0], p[1]});
  }
  auto opened = ReadProcess();
  ASSERT_TRUE(opened);
  // An exact difference works because both readings take the same path: a descriptor ReadProcess
  // opens for itself would be in both and cancel out. Nothing else may open files in between.
  EXPECT_EQ(opened->open_fds, before->open_fds + 16);
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(ReadProcess()->open_fds, before->open_fds);

  // Memory: 64 MiB touched.
  constexpr std::size_t kBlock = 64u << 20;
  std::unique_ptr<char[]> block(new char[kBlock]);
  // Memory from new is merely reserved; writing to every page makes it resident. Without this the
  // virtual size would grow and the resident size hardly.
  std::memset(block.get(), 1, kBlock);
  auto grown = ReadProcess();
  ASSERT_TRUE(grown);
  // 4 MiB of slack for memory the process gives back meanwhile: growth of 60 MiB is enough.
  EXPECT_GE(grown->resident_memory_bytes, before->resident_memory_bytes + kBlock - (4u << 20));
  EXPECT_GE(grown->virtual_memory_bytes, before->virtual_memory_bytes + kBlock - (4u << 20));
  // The volatile read uses the block, so the compiler can't drop the allocation and the memset as
  // having no effect.
  volatile char keep = block[kBlock - 1];
  (void)keep;
  block.reset();

  // CPU: 300 ms of work, as the kernel's own process clock counts it (the
  // machine may be busy: wall time says little).
  auto process_cpu = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  // The order of the four readings matters. ref0 is taken before cpu0 and ref1 after cpu1, so the
  // reference span encloses the measured one and can serve as its upper bound; 0.05 s covers the
  // rounding to ticks.
  const double ref0 = process_cpu();
  const double cpu0 = ReadProcess()->cpu_seconds;
  volatile uint64_t x = 0;
  while (process_cpu() - ref0 < 0.3) x = x + 1;
  const double cpu1 = ReadProcess()->cpu_seconds;
  const double ref1 = process_cpu();
  // /proc counts whole clock ticks (10 ms), user and system time apart.
  EXPECT_GE(cpu1 - cpu0, 0.3 - 0.05);
  EXPECT_LE(cpu1 - cpu0, ref1 - ref0 + 0.05);

  // The soft limit on descriptors.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  rlimit lower = lim;
  // A soft limit above the hard one is refused, hence the minimum. The hard limit stays as it is,
  // since an ordinary process couldn't raise it again.
  lower.rlim_cur = std::min<rlim_t>(lim.rlim_max, 777);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
  auto limited = ReadProcess();
  // Put back before the result is looked at, so a failed assertion can't leave the later tests
  // with the low limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->max_fds, static_cast<int64_t>(lower.rlim_cur));
}

// The start time of a process started now is now (to the second the boot
// time is given in).
TEST(ProcessFigures, StartTimeOfAChildStartedNow) {
  // Taken before the fork, and t1 after it, so the child's start lies between the two.
  const double t0 = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child just waits to be killed, which keeps its /proc entry in place. _exit would end it
  // without running the exit handlers it shares with the test process.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const double t1 = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Has to come before the kill: a dead process has no resident memory, and once waited for it has
  // no /proc entry.
  auto stats = ReadProcess("/proc/" + std::to_string(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(stats) << stats.error().Text();
  // The boot time is in whole seconds and the start in clock ticks, so their sum can miss by about
  // a second; 1.5 s allows for that.
  EXPECT_GE(stats->start_time_seconds, t0 - 1.5);
  EXPECT_LE(stats->start_time_seconds, t1 + 1.5);
  EXPECT_GT(stats->resident_memory_bytes, 0u);
}

// The files as the kernel writes them, in a /proc of the test's own.
TEST(ProcessFigures, ReadFromProcFiles) {
  namespace fs = std::filesystem;
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/status-proc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  // The made-up files are built from this machine's tick and page size, so the expected figures
  // hold whatever these are.
  const long tick = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  // Fields 3 to 24 after the command name: utime 14, stime 15, starttime 22,
  // vsize 23, rss 24.
  auto stat = [&](const std::string& comm) {
    // With 100 ticks a second this gives utime 300, stime 50 and starttime 5000. The name is put
    // in unescaped, as the kernel does: for "st) (x y" the fields must be counted from the last
    // parenthesis, as the first one would shift them.
    return "4242 (" + comm + ") S 1 4242 4242 0 -1 4194560 100 0 0 0 " + std::to_string(3 * tick) + " " +
           std::to_string(tick / 2) + " 0 0 20 0 9 0 " + std::to_string(50 * tick) + " 1048576000 2560 " +
           "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  };
  const std::string limits =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max cpu time              unlimited            unlimited            seconds   \n"
      "Max open files            1024                 524288               files     \n";
  struct Case {
    std::string name, stat, limits, proc_stat;
    int fds;
    bool ok;
    std::string error;  // part of the error text
  } cases[] = {
      {"plain", stat("status"), limits, "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n", 5, true, ""},
      {"command name with spaces and parentheses", stat("st) (x y"), limits, "btime 1700000000\n", 0, true, ""},
      {"unlimited descriptors", stat("status"),
       "Limit  Soft Limit  Hard Limit  Units\nMax open files            unlimited            unlimited            "
       "files\n",
       "btime 1700000000\n", 1, true, ""},
      {"stat cut short", "4242 (status) S 1 4242\n", limits, "btime 1700000000\n", 0, false, "/stat"},
      {"no boot time", stat("status"), limits, "cpu 1 2 3\n", 0, false, "no btime"},
      {"no descriptor limit", stat("status"), "Limit Soft Limit\n", "btime 1700000000\n", 0, false, "Max open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root / "pid";
    // Starts each case from an empty directory. Otherwise the five fd entries of the first case
    // would still be there in the second, which expects none.
    fs::remove_all(dir);
    fs::create_directories(dir / "fd");
    std::ofstream(dir / "stat") << c.stat;
    std::ofstream(dir / "limits") << c.limits;
    // The system-wide stat, which holds the boot time, lies in the root; the one written above
    // belongs to the process.
    std::ofstream(root / "stat") << c.proc_stat;
    for (int i = 0; i < c.fds; ++i) std::ofstream(dir / "fd" / std::to_string(i));
    auto got = ReadProcess(dir.string(), root.string());
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Text());
    if (!c.ok) {
      EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
      continue;
    }
    // 3 s of user time plus half a second of system time. The division repeats the integer tick /
    // 2 of the file, so an odd tick rate also comes out right.
    EXPECT_DOUBLE_EQ(got->cpu_seconds, 3.0 + static_cast<double>(tick / 2) / static_cast<double>(tick));
    // Boot at 1700000000 plus a start 50 s later.
    EXPECT_DOUBLE_EQ(got->start_time_seconds, 1700000050.0);
    EXPECT_EQ(got->virtual_memory_bytes, 1048576000u);
    // rss is in pages: with pages of 4096 bytes, 2560 of them are 10485760 bytes.
    EXPECT_EQ(got->resident_memory_bytes, 2560u * static_cast<uint64_t>(page));
    EXPECT_EQ(got->open_fds, static_cast<uint64_t>(c.fds));
    // "unlimited" is reported as -1; otherwise it is the soft limit, 1024, and not the hard one,
    // 524288.
    EXPECT_EQ(got->max_fds, c.name == "unlimited descriptors" ? -1 : 1024);
  }
  fs::remove_all(root);
}

TEST(Health, NoTickYetIsUnhealthy) {
  // An engine of its own, as the shared one may have ticked in an earlier test. The bus is set to
  // connected so that the missing tick is the reason given.
  Engine e;
  e.bus_connected.Set(1);
  auto h = Check(e, std::chrono::steady_clock::now(), 5s);
  EXPECT_FALSE(h.ok);
  EXPECT_EQ(h.reason, "no flush tick yet");
}

TEST(NewServer, RefusesBadAddressesAndBusyPorts) {
  // In turn: nothing at all, no host, no port, a port that isn't a number, one above 65535, an
  // IPv6 address without brackets, and an octet above 255.
  for (std::string addr : {"", "9464", "127.0.0.1:", "127.0.0.1:x", "127.0.0.1:70000", "::1:9464", "256.1.1.1:0"}) {
    auto built = NewServer(addr);
    EXPECT_FALSE(built) << addr;
    if (!built) {
      // The error must quote the address it refuses. An empty one can't be looked for, so there
      // the word "metrics" has to appear.
      EXPECT_NE(built.error().Text().find(addr.empty() ? "metrics" : addr), std::string::npos) << addr;
    }
  }
  auto first = NewServer("127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().Text();
  auto busy = NewServer("127.0.0.1:" + std::to_string(first->first->Port()));
  EXPECT_FALSE(busy);
  // first is a pair of server and stop function. The port is asked for once more after the stop,
  // so the server must still know its number then.
  first->second();
  // Once stopped, the port is free again.
  auto again = NewServer("127.0.0.1:" + std::to_string(first->first->Port()));
  EXPECT_TRUE(again) << again.error().Text();
  if (again) again->second();
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  // A file that can't be opened gives an empty string, which the callers have to check for.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The alert rules and the dashboard that ship with the package ask only for
// series the service renders, with the labels it gives them (a rule on a
// renamed metric or label would never fire), and every dashboard query
// parses (promtool checks them as recording rules).
TEST(ShippedQueries, NameOnlyWhatTheServiceRenders) {
  const std::string rules = ReadText(std::string(STATUS_PACKAGING_DIR) + "/status.rules.yml");
  const std::string dashboard = ReadText(std::string(STATUS_PACKAGING_DIR) + "/status.dashboard.json");
  ASSERT_FALSE(rules.empty());
  ASSERT_FALSE(dashboard.empty());
  // Gives the per-task families samples, since the label check below can find a label just on a
  // rendered sample.
  for (const char* job : {"flush", "online_check", "running_time", "deadline"}) ForJob(job);
  const std::string scrape = Render(Default());

  // Group 1 is the metric name and group 4 what stands between the braces, empty if there are
  // none.
  const std::regex metric("\\b((status|process)_[a-z_]+)(\\{([^}]*)\\})?");
  // The optional backslash is there because the dashboard is JSON and writes its quotes as \". For
  // job=~\"$job\" group 1 is job and group 2 the $; for a fixed value group 2 is empty.
  const std::regex label("([a-z_]+)\\s*=~?\\s*\\\\?\"(\\$?)");
  int names = 0;
  for (const std::string* text : {&rules, &dashboard}) {
    for (std::sregex_iterator it(text->begin(), text->end(), metric), end; it != end; ++it) {
      std::string name = (*it)[1].str();
      // A histogram is asked for by its series.
      const std::string family = std::regex_replace(name, std::regex("_(bucket|sum|count)$"), "");
      // The TYPE line carries the family name: status_flush_duration_seconds_bucket is looked up
      // as status_flush_duration_seconds.
      EXPECT_NE(scrape.find("# TYPE " + family + " "), std::string::npos) << name << " is not rendered";
      ++names;
      const std::string labels = (*it)[4].str();
      for (std::sregex_iterator l(labels.begin(), labels.end(), label); l != end; ++l) {
        const std::string key = (*l)[1].str();
        // The target's labels, added by Prometheus, asked for by the
        // dashboard's variables only.
        if ((key == "job" || key == "instance") && (*l)[2].str() == "$") continue;
        // Searches with the full series name, suffix included, so that le is found on the _bucket
        // lines. The \b keeps a key from matching the tail of a longer one.
        EXPECT_TRUE(std::regex_search(scrape, std::regex("\\n" + name + "\\{[^}]*\\b" + key + "=")))
            << name << " has no label " << key;
      }
    }
  }
  // If the pattern stopped matching, the loops would check nothing and pass; this minimum prevents
  // it.
  EXPECT_GT(names, 20);

  // Every dashboard query, with its variables filled, as a recording rule.
  const std::string promtool = Promtool();
  ASSERT_FALSE(promtool.empty()) << "promtool is not on the PATH";
  namespace fs = std::filesystem;
  const fs::path file = fs::temp_directory_path() / ("status-dashboard-" + std::to_string(::getpid()) + ".yml");
  {
    // The scope closes the stream, so the file is complete when promtool opens it.
    std::ofstream out(file);
    out << "groups:\n  - name: dashboard\n    rules:\n";
    // Takes a JSON string up to its first unescaped quote, stepping over pairs such as \".
    const std::regex expr("\"expr\": \"((\\\\.|[^\"\\\\])*)\"");
    int n = 0;
    for (std::sregex_iterator it(dashboard.begin(), dashboard.end(), expr), end; it != end; ++it) {
      std::string q = std::regex_replace((*it)[1].str(), std::regex("\\\\\""), "\"");
      // The variables mean nothing to promtool. As .* they leave a valid matcher: job=~"$job"
      // becomes job=~".*".
      q = std::regex_replace(q, std::regex("\\$(job|instance)"), ".*");
      // In a single-quoted YAML string a quote is written twice.
      std::string quoted = std::regex_replace(q, std::regex("'"), "''");
      // The running number gives each rule its own name, dashboard:q0, dashboard:q1 and so on,
      // which tells the queries apart in promtool's output.
      out << "      - record: dashboard:q" << n++ << "\n        expr: '" << quoted << "'\n";
    }
    EXPECT_GT(n, 10);
  }
  const std::string cmd = promtool + " check rules " + file.string() + " 2>&1";
  std::string said;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  while (std::size_t k = std::fread(buf, 1, sizeof buf, p)) said.append(buf, k);
  const int st = ::pclose(p);
  fs::remove(file);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << said;
}

// docs/operations.md shows each shipped alert with its expression as the
// rules file has it.
TEST(ShippedQueries, TheOperationsGuideShowsEveryAlertAsShipped) {
  const std::string rules = ReadText(std::string(STATUS_PACKAGING_DIR) + "/status.rules.yml");
  const std::string guide = ReadText(std::string(STATUS_DOCS_DIR) + "/operations.md");
  ASSERT_FALSE(guide.empty());
  // Expects expr on the line right below the alert's name and on one line. An alert with another
  // key in between isn't matched and makes the count at the end fall short.
  const std::regex alert("- alert: (\\S+)\\n\\s+expr: ([^\\n]+)\\n");
  int alerts = 0;
  for (std::sregex_iterator it(rules.begin(), rules.end(), alert), end; it != end; ++it, ++alerts) {
    const std::string name = (*it)[1].str();
    // In a table cell a "|" is written "\|".
    const std::string expr = std::regex_replace((*it)[2].str(), std::regex("\\|"), "\\|");
    // Looks for the two table cells exactly as written, backquotes and spaces included, so a
    // changed threshold in the rules fails here until the guide follows.
    EXPECT_NE(guide.find("| `" + name + "` | `" + expr + "` |"), std::string::npos) << name << ": " << expr;
  }
  // Adding or removing an alert in the rules file means changing this number too.
  EXPECT_EQ(alerts, 8);
}

}  // namespace
}  // namespace service::metrics
