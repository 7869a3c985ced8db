/*
 * Reads a process's CPU, memory, start time and descriptor figures from /proc and writes them as
 * metric families. ReadProcess is all or nothing: it takes the stat file apart, then needs the
 * boot time, the descriptor listing and the limits, and a failure at any step yields an error
 * instead of figures. RenderProcess then leaves out the process families but still writes the
 * build information. The version lives apart from those figures, in a global string behind its own
 * mutex.
 */
#include "service/metrics/process.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "service/metrics/metrics.h"

namespace service::metrics {

namespace {

std::mutex g_version_mu;
std::string g_version;

// Reads to the end instead of asking for the size, because /proc files commonly report a size of
// 0.
errors::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return errors::Fail("metrics: cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The whole text must be a number that fits T: "12kB", "" and, for an unsigned T, "-1" fail. `out`
// may have changed even on failure.
template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The fields of /proc/<pid>/stat after the command name, which sits in
// parentheses and may itself hold spaces and parentheses: element 0 is field
// 3 (the state).
std::vector<std::string_view> StatFields(std::string_view stat) {
  std::vector<std::string_view> out;
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return out;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    out.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return out;
}

// Seconds since the epoch at boot, from the "btime" line of /proc/stat.
errors::Result<uint64_t> BootTime(const std::string& proc_root) {
  STATUS_TRY(std::string text, ReadFile(proc_root + "/stat"));
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) != 0) continue;
    uint64_t v = 0;
    if (ParseNumber(std::string_view(line).substr(6), v)) return v;
  }
  return errors::Fail("metrics: no btime in " + proc_root + "/stat");
}

// The soft limit of the "Max open files" line of /proc/<pid>/limits.
errors::Result<int64_t> MaxFds(const std::string& proc_dir) {
  const std::string path = proc_dir + "/limits";
  STATUS_TRY(std::string text, ReadFile(path));
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    // The label is 14 characters long; the first word after it is the soft limit.
    std::istringstream fields(line.substr(14));
    std::string soft;
    fields >> soft;
    if (soft == "unlimited") return int64_t{-1};
    int64_t v = 0;
    if (ParseNumber(soft, v)) return v;
    break;
  }
  return errors::Fail("metrics: no \"Max open files\" limit in " + path);
}

// Entries of /proc/<pid>/fd, without the one this listing holds open.
errors::Result<uint64_t> OpenFds(const std::string& proc_dir) {
  const std::string path = proc_dir + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return errors::Fail("metrics: cannot list " + path);
  // The descriptor behind `dir` shows up only when a process lists itself: 4 numbered entries then
  // mean 3 descriptors. For another process the same number belongs to an unrelated file and must
  // be counted.
  const bool self = proc_dir == "/proc/self" || proc_dir == "/proc/" + std::to_string(::getpid());
  const std::string own = std::to_string(::dirfd(dir));
  uint64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (self && name == own) continue;
    ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace

errors::Result<ProcessStats> ReadProcess(const std::string& proc_dir, const std::string& proc_root) {
  const std::string stat_path = proc_dir + "/stat";
  STATUS_TRY(std::string stat, ReadFile(stat_path));
  const auto f = StatFields(stat);
  // utime (14), stime (15), starttime (22), vsize (23), rss (24): elements
  // 11, 12, 19, 20 and 21.
  uint64_t utime = 0, stime = 0, start = 0, vsize = 0;
  int64_t rss = 0;
  // The size test comes first so that f[21] is not read past the end. An element's index is its
  // field number minus 3.
  if (f.size() < 22 || !ParseNumber(f[11], utime) || !ParseNumber(f[12], stime) || !ParseNumber(f[19], start) ||
      !ParseNumber(f[20], vsize) || !ParseNumber(f[21], rss))
    return errors::Fail("metrics: cannot parse " + stat_path);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (ticks <= 0 || page <= 0) return errors::Fail("metrics: no clock tick or page size");
  STATUS_TRY(uint64_t boot, BootTime(proc_root));

  ProcessStats s;
  // CPU times in stat are clock ticks: at 100 per second, utime 250 and stime 50 give 3 s.
  s.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
  // starttime counts ticks from boot: 1000 + 4550 / 100 gives 1045.5.
  s.start_time_seconds = static_cast<double>(boot) + static_cast<double>(start) / static_cast<double>(ticks);
  s.virtual_memory_bytes = vsize;
  // rss is in pages: 2560 of 4096 bytes make 10485760. A negative value becomes 0 instead of
  // wrapping in the cast.
  s.resident_memory_bytes = rss > 0 ? static_cast<uint64_t>(rss) * static_cast<uint64_t>(page) : 0;
  STATUS_TRY(s.open_fds, OpenFds(proc_dir));
  STATUS_TRY(s.max_fds, MaxFds(proc_dir));
  return s;
}

void SetBuildVersion(std::string version) {
  std::lock_guard lk(g_version_mu);
  g_version = std::move(version);
}

// Returns a copy, so the caller holds no reference to the string once the lock is released.
std::string BuildVersion() {
  std::lock_guard lk(g_version_mu);
  return g_version;
}

void RenderProcess(TextWriter& w, const errors::Result<ProcessStats>& stats, std::string_view version) {
  if (stats) {
    const ProcessStats& s = *stats;
    w.Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter");
    w.Sample("process_cpu_seconds_total", {}, s.cpu_seconds);
    w.Family("process_max_fds", "Maximum number of open file descriptors.", "gauge");
    w.Sample("process_max_fds", {}, s.max_fds);
    w.Family("process_open_fds", "Number of open file descriptors.", "gauge");
    w.Sample("process_open_fds", {}, s.open_fds);
    w.Family("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge");
    w.Sample("process_resident_memory_bytes", {}, s.resident_memory_bytes);
    w.Family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", "gauge");
    w.Sample("process_start_time_seconds", {}, s.start_time_seconds);
    w.Family("process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge");
    w.Sample("process_virtual_memory_bytes", {}, s.virtual_memory_bytes);
  }
  w.Family("status_build_info", "A metric with a constant '1' value labeled by the version the service was built from.",
           "gauge");
  // The type is spelt out because a plain 1 would be ambiguous between the Sample overloads.
  w.Sample("status_build_info", {{"version", version}}, uint64_t{1});
}

}  // namespace service::metrics
