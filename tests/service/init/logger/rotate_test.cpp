/*
 * Checks the rotating log writer: it cuts the clock's time to an interval, turns it into a file
 * name with a strftime pattern, and appends lines there until the interval or the size limit is
 * passed. A link can follow the current file, and old files are removed by age or by number. Make
 * builds a writer whose clock is now_, so a test moves time by assigning to it, writes, and
 * inspects the folder. The removal tests use the real time instead, because Touch sets file times
 * relative to it.
 */
#include "service/init/logger/rotate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "fixture.h"

namespace il = service::init::logger;
using namespace std::chrono_literals;

namespace {

class RotatingWriterTest : public RotateFixture {
 protected:
  // A writer on dir/status.log whose clock reads now_.
  std::shared_ptr<il::RotatingWriter> Make(il::RotateOptions o) {
    if (o.pattern.empty()) o.pattern = Path("status.log") + ".%Y%m%d%H%M";
    // The lambda keeps this, so no writer may be used after its fixture is gone; now_ is atomic
    // because several threads may write at once.
    o.clock = [this] { return now_.load(); };
    auto w = il::RotatingWriter::New(std::move(o));
    EXPECT_TRUE(w.has_value()) << w.error().Text();
    return w ? *w : nullptr;
  }
  std::atomic<TimePoint> now_{Local(2024, 5, 6, 12, 34, 56)};
};

TEST_F(RotatingWriterTest, NamesFollowTheIntervalInLocalTime) {
  struct Case {
    int minutes;
    std::string name;
  };
  // 12:34 is cut to 12:30 for 10 minutes. A day is cut at local midnight, not at midnight UTC,
  // which would be 08:00 in this zone; zero and negative intervals count as a day.
  const std::vector<Case> cases = {
      {1, "status.log.202405061234"},    {10, "status.log.202405061230"}, {60, "status.log.202405061200"},
      {1440, "status.log.202405060000"}, {0, "status.log.202405060000"},  {-5, "status.log.202405060000"},
  };
  for (const auto& c : cases) {
    il::RotateOptions o;
    o.rotation_time = std::chrono::minutes(c.minutes);
    auto w = Make(o);
    ASSERT_TRUE(w);
    w->Write("x\n");
    EXPECT_EQ(w->CurrentFileName(), Path(c.name)) << c.minutes;
  }
}

TEST_F(RotatingWriterTest, RotatesByTimeAndKeepsTheLinkOnTheCurrentFile) {
  il::RotateOptions o;
  o.rotation_time = 60min;
  o.link_name = Path("status.log");
  auto w = Make(o);
  ASSERT_TRUE(w);
  w->Write("one\n");
  // The last second of the 12:00 hour still goes to the same file; 13:00:00 exactly starts the
  // next.
  now_ = Local(2024, 5, 6, 12, 59, 59);
  w->Write("two\n");
  EXPECT_EQ(Read(Path("status.log")), "one\ntwo\n");
  ASSERT_TRUE(std::filesystem::is_symlink(Path("status.log")));
  // Relative to the link's folder, so the folder can be moved.
  EXPECT_EQ(std::filesystem::read_symlink(Path("status.log")).string(), "status.log.202405061200");

  now_ = Local(2024, 5, 6, 13, 0, 0);
  w->Write("three\n");
  EXPECT_EQ(Read(Path("status.log.202405061200")), "one\ntwo\n");
  EXPECT_EQ(Read(Path("status.log.202405061300")), "three\n");
  EXPECT_EQ(std::filesystem::read_symlink(Path("status.log")).string(), "status.log.202405061300");
  EXPECT_EQ(Read(Path("status.log")), "three\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"status.log", "status.log.202405061200", "status.log.202405061300"}));
}

TEST_F(RotatingWriterTest, CreatesMissingFoldersAndLinksAcrossFolders) {
  il::RotateOptions o;
  o.pattern = Path("a/b/status.log") + ".%Y%m%d%H%M";
  o.link_name = Path("links/current.log");
  o.rotation_time = 60min;
  auto w = Make(o);
  ASSERT_TRUE(w);
  w->Write("hello\n");
  EXPECT_EQ(Read(Path("a/b/status.log.202405061200")), "hello\n");
  // A link's target is resolved from the link's own folder, so it has to climb out of links/
  // first.
  EXPECT_EQ(std::filesystem::read_symlink(Path("links/current.log")).string(), "../a/b/status.log.202405061200");
  EXPECT_EQ(Read(Path("links/current.log")), "hello\n");
}

TEST_F(RotatingWriterTest, SizeGenerations) {
  il::RotateOptions o;
  o.rotation_time = 60min;
  o.rotation_size = 20;
  o.link_name = Path("status.log");
  auto w = Make(o);
  ASSERT_TRUE(w);
  const std::string line = "0123456789\n";  // 11 bytes: two lines reach 20
  // A file is judged by what it already holds: at 11 bytes it takes a second line and grows to 22,
  // and only the third line moves to .1. Five lines fall as 2, 2 and 1.
  for (int i = 0; i < 5; ++i) w->Write(line);
  EXPECT_EQ(Read(Path("status.log.202405061200")), line + line);
  EXPECT_EQ(Read(Path("status.log.202405061200.1")), line + line);
  EXPECT_EQ(Read(Path("status.log.202405061200.2")), line);
  EXPECT_EQ(std::filesystem::read_symlink(Path("status.log")).string(), "status.log.202405061200.2");

  // A new interval starts again without a generation.
  now_ = Local(2024, 5, 6, 13, 0, 1);
  w->Write(line);
  EXPECT_EQ(Read(Path("status.log.202405061300")), line);

  // A writer started later in the same interval goes on in the first file
  // that is not full.
  now_ = Local(2024, 5, 6, 12, 40, 0);
  auto again = Make(o);
  ASSERT_TRUE(again);
  // The first two files hold 22 bytes each and are passed over; .2 holds 11 and takes the line.
  again->Write(line);
  EXPECT_EQ(again->CurrentFileName(), Path("status.log.202405061200.2"));
  EXPECT_EQ(Read(Path("status.log.202405061200.2")), line + line);
}

TEST_F(RotatingWriterTest, RemovesFilesOlderThanMaxAge) {
  // Age comes from a file's modification time, not from the date in its name: of the 2020 names
  // below, those 11 minutes old go and the one 9 minutes old stays.
  const auto now = std::chrono::system_clock::now();
  now_ = now;
  Touch("status.log.202001010000", now - 11min);
  Touch("status.log.202001010000.3", now - 11min);
  Touch("status.log.202001010010", now - 9min);
  Touch("status.log.bak", now - 60min);          // does not match the pattern
  Touch("other.log.202001010000", now - 60min);  // another pattern
  il::RotateOptions o;
  o.rotation_time = 1min;
  o.max_age = 10min;
  auto w = Make(o);
  ASSERT_TRUE(w);
  w->Write("x\n");
  auto current = std::filesystem::path(w->CurrentFileName()).filename().string();
  std::vector<std::string> want = {"other.log.202001010000", current, "status.log.202001010010", "status.log.bak"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(), want);
}

TEST_F(RotatingWriterTest, WithNeitherLimitFilesOlderThanAWeekGo) {
  const auto now = std::chrono::system_clock::now();
  now_ = now;
  // Leaving both limits unset does not keep files for ever: this one is a minute past seven days
  // and goes, the six-day one stays.
  Touch("status.log.202001010000", now - 24h * 7 - 1min);
  Touch("status.log.202001020000", now - 24h * 6);
  il::RotateOptions o;
  o.rotation_time = 60min;
  auto w = Make(o);
  ASSERT_TRUE(w);
  w->Write("x\n");
  EXPECT_FALSE(std::filesystem::exists(Path("status.log.202001010000")));
  EXPECT_TRUE(std::filesystem::exists(Path("status.log.202001020000")));
}

TEST_F(RotatingWriterTest, KeepsTheNewestRotationCountFiles) {
  const auto now = std::chrono::system_clock::now();
  now_ = now;
  // i = 0 is 10 hours old and i = 4 is 6 hours old, so a higher digit is newer.
  for (int i = 0; i < 5; ++i) Touch("status.log.20200101000" + std::to_string(i), now - std::chrono::hours(10 - i));
  // The glob for this pattern, status.log.*, fits this name too, so removal by that glob alone
  // would take it.
  Touch("status.log.bak", now - 100h);
  il::RotateOptions o;
  o.rotation_time = 60min;
  // The file being written counts as one of the three, so two older ones stay; the link and .bak
  // do not count.
  o.rotation_count = 3;
  o.link_name = Path("status.log");
  auto w = Make(o);
  ASSERT_TRUE(w);
  w->Write("x\n");
  auto current = std::filesystem::path(w->CurrentFileName()).filename().string();
  std::vector<std::string> want = {"status.log", "status.log.202001010003", "status.log.202001010004", "status.log.bak",
                                   current};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(), want);
}

TEST_F(RotatingWriterTest, CreationErrors) {
  il::RotateOptions both;
  both.pattern = Path("s.log") + ".%Y%m%d%H%M";
  both.max_age = 10080min;
  both.rotation_count = 5;
  auto w = il::RotatingWriter::New(both);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "options MaxAge and RotationCount cannot be both set");

  // The suffix added below puts a '.' after a final %, as in logs/100%.%Y, which is no conversion;
  // %q is unknown, and %E needs a letter after it, as in %Ey.
  for (std::string bad : {"logs/a%.log", "logs/100%", "logs/%q.log", "logs/%E"}) {
    il::RotateOptions o;
    o.pattern = bad + ".%Y%m%d%H%M";
    auto r = il::RotatingWriter::New(o);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "invalid strftime pattern") << bad;
  }
  for (std::string good : {"logs/100%%.log", "logs/%Y/app.log"}) {
    il::RotateOptions o;
    o.pattern = Path(good) + ".%Y%m%d%H%M";
    EXPECT_TRUE(il::RotatingWriter::New(o).has_value()) << good;
  }
}

TEST_F(RotatingWriterTest, NeverReplacesARegularFileWithTheLink) {
  Touch("status.log", std::chrono::system_clock::now(), "precious\n");
  il::RotateOptions o;
  o.rotation_time = 60min;
  o.link_name = Path("status.log");
  auto w = Make(o);
  ASSERT_TRUE(w);
  ::testing::internal::CaptureStderr();
  w->Write("line\n");
  std::string err = ::testing::internal::GetCapturedStderr();
  // The line still reaches its dated file; only the link is given up.
  EXPECT_EQ(Read(Path("status.log")), "precious\n");
  EXPECT_FALSE(std::filesystem::is_symlink(Path("status.log")));
  EXPECT_EQ(Read(Path("status.log.202405061200")), "line\n");
  EXPECT_NE(err.find("it is not a link"), std::string::npos) << err;
}

TEST_F(RotatingWriterTest, UnwritableFolderReportsAndKeepsTheLines) {
  // A regular file where a folder is needed makes the creation fail whatever rights the user has,
  // which permission bits would not do for root.
  Touch("blocker", std::chrono::system_clock::now(), "");
  il::RotateOptions o;
  o.pattern = Path("blocker/sub/status.log") + ".%Y%m%d%H%M";
  auto w = Make(o);
  ASSERT_TRUE(w);
  ::testing::internal::CaptureStderr();
  w->Write("first line\n");
  w->Write("second line\n");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("rotate: cannot create directory"), std::string::npos) << err;
  EXPECT_NE(err.find("first line\n"), std::string::npos) << err;
  EXPECT_NE(err.find("second line\n"), std::string::npos) << err;
  // Reported once, not for every line.
  EXPECT_EQ(err.find("rotate:"), err.rfind("rotate:")) << err;
}

TEST_F(RotatingWriterTest, ConcurrentWritersKeepLinesWholeAcrossRotations) {
  il::RotateOptions o;
  // The clock stands still, so size alone causes rotation, and 1000 is far more files than arise,
  // so none is removed and all lines can be counted.
  o.rotation_time = 60min;
  o.rotation_size = 4096;
  o.rotation_count = 1000;
  auto w = Make(o);
  ASSERT_TRUE(w);
  constexpr int kThreads = 6, kLines = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        w->Write("writer " + std::to_string(t) + " line " + std::to_string(i) + " end\n");
    });
  }
  for (auto& t : ts) t.join();
  int total = 0, files = 0;
  for (const auto& name : Names()) {
    ++files;
    for (const auto& l : Lines(Path(name))) {
      EXPECT_TRUE(l.starts_with("writer ") && l.ends_with(" end")) << name << ": " << l;
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kLines);
  // About 65 KB in files of roughly 4096 bytes make 16 files, well over 5.
  EXPECT_GT(files, 5);
}

TEST(StrftimePattern, ValidityAndGlob) {
  EXPECT_TRUE(il::ValidStrftimePattern("logs/status.log.%Y%m%d%H%M"));
  EXPECT_TRUE(il::ValidStrftimePattern("a%%b%Ey"));
  EXPECT_FALSE(il::ValidStrftimePattern("a%"));
  EXPECT_FALSE(il::ValidStrftimePattern("a%.b"));
  // Neighbouring conversions merge into one *, while %Y-%m keeps two around the dash. A [ or *
  // from the path itself is escaped, so it matches only itself.
  EXPECT_EQ(il::GlobFromPattern("logs/status.log.%Y%m%d%H%M"), "logs/status.log.*");
  EXPECT_EQ(il::GlobFromPattern("lo[g]s/*.%Y-%m"), "lo\\[g]s/\\*.*-*");
  EXPECT_EQ(il::GlobFromPattern("100%%/x.%H"), "100%/x.*");
}

}  // namespace
