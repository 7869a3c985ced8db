// A scratch folder, a fixed local zone and a clock the test moves by hand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// The zone lasts from constructor to destructor, the folder from SetUp to TearDown, so a derived
// fixture that overrides either of those two has to call the one here.
class RotateFixture : public ::testing::Test {
 protected:
  using TimePoint = std::chrono::system_clock::time_point;

  // The zone is set first, so members built from local times see it.
  RotateFixture() {
    // Copied before setenv, which may invalidate the pointer; no value in old_tz_ means TZ was not
    // set at all.
    if (const char* old = std::getenv("TZ")) old_tz_ = old;
    // POSIX counts offsets west of Greenwich as positive, so CST-8 is UTC+8, without daylight
    // saving.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  ~RotateFixture() override {
    if (old_tz_)
      setenv("TZ", old_tz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rotate-test-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so tmpl holds the real name afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static TimePoint Local(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0: May 2024 is 124 and 4. The -1 in tm_isdst
    // leaves daylight saving to mktime.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }

  std::string Path(const std::string& rel) const { return (dir_ / rel).string(); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(Read(path));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // File names in the folder (not recursive), sorted.
  std::vector<std::string> Names(const std::string& rel = "") const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / rel)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void Touch(const std::string& rel, std::chrono::system_clock::time_point mtime,
             const std::string& content = "old\n") {
    std::filesystem::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << content;
    // The file clock may have another epoch than system_clock, so the offset from now is carried
    // over: 11 minutes ago on one is 11 minutes ago on the other.
    auto ft = std::filesystem::file_time_type::clock::now() + (mtime - std::chrono::system_clock::now());
    std::filesystem::last_write_time(dir_ / rel, ft);
  }

  std::optional<std::string> old_tz_;
  std::filesystem::path dir_;
};
