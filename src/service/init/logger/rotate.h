// A log writer that rotates its file by time and size.
//
// The file name is the strftime pattern (e.g. "logs/status.log.%Y%m%d%H%M")
// applied to the current local time cut down to a multiple of the rotation
// interval (counted from local midnight of 1970-01-01, so daily files start at
// local midnight and hourly files on the hour). When the rotation size is above
// 0 and the current file has reached it, the next line goes to the same name
// followed by ".1", ".2", ... The link name, when set, is kept as a symbolic
// link to the current file (it replaces an older link, never a regular file).
// Missing directories are created.
//
// Each time a new file is opened, old files matching the pattern are removed:
// those last written more than max_age ago, or, with rotation_count above 0,
// all but the newest rotation_count files. max_age and rotation_count cannot
// both be set; with neither set, files older than seven days are removed; a
// negative max_age keeps everything. The current file is never removed.
//
// Failures while logging (a file that cannot be opened, a link or a removal
// that fails) are reported on standard error and logging goes on: lines that
// cannot reach any file go to standard error instead of being lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "service/errors/error.h"
#include "service/logger/logger.h"

namespace service::init::logger {

struct RotateOptions {
  std::string pattern;                          // strftime pattern of the file names
  std::string link_name;                        // empty: no link
  std::chrono::minutes rotation_time{24 * 60};  // <= 0 means a day
  int64_t rotation_size = 0;                    // bytes; 0: no size rotation
  unsigned rotation_count = 0;
  std::chrono::minutes max_age{0};
  // The time source (tests move it by hand); default: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

class RotatingWriter : public service::logger::Writer {
 public:
  // Errors: "options MaxAge and RotationCount cannot be both set",
  // "invalid strftime pattern" (a '%' not followed by a known conversion).
  static errors::Result<std::shared_ptr<RotatingWriter>> New(RotateOptions opts);
  ~RotatingWriter() override;

  void Write(std::string_view line) override;
  // The file written to now (empty before the first line).
  std::string CurrentFileName() const;

 private:
  explicit RotatingWriter(RotateOptions opts) : opts_(std::move(opts)) {}
  std::string BaseName(std::chrono::system_clock::time_point now) const;
  bool OpenNext(const std::string& base, int generation);  // mu_ held
  void UpdateLink();                                       // mu_ held
  void Purge(std::chrono::system_clock::time_point now);   // mu_ held
  void Close();                                            // mu_ held

  RotateOptions opts_;
  mutable std::mutex mu_;  // guards the open file and every member below
  int fd_ = -1;
  std::string base_;  // name for the current interval, without generation
  int generation_ = 0;
  std::string current_;  // full name of the open file
  int64_t size_ = 0;
  std::chrono::system_clock::time_point retry_after_{};
};

// Whether `pattern` holds only known strftime conversions after each '%'.
bool ValidStrftimePattern(std::string_view pattern);
// A glob(3) pattern matching every name the strftime pattern can produce.
std::string GlobFromPattern(std::string_view pattern);

}  // namespace service::init::logger
