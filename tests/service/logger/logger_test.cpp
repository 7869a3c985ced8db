/*
 * Checks the logger from the pure line formatters up to the process-wide state behind them.
 * FormatText and FormatJSON are called directly with a fixed time, while the fixture tests log
 * through the global functions or a WithContext entry and read the result back from a writer of
 * their own. Output, level, formatter and version are shared by the whole process, so the fixture
 * saves or resets them around each test. The concurrent test depends on the logger's lock, and the
 * fatal ones run in a child process since the call ends it.
 */
#include "service/logger/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace logger = service::logger;
namespace ctxns = service::context;

namespace {

class CaptureWriter : public logger::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    text_ += line;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    std::istringstream in(text_);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Appends byte by byte, yielding in between, without a lock of its own: lines
// stay whole only when the logger serialises the writes.
class SlowWriter : public logger::Writer {
 public:
  void Write(std::string_view line) override {
    for (char c : line) {
      text_ += c;
      if (c == ' ') std::this_thread::yield();
    }
  }
  // Has no lock, so it may be read or cleared only while no thread is logging.
  std::string text_;
};

// Sets TZ for the whole process until the end of the scope. tzset follows each change because
// localtime_r need not look at the variable again by itself.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied at once, as the setenv below may invalidate the pointer from getenv. No value means
    // TZ was unset, which the destructor restores with unsetenv, not with an empty string.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Routes the process-wide logger into a capture and restores it afterwards.
class LoggerTest : public ::testing::Test {
 protected:
  // Saves first, then replaces: the other way round TearDown would put the capture back in place
  // of the former output.
  void SetUp() override {
    saved_out_ = logger::Output();
    saved_level_ = logger::GetLevel();
    saved_version_ = logger::Version();
    logger::SetOutput(out_);
    logger::SetLevel(4);
    logger::SetFormatter("text");
  }
  void TearDown() override {
    logger::SetOutput(saved_out_);
    logger::SetLevel(saved_level_);
    logger::SetVersion(saved_version_);
    logger::SetFormatter("text");
  }
  std::shared_ptr<CaptureWriter> out_ = std::make_shared<CaptureWriter>();
  std::shared_ptr<logger::Writer> saved_out_;
  uint32_t saved_level_ = 4;
  std::string saved_version_;
};

const std::string kTime = "2026-12-16T10:21:42+08:00";

TEST(FormatText, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string value;
    std::string written;
  };
  // An empty value stays bare, while a space, =, :, quote, backslash, control character or
  // non-ASCII letter brings quotes.
  const std::vector<Case> cases = {
      {"abcXYZ019", "abcXYZ019"},
      {"v3.0.4", "v3.0.4"},
      {"a+b-c./d@e^f_g", "a+b-c./d@e^f_g"},
      {"__main__", "__main__"},
      {"", ""},
      {"two words", "\"two words\""},
      {"k=v", "\"k=v\""},
      {"a:b", "\"a:b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {"资产", "\"资产\""},
      {"bell\x07", "\"bell\\x07\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logger::FormatText(logger::Level::kInfo, {{"f", c.value}}, "m", "t"),
              "time=t level=info msg=m f=" + c.written + "\n")
        << c.value;
  }
}

TEST(FormatText, FixedKeysFirstThenFieldsInKeyOrder) {
  std::string line = logger::FormatText(logger::Level::kWarning,
                                        {{"version", "v3.0.4"}, {"tag", "__main__"}, {"b", "2"}}, "资产编号:%s", kTime);
  EXPECT_EQ(line, "time=\"" + kTime + "\" level=warning msg=\"资产编号:%s\" b=2 tag=__main__ version=v3.0.4\n");
}

TEST(FormatJSON, SortedKeysAndEscaping) {
  std::string line = logger::FormatJSON(
      logger::Level::kError, {{"version", "v3.0.4"}, {"tag", "__main__"}, {"a", "<&>"}}, "say \"hi\"\n", kTime);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The break at the end of the message must be escaped, leaving the one that ends the line.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["level"], "error");
  EXPECT_EQ(j["msg"], "say \"hi\"\n");
  EXPECT_EQ(j["time"], kTime);
  EXPECT_EQ(j["a"], "<&>");
  // Keys appear in sorted order in the text itself.
  std::vector<std::size_t> at;
  // A parsed object no longer shows the written order, so the raw text is searched. The quotes
  // around each name keep "a" from matching inside "tag".
  for (const char* k : {"\"a\"", "\"level\"", "\"msg\"", "\"tag\"", "\"time\"", "\"version\""})
    at.push_back(line.find(k));
  for (std::size_t i = 0; i < at.size(); ++i) {
    // npos is the largest size_t, so a missing last key would pass the order check without this.
    ASSERT_NE(at[i], std::string::npos) << i;
    if (i > 0) {
      EXPECT_LT(at[i - 1], at[i]) << line;
    }
  }
  EXPECT_EQ(line.find("<"), std::string::npos) << "'<' must be escaped: " << line;
}

// A field sharing its name with a fixed key moves under a "fields." prefix, so neither value
// overwrites the other.
TEST(FormatJSON, FieldsNamedLikeFixedKeysAreKept) {
  auto j = nlohmann::json::parse(
      logger::FormatJSON(logger::Level::kInfo, {{"msg", "field"}, {"level", "x"}}, "real", kTime));
  EXPECT_EQ(j["msg"], "real");
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["fields.msg"], "field");
  EXPECT_EQ(j["fields.level"], "x");
}

TEST(NowRFC3339, CarriesTheLocalOffset) {
  struct Case {
    const char* tz;
    const char* suffix;
  };
  // POSIX TZ strings count hours west of Greenwich as positive, hence CST-8 is +08:00 and EST5 is
  // -05:00. UTC is written as Z, not +00:00.
  for (const auto& c :
       {Case{"CST-8", "+08:00"}, Case{"UTC0", "Z"}, Case{"EST5", "-05:00"}, Case{"IST-5:30", "+05:30"}}) {
    ScopedTZ tz(c.tz);
    std::string s = logger::NowRFC3339();
    EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)" +
                                               std::string(c.suffix == std::string("Z") ? "Z" : "[+-]\\d\\d:\\d\\d"))))
        << s;
    EXPECT_TRUE(s.ends_with(c.suffix)) << c.tz << ": " << s;
    // The wall-clock part is the local time now.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char hour[8];
    std::strftime(hour, sizeof hour, "T%H:", &tm);
    std::strftime(hour, sizeof hour, "T%H:", &tm);
    EXPECT_NE(s.find(hour), std::string::npos) << c.tz << ": " << s;
  }
}

TEST_F(LoggerTest, WithContextAddsVersionAndContextFields) {
  logger::SetVersion("v3.0.4");
  logger::SetFormatter("json");
  auto ctx = logger::NewTagContext(ctxns::Context::Background(), "__main__");
  logger::WithContext(ctx).Infof("服务启动,版本号:%s,进程号:%d", "v3.0.4", 42);
  // Built on ctx, so it still carries the tag; each of these calls adds one value to those before.
  auto with_all = logger::NewUserIDContext(logger::NewTraceIDContext(ctx, "t-1"), "u-2");
  with_all = logger::NewStackContext(with_all, service::errors::Error("boom").WithStack());
  logger::WithContext(with_all).Printf("p %v", 1.5);
  // The empty tag hides the "__main__" that ctx carries.
  logger::WithContext(logger::NewTagContext(ctx, "")).Errorf("e");

  auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  auto a = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(a["msg"], "服务启动,版本号:v3.0.4,进程号:42");
  EXPECT_EQ(a["level"], "info");
  EXPECT_EQ(a["tag"], "__main__");
  EXPECT_EQ(a["version"], "v3.0.4");
  // Five keys: time, level, msg, tag and version. Trace, user and stack were not set and must not
  // appear as empty fields.
  EXPECT_EQ(a.size(), 5u) << lines[0];

  auto b = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(b["msg"], "p 1.5");
  EXPECT_EQ(b["level"], "info");
  EXPECT_EQ(b["trace_id"], "t-1");
  EXPECT_EQ(b["user_id"], "u-2");
  std::string stack = b["stack"];
  EXPECT_TRUE(stack.starts_with("boom")) << stack;
  EXPECT_GT(stack.size(), std::string("boom").size()) << "the stack is missing";

  // An empty tag is not written; the version always is.
  auto c = nlohmann::json::parse(lines[2]);
  EXPECT_FALSE(c.contains("tag")) << lines[2];
  EXPECT_EQ(c["version"], "v3.0.4");
}

TEST_F(LoggerTest, WithContextOnTextFormAndUnsetVersion) {
  logger::SetVersion("");
  logger::WithContext().Infof("hello");
  auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Matches the whole line, so besides the empty version no field may follow.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(time="[^"]+" level=info msg=hello version=)"))) << lines[0];
}

TEST_F(LoggerTest, ContextAccessors) {
  auto bg = ctxns::Context::Background();
  EXPECT_EQ(logger::FromTagContext(bg), "");
  EXPECT_FALSE(logger::FromStackContext(bg).has_value());
  auto ctx = logger::NewTagContext(logger::NewTraceIDContext(logger::NewUserIDContext(bg, "u"), "t"), "g");
  EXPECT_EQ(logger::FromTagContext(ctx), "g");
  EXPECT_EQ(logger::FromTraceIDContext(ctx), "t");
  EXPECT_EQ(logger::FromUserIDContext(ctx), "u");
  // A value of another type under the key reads as empty.
  auto odd = bg.WithValue(std::string(logger::kTagKey), 5);
  EXPECT_EQ(logger::FromTagContext(odd), "");
  auto not_error = bg.WithValue(std::string(logger::kStackKey), std::string("x"));
  EXPECT_FALSE(logger::FromStackContext(not_error).has_value());
  auto err = logger::NewStackContext(bg, service::errors::Error("bad"));
  ASSERT_TRUE(logger::FromStackContext(err).has_value());
  EXPECT_EQ(logger::FromStackContext(err)->Text(), "bad");
}

// Unlike WithContext, the global functions leave out even a version that is set. The formatter
// change applies from the next line on.
TEST_F(LoggerTest, GlobalFunctionsWriteNoFields) {
  logger::SetVersion("v3.0.4");
  logger::Errorf("x=%d", 1);
  logger::SetFormatter("json");
  logger::Warnf("%s", "w");
  auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(time="[^"]+" level=error msg="x=1")"))) << lines[0];
  auto j = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(j.size(), 3u) << lines[1];
  EXPECT_EQ(j["level"], "warning");
}

// A line is written when its own number is at most the set level: error 2, warning 3, info 4,
// debug 5, trace 6. At 3, for example, warnings and errors pass and info does not. Zero silences
// all six calls, and a huge value works like 6.
TEST_F(LoggerTest, LevelFiltering) {
  struct Case {
    uint32_t level;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {0, {}},
      {2, {"error"}},
      {3, {"warning", "error"}},
      {4, {"info", "warning", "error"}},
      {5, {"debug", "debug", "info", "warning", "error"}},
      {6, {"trace", "debug", "debug", "info", "warning", "error"}},
      {0xFFFFFFFFu, {"trace", "debug", "debug", "info", "warning", "error"}},
  };
  for (const auto& c : cases) {
    // A fresh writer for each case, or lines from the case before would be counted again.
    out_ = std::make_shared<CaptureWriter>();
    logger::SetOutput(out_);
    logger::SetLevel(c.level);
    logger::Tracef("t");
    logger::Debugf("判断电参状态资产运行状态,资产编号:%s,值:%+v", "n1", 1);
    logger::Debugln("a", 1, "b", 2.5);
    logger::WithContext().Infof("i");
    logger::Warnf("w");
    logger::Errorf("e");
    std::vector<std::string> levels;
    for (const auto& l : out_->Lines()) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(l, m, std::regex(" level=([a-z]+) "))) << l;
      levels.push_back(m[1]);
    }
    EXPECT_EQ(levels, c.written) << "level " << c.level;
    EXPECT_EQ(logger::IsLevelEnabled(logger::Level::kDebug), c.level >= 5);
    EXPECT_EQ(logger::IsLevelEnabled(logger::Level::kError), c.level >= 2);
  }
}

TEST_F(LoggerTest, DebuglnSeparatesEveryValueWithASpace) {
  logger::SetLevel(5);
  logger::Debugln("a", "b", 1, 2.5, "c");
  auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=\"a b 1 2.5 c\""), std::string::npos) << lines[0];
}

TEST_F(LoggerTest, MessagesWithPercentAreNotReadAsFormats) {
  // Info takes the text as it stands; read as a format, %s would ask for an argument that is not
  // there.
  logger::WithContext().Info("100%s done");
  auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=\"100%s done\""), std::string::npos) << lines[0];
}

TEST_F(LoggerTest, ConcurrentWritersProduceWholeLines) {
  auto slow = std::make_shared<SlowWriter>();
  logger::SetOutput(slow);
  for (const char* form : {"text", "json"}) {
    slow->text_.clear();
    logger::SetFormatter(form);
    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([t] {
        auto e = logger::WithContext(logger::NewTagContext(ctxns::Context::Background(), "w" + std::to_string(t)));
        for (int i = 0; i < kLines; ++i) {
          // Odd lines go through an entry and even ones through the global function, so both paths
          // must share one lock to keep the writer's text whole.
          if (i % 2)
            e.Infof("thread %d line %d with some words", t, i);
          else
            logger::Warnf("thread %d line %d with some words", t, i);
        }
      });
    }
    for (auto& t : ts) t.join();
    std::istringstream in(slow->text_);
    std::vector<int> seen(kThreads, 0);
    int n = 0;
    std::regex msg(R"(thread (\d) line (\d+) with some words)");
    for (std::string l; std::getline(in, l); ++n) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(l, m, msg)) << l;
      if (std::string(form) == "json") {
        EXPECT_TRUE(nlohmann::json::accept(l)) << l;
      } else {
        ASSERT_TRUE(l.starts_with("time=")) << l;
      }
      ++seen[std::stoi(m[1])];
    }
    // 8 threads with 300 lines each give 2400; the counts per thread then show that no line stands
    // in for a lost one.
    EXPECT_EQ(n, kThreads * kLines);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], kLines) << t;
  }
}

// Fatalf ends the process, so EXPECT_EXIT runs it in a child. The threadsafe style starts the test
// binary anew for that, instead of running on in a bare fork of a process that may have threads.
// The pattern is searched in the child's stderr, hence the output is set there inside the
// statement.
TEST(LoggerDeathTest, FatalfEndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        logger::SetOutput(logger::StderrWriter());
        logger::Fatalf("连接断开: %s", "lost");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"连接断开: lost\"");
  EXPECT_EXIT(
      {
        logger::SetOutput(logger::StderrWriter());
        logger::WithContext(logger::NewTagContext(ctxns::Context::Background(), "mq")).Fatalf("bye");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=bye tag=mq");
}

}  // namespace
