// The figures every Prometheus client library exports about its process,
// read from the Linux /proc file system, under the same names:
//
//   process_cpu_seconds_total       user and system CPU time
//   process_start_time_seconds      start of the process (Unix time)
//   process_virtual_memory_bytes    virtual memory size
//   process_resident_memory_bytes   resident memory size
//   process_open_fds                open file descriptors
//   process_max_fds                 the soft limit on open file descriptors
//
// Render() adds them to every scrape (leaving them out when /proc cannot be
// read), together with status_build_info{version="..."} 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/errors/error.h"

namespace service::metrics {

class TextWriter;

struct ProcessStats {
  double cpu_seconds = 0;
  double start_time_seconds = 0;
  uint64_t virtual_memory_bytes = 0;
  uint64_t resident_memory_bytes = 0;
  uint64_t open_fds = 0;
  // The soft limit; -1 when unlimited.
  int64_t max_fds = 0;
};

// Reads the figures of the process whose /proc directory is `proc_dir`
// ("/proc/self" for this one, "/proc/<pid>" for another); `proc_root` holds
// the system-wide /proc/stat (for the boot time). The error names the file
// that could not be read or parsed.
errors::Result<ProcessStats> ReadProcess(const std::string& proc_dir = "/proc/self",
                                         const std::string& proc_root = "/proc");

// The version status_build_info reports (the build version; set once by the
// entry point before the metrics are served).
void SetBuildVersion(std::string version);
std::string BuildVersion();

// Writes the process families and status_build_info.
void RenderProcess(TextWriter& w, const errors::Result<ProcessStats>& stats, std::string_view version);

}  // namespace service::metrics
