/*
 * Checks NewLogger, which applies a config::Log to the process-wide logger: level, format and
 * where lines go. The tests configure it, then log through slog and read the file back, or compare
 * slog::Output() with the writer expected. Because that logger is shared state, the fixture saves
 * the writer and level before each test and puts them back afterwards. A config that is refused
 * leaves the previous writer in place.
 */
#include "service/init/logger/logger.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "fixture.h"
#include "service/logger/logger.h"

namespace il = service::init::logger;
namespace slog = service::logger;

namespace {

// Restores the process-wide logger after each test.
class NewLoggerTest : public RotateFixture {
 protected:
  void SetUp() override {
    // The base goes first here and last in TearDown, so the logger has let go of its test file
    // before the folder is removed.
    RotateFixture::SetUp();
    saved_out_ = slog::Output();
    saved_level_ = slog::GetLevel();
  }
  void TearDown() override {
    slog::SetOutput(saved_out_);
    slog::SetLevel(saved_level_);
    slog::SetFormatter("text");
    RotateFixture::TearDown();
  }
  std::shared_ptr<slog::Writer> saved_out_;
  uint32_t saved_level_ = 4;
};

TEST_F(NewLoggerTest, FileOutputWritesJSONLinesThroughTheLink) {
  service::config::Log c;
  c.Level = 4;
  c.Format = "json";
  c.Output = "file";
  c.OutputFile = Path("logs/status.log");
  // In minutes: 60 gives one file an hour.
  c.RotationTime = 60;
  c.MaxAge = 10080;
  auto cleanup = il::NewLogger(c);
  ASSERT_TRUE(cleanup.has_value()) << cleanup.error().Text();
  slog::SetVersion("v3.0.4");
  // Debug lines are off at level 4, so only the two later calls reach the file.
  slog::Debugf("判断电参状态资产运行状态,资产编号:%s,值:%+v", "n1", 1);
  slog::WithContext(slog::NewTagContext(service::context::Context::Background(), "__main__")).Infof("started");
  (*cleanup)();  // does nothing: the writer stays usable
  slog::Errorf("after clean-up");

  // Read while the writer is still installed, so a line has to be in the file once its call
  // returns.
  auto lines = Lines(Path("logs/status.log"));
  ASSERT_EQ(lines.size(), 2u);
  auto a = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(a["msg"], "started");
  EXPECT_EQ(a["tag"], "__main__");
  EXPECT_EQ(a["version"], "v3.0.4");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["level"], "error");
  // Hourly file names: status.log.YYYYMMDDHH00.
  std::vector<std::string> names = Names("logs");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "status.log");
  EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(status\.log\.\d{10}00)"))) << names[1];
}

TEST_F(NewLoggerTest, LevelFiveWritesDebugLines) {
  service::config::Log c;
  c.Level = 5;
  c.Output = "file";
  c.OutputFile = Path("status.log");
  c.RotationTime = 60;
  ASSERT_TRUE(il::NewLogger(c).has_value());
  slog::Debugf("判断电参状态资产运行状态,资产编号:%s,值:%+v", "n1", 1);
  auto lines = Lines(Path("status.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=debug msg=\"判断电参状态资产运行状态,资产编号:n1,值:"), std::string::npos) << lines[0];
}

TEST_F(NewLoggerTest, Destinations) {
  struct Case {
    std::string output;
    std::string file;
    std::shared_ptr<slog::Writer> want;  // nullptr: unchanged
  };
  const std::vector<Case> cases = {
      {"stdout", "", slog::StdoutWriter()},
      {"stderr", "", slog::StderrWriter()},
      {"console", "", nullptr},
      {"", "", nullptr},
      {"file", "", nullptr},
  };
  for (const auto& c : cases) {
    struct Null : slog::Writer {
      void Write(std::string_view) override {}
    };
    // A new writer for each case, so an unchanged output cannot be mistaken for one left by the
    // case before.
    auto before = std::make_shared<Null>();
    slog::SetOutput(before);
    service::config::Log cfg;
    cfg.Level = 4;
    cfg.Output = c.output;
    cfg.OutputFile = c.file;
    ASSERT_TRUE(il::NewLogger(cfg).has_value()) << c.output;
    EXPECT_EQ(slog::Output(), c.want ? c.want : before) << c.output;
  }
}

TEST_F(NewLoggerTest, WriterErrorsAreReturned) {
  service::config::Log c;
  c.Level = 4;
  c.Output = "file";
  c.OutputFile = Path("status.log");
  c.RotationTime = 60;
  c.MaxAge = 10080;
  c.RotationCount = 5;
  auto before = slog::Output();
  auto r = il::NewLogger(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "options MaxAge and RotationCount cannot be both set");
  EXPECT_EQ(slog::Output(), before);

  // Clears the first conflict, so the lone % in the file name is what fails next.
  c.RotationCount = 0;
  c.OutputFile = Path("100%");
  r = il::NewLogger(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid strftime pattern");
  EXPECT_TRUE(Names().empty());
}

TEST_F(NewLoggerTest, LevelAndFormatAreApplied) {
  service::config::Log c;
  c.Level = 2;
  c.Format = "json";
  // Output is empty, so the writer stays and only level and format change; level 2 shuts out
  // warnings.
  ASSERT_TRUE(il::NewLogger(c).has_value());
  EXPECT_EQ(slog::GetLevel(), 2u);
  EXPECT_FALSE(slog::IsLevelEnabled(slog::Level::kWarning));
  c.Level = -1;  // stored unsigned: everything is written
  ASSERT_TRUE(il::NewLogger(c).has_value());
  // As a 32-bit unsigned number -1 is 4294967295, far above kTrace.
  EXPECT_TRUE(slog::IsLevelEnabled(slog::Level::kTrace));
}

}  // namespace
