/*
 * Appends log lines to a file named after the current time interval and switches files when the
 * interval changes or the size limit is reached. Write drives everything: BaseName gives the
 * interval's name, OpenNext opens the file, then UpdateLink and Purge run, after it because both
 * rely on the current_ it sets. One mutex guards the descriptor, names and size, and the private
 * steps that change them expect it held. A failed switch keeps the old file in use; with no file
 * open, lines go to standard error.
 */
#include "service/init/logger/rotate.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string_view>
#include <system_error>
#include <vector>

namespace service::init::logger {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// The modifiers E and O are absent because the validator handles them as prefixes; '%' is listed
// so that "%%" passes.
constexpr std::string_view kConversions = "aAbBcCdDeFgGhHIjklmMnprRsStTuUVwWxXyYzZ%+";

// Reported on standard error, never through the logger (which writes here).
void Report(const std::string& what) {
  std::string line = "rotate: " + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string Errno(int e) { return std::strerror(e); }

// A regular expression matching every name the pattern produces, with an
// optional generation suffix.
std::regex NameRegex(std::string_view pattern) {
  // For example, "a.log.%Y%m" becomes "^a\.log\.[0-9]{4}[0-9]{2}(\.[0-9]+)?$", which accepts
  // "a.log.202401" and "a.log.202401.2" but not "a.log.202401.gz".
  std::string re = "^";
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '%' && i + 1 < pattern.size()) {
      char v = pattern[++i];
      if ((v == 'E' || v == 'O') && i + 1 < pattern.size()) v = pattern[++i];
      switch (v) {
        case 'Y':
        case 'G': re += "[0-9]{4}"; break;
        case 'm':
        case 'd':
        case 'H':
        case 'M':
        case 'S':
        case 'y':
        case 'C':
        case 'U':
        case 'W':
        case 'V':
        case 'g':
        case 'I': re += "[0-9]{2}"; break;
        case 'j': re += "[0-9]{3}"; break;
        case 'u':
        case 'w': re += "[0-9]"; break;
        case 'e':
        case 'k':
        case 'l': re += "[ 0-9][0-9]"; break;
        case 's': re += "-?[0-9]+"; break;
        case '%': re += "%"; break;
        case 'n': re += "\n"; break;
        case 't': re += "\t"; break;
        // Month names, zone names and the like vary in length, so these conversions accept any
        // text.
        default: re += ".*?"; break;
      }
      continue;
    }
    // strchr also finds the terminating NUL, hence the separate test for a NUL character.
    if (std::strchr(".^$|()[]{}*+?\\", c) && c != '\0') re += '\\';
    re += c;
  }
  // Matches the ".1", ".2" endings that OpenNext adds.
  re += "(\\.[0-9]+)?$";
  return std::regex(re, std::regex::ECMAScript);
}

}  // namespace

bool ValidStrftimePattern(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    // A '%' at the very end has no conversion to introduce, so the pattern is refused.
    if (++i >= pattern.size()) return false;
    char v = pattern[i];
    if (v == 'E' || v == 'O') {
      if (++i >= pattern.size()) return false;
      v = pattern[i];
    }
    if (kConversions.find(v) == std::string_view::npos) return false;
  }
  return true;
}

// Neighbouring conversions share one star: "logs/s.%Y%m%d" gives "logs/s.*". The result is wider
// than the real names, so Purge filters the matches again with NameRegex.
std::string GlobFromPattern(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '%' && i + 1 < pattern.size()) {
      char v = pattern[++i];
      if ((v == 'E' || v == 'O') && i + 1 < pattern.size()) v = pattern[++i];
      if (v == '%') {
        out += '%';
      } else if (out.empty() || out.back() != '*') {
        out += '*';
      }
      continue;
    }
    // Escaped so that a wildcard character in the configured path stands for itself.
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

errors::Result<std::shared_ptr<RotatingWriter>> RotatingWriter::New(RotateOptions opts) {
  if (opts.max_age.count() > 0 && opts.rotation_count > 0)
    return errors::Fail("options MaxAge and RotationCount cannot be both set");
  if (opts.pattern.empty() || !ValidStrftimePattern(opts.pattern)) return errors::Fail("invalid strftime pattern");
  if (opts.rotation_time.count() <= 0) opts.rotation_time = std::chrono::hours(24);
  // Only an exact zero gets the seven-day default. A negative max_age passes through and, without
  // a count, makes Purge select nothing.
  if (opts.max_age.count() == 0 && opts.rotation_count == 0) opts.max_age = std::chrono::hours(24 * 7);
  if (!opts.clock) opts.clock = [] { return Clock::now(); };
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<RotatingWriter>(new RotatingWriter(std::move(opts)));
}

RotatingWriter::~RotatingWriter() {
  std::lock_guard lk(mu_);
  Close();
}

void RotatingWriter::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string RotatingWriter::CurrentFileName() const {
  std::lock_guard lk(mu_);
  return current_;
}

std::string RotatingWriter::BaseName(Clock::time_point now) const {
  // Cut the local wall-clock time down to a multiple of the interval.
  const std::time_t t = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm local{};
  localtime_r(&t, &local);
  // The zone offset is added before cutting, so intervals follow local time. At 10:37 UTC in a
  // UTC+2 zone with a one-hour interval, wall stands for 12:37, rem is 37 minutes and cut reads
  // 12:00.
  const long long interval = std::chrono::duration_cast<std::chrono::seconds>(opts_.rotation_time).count();
  long long wall = static_cast<long long>(t) + local.tm_gmtoff;
  long long rem = wall % interval;
  // The remainder of a negative number is negative in C++; this makes times before 1970 round down
  // too.
  if (rem < 0) rem += interval;
  const std::time_t cut = static_cast<std::time_t>(wall - rem);
  std::tm tm{};
  // The offset is already inside cut, so gmtime_r yields the local fields; localtime_r would add
  // it a second time.
  gmtime_r(&cut, &tm);
  // gmtime_r filled in UTC; the local zone is put back for conversions such as %z and %Z.
  tm.tm_isdst = local.tm_isdst;
  tm.tm_gmtoff = local.tm_gmtoff;
  tm.tm_zone = local.tm_zone;
  std::string buf(opts_.pattern.size() * 4 + 256, '\0');
  for (;;) {
    std::size_t n = std::strftime(buf.data(), buf.size(), opts_.pattern.c_str(), &tm);
    // strftime returns 0 when the buffer is too small, but also when the result is empty, so the
    // size bound is what ends the loop in the second case.
    if (n > 0 || buf.size() > 65536) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

bool RotatingWriter::OpenNext(const std::string& base, int generation) {
  std::string name;
  // Finds the first name with room left. With a limit of 1000 bytes, a full base file and a ".1"
  // of 400 bytes, ".1" is reopened and appended to, so a restart continues the last unfilled file.
  for (;; ++generation) {
    name = generation == 0 ? base : base + "." + std::to_string(generation);
    if (opts_.rotation_size <= 0) break;
    struct stat st {};
    // A name that cannot be examined counts as free; if it is unusable, the open below reports it.
    if (::stat(name.c_str(), &st) != 0 || st.st_size < opts_.rotation_size) break;
  }
  fs::path dir = fs::path(name).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      Report("cannot create directory " + dir.string() + ": " + ec.message());
      return false;
    }
  }
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    Report("cannot open log file " + name + ": " + Errno(errno));
    return false;
  }
  struct stat st {};
  // An existing file is appended to, so its present length counts towards the size limit.
  int64_t size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  // The old descriptor is closed only once the new one is open; an earlier failure leaves the old
  // file and its state untouched.
  Close();
  fd_ = fd;
  base_ = base;
  generation_ = generation;
  current_ = name;
  size_ = size;
  return true;
}

void RotatingWriter::UpdateLink() {
  if (opts_.link_name.empty()) return;
  const fs::path link(opts_.link_name);
  std::error_code ec;
  // symlink_status looks at the link itself, so an old link is recognised even when its target has
  // been removed.
  auto st = fs::symlink_status(link, ec);
  if (!ec && fs::exists(st) && !fs::is_symlink(st)) {
    Report("not replacing " + link.string() + " with a link to " + current_ + ": it is not a link");
    return;
  }
  fs::path dir = link.parent_path();
  if (!dir.empty()) fs::create_directories(dir, ec);
  // Point at the file relative to the link's folder, so moving the folder
  // keeps the link working.
  fs::path target = fs::absolute(current_, ec).lexically_normal();
  // For the link "logs/s.log" and the file "logs/s.log.2024", the target becomes just
  // "s.log.2024".
  fs::path rel = target.lexically_relative(fs::absolute(dir.empty() ? fs::path(".") : dir, ec).lexically_normal());
  // An empty result means no relative path exists; the absolute one is used then.
  if (!rel.empty()) target = rel;
  fs::path tmp = link;
  tmp += ".link-tmp";
  // A temporary link left by an interrupted run would make create_symlink fail.
  fs::remove(tmp, ec);
  fs::create_symlink(target, tmp, ec);
  if (ec) {
    Report("cannot create link " + tmp.string() + ": " + ec.message());
    return;
  }
  fs::rename(tmp, link, ec);  // atomic replacement of the old link
  if (ec) {
    Report("cannot replace link " + link.string() + ": " + ec.message());
    fs::remove(tmp, ec);
  }
}

void RotatingWriter::Purge(Clock::time_point now) {
  std::string pat = GlobFromPattern(opts_.pattern);
  // The added star lets a pattern ending in literal text, such as "%Y.log", also find
  // "2024.log.1".
  if (pat.empty() || pat.back() != '*') pat += '*';
  glob_t g{};
  int rc = ::glob(pat.c_str(), GLOB_NOSORT, nullptr, &g);
  if (rc != 0) {
    if (rc != GLOB_NOMATCH) Report("cannot list old log files " + pat);
    ::globfree(&g);
    return;
  }
  const std::regex names = NameRegex(opts_.pattern);
  struct Old {
    std::string name;
    std::time_t mtime;
  };
  std::vector<Old> old;
  for (std::size_t i = 0; i < g.gl_pathc; ++i) {
    std::string name = g.gl_pathv[i];
    if (name == current_ || name == opts_.link_name || !std::regex_match(name, names)) continue;
    struct stat st {};
    // lstat does not follow links, so symbolic links and folders are left alone.
    if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    old.push_back({std::move(name), st.st_mtime});
  }
  ::globfree(&g);

  std::vector<std::string> remove;
  if (opts_.rotation_count > 0) {
    // The current file is the newest; keep rotation_count files in all.
    std::sort(old.begin(), old.end(),
              [](const Old& a, const Old& b) { return a.mtime != b.mtime ? a.mtime > b.mtime : a.name > b.name; });
    // The open file is not in the list but counts as one of those kept: with rotation_count 3,
    // entries 0 and 1 stay and removal starts at 2. The count is above 0 here, so the subtraction
    // cannot wrap.
    for (std::size_t i = opts_.rotation_count - 1; i < old.size(); ++i) remove.push_back(old[i].name);
  } else if (opts_.max_age.count() > 0) {
    const std::time_t cutoff = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now - opts_.max_age));
    for (const auto& o : old)
      if (o.mtime < cutoff) remove.push_back(o.name);
  }
  for (const auto& name : remove) {
    // A file that is already gone needs no report, for instance when another process removed it
    // first.
    if (::unlink(name.c_str()) != 0 && errno != ENOENT)
      Report("cannot remove old log file " + name + ": " + Errno(errno));
  }
}

void RotatingWriter::Write(std::string_view line) {
  std::lock_guard lk(mu_);
  const auto now = opts_.clock();
  const std::string base = BaseName(now);
  bool rotate = false;
  int generation = 0;
  // A new interval starts again at generation 0; only a full file within the same interval moves
  // to the next number.
  if (fd_ < 0 || base != base_) {
    rotate = true;
  } else if (opts_.rotation_size > 0 && size_ >= opts_.rotation_size) {
    rotate = true;
    generation = generation_ + 1;
  }
  // After a failed rotation, retry at most once a minute (and not per line).
  if (rotate && now >= retry_after_) {
    if (OpenNext(base, generation)) {
      UpdateLink();
      Purge(now);
    } else {
      retry_after_ = now + std::chrono::minutes(1);
    }
  }
  if (fd_ < 0) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return;
  }
  std::size_t done = 0;
  // write may accept only part of the line, so the loop continues from done; after an error just
  // the unwritten rest goes to standard error.
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Report("cannot write log file " + current_ + ": " + Errno(errno));
      std::fwrite(line.data() + done, 1, line.size() - done, stderr);
      std::fflush(stderr);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Counts only bytes that reached the file, keeping size_ in step for the next size check.
  size_ += static_cast<int64_t>(done);
}

}  // namespace service::init::logger
