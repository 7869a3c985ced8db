// The process-wide levelled logger.
//
// Levels by number: 0 panic, 1 fatal, 2 error, 3 warning, 4 info, 5 debug,
// 6 trace; a line is written when its number is at most the configured one.
// Initial settings: text form, standard error, info level.
//
// Text form:  time="2026-12-16T10:21:42+08:00" level=info msg="..." tag=__main__ version=v3.0.4
//   (time, level, msg, then the fields in key order; a value is quoted unless
//   it consists only of ASCII letters, digits and + - . / @ ^ _, so an empty
//   value is written bare: version=)
// JSON form:  {"level":"info","msg":"...","tag":"__main__","time":"...","version":"v3.0.4"}
//   (all keys sorted)
//
// The package-level functions (Infof, Errorf, ...) write lines without fields;
// WithContext(ctx) gives an Entry that adds "version" always and "trace_id",
// "user_id", "tag" and "stack" when the context holds them. Formats use the
// verbs of util/formatx (%s %d %v %+v ...).
//
// Whole lines are written under one lock, so lines from any thread never mix.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/util/formatx/formatx.h"

namespace service::logger {

enum class Level : uint32_t { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

std::string_view LevelName(Level l);

// A destination of whole lines (each ends with '\n').
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view line) = 0;
  // One line of `level`; destinations that can keep the level (the journal)
  // override it.
  virtual void WriteLevel(Level level, std::string_view line) {
    (void)level;
    Write(line);
  }
};

// Writes to a stdio stream (stdout or stderr), flushing every line. When the
// stream is the journal's (JOURNAL_STREAM names the device and inode of the
// file behind it, as systemd sets it for StandardOutput=journal), every line
// starts with its syslog priority, "<N>" (JournalPriority), which the
// journal stores as the line's priority and strips; otherwise lines are
// written as they are.
std::shared_ptr<Writer> StdoutWriter();
std::shared_ptr<Writer> StderrWriter();

// The syslog priority of a level: panic and fatal 2 (crit), error 3,
// warning 4, info 6, debug and trace 7.
int JournalPriority(Level level);
// Whether the open file `fd` is the stream JOURNAL_STREAM names ("dev:ino");
// `journal_stream` is the variable's value (unset: nullptr).
bool IsJournalStream(int fd, const char* journal_stream);

void SetLevel(uint32_t level);
uint32_t GetLevel();
bool IsLevelEnabled(Level level);
void SetVersion(std::string v);
const std::string& Version();
// "json" selects the JSON form, any other text the text form.
void SetFormatter(std::string_view format);
void SetOutput(std::shared_ptr<Writer> w);  // nullptr: standard error
std::shared_ptr<Writer> Output();

using Fields = std::map<std::string, std::string>;

// Formats and writes one line (no level check; callers check first).
void Write(Level level, const Fields& fields, std::string_view msg);
// A line that must reach standard error whatever the configured level and
// output say (the cause of a failed start, a fatal line): written to the
// output when its level is enabled, and to standard error as well unless the
// output already writes there (standard error itself, or standard output
// open on the same file), so that it shows once.
void WriteShown(Level level, const Fields& fields, std::string_view msg);
// Ends the process with status 1 after a fatal line: stdio is flushed and the
// process ends at once (no exit handlers, no static destructors, as other
// threads may still run).
[[noreturn]] void Exit(int code);

// Context keys of the log fields.
inline constexpr std::string_view kTraceIDKey = "logger.trace_id";
inline constexpr std::string_view kUserIDKey = "logger.user_id";
inline constexpr std::string_view kTagKey = "logger.tag";
inline constexpr std::string_view kStackKey = "logger.stack";

context::Context NewTraceIDContext(const context::Context& ctx, std::string trace_id);
context::Context NewUserIDContext(const context::Context& ctx, std::string user_id);
context::Context NewTagContext(const context::Context& ctx, std::string tag);
context::Context NewStackContext(const context::Context& ctx, errors::Error err);
std::string FromTraceIDContext(const context::Context& ctx);
std::string FromUserIDContext(const context::Context& ctx);
std::string FromTagContext(const context::Context& ctx);
std::optional<errors::Error> FromStackContext(const context::Context& ctx);

// A log entry carrying fields.
class Entry {
 public:
  explicit Entry(Fields fields) : fields_(std::move(fields)) {}
  const Fields& fields() const { return fields_; }
  Entry WithField(std::string key, std::string value) const;

  template <class... A>
  void Tracef(std::string_view f, const A&... a) const {
    Log(Level::kTrace, f, a...);
  }
  template <class... A>
  void Debugf(std::string_view f, const A&... a) const {
    Log(Level::kDebug, f, a...);
  }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const {
    Log(Level::kInfo, f, a...);
  }
  template <class... A>
  void Printf(std::string_view f, const A&... a) const {
    Log(Level::kInfo, f, a...);
  }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) const {
    Log(Level::kWarning, f, a...);
  }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) const {
    Log(Level::kError, f, a...);
  }
  // A fatal line always shows on standard error (WriteShown).
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view f, const A&... a) const {
    WriteShown(Level::kFatal, fields_, util::formatx::Sprintf(f, a...));
    Exit(1);
  }
  // The message as is, never read as a format (for texts that may hold '%').
  void Info(std::string_view msg) const { LogText(Level::kInfo, msg); }
  void Error(std::string_view msg) const { LogText(Level::kError, msg); }
  // An error line that always shows on standard error (WriteShown).
  void ErrorShown(std::string_view msg) const { WriteShown(Level::kError, fields_, msg); }

 private:
  template <class... A>
  void Log(Level l, std::string_view f, const A&... a) const {
    if (!IsLevelEnabled(l)) return;
    Write(l, fields_, util::formatx::Sprintf(f, a...));
  }
  void LogText(Level l, std::string_view msg) const {
    if (IsLevelEnabled(l)) Write(l, fields_, msg);
  }
  Fields fields_;
};

// An entry with "version" and the context's fields.
Entry WithContext(const context::Context& ctx = context::Context::Background());

// A line of a disabled level costs one check: no entry is made for it.
template <class... A>
void Tracef(std::string_view f, const A&... a) {
  if (IsLevelEnabled(Level::kTrace)) Entry({}).Tracef(f, a...);
}
template <class... A>
void Debugf(std::string_view f, const A&... a) {
  if (IsLevelEnabled(Level::kDebug)) Entry({}).Debugf(f, a...);
}
template <class... A>
void Infof(std::string_view f, const A&... a) {
  if (IsLevelEnabled(Level::kInfo)) Entry({}).Infof(f, a...);
}
template <class... A>
void Warnf(std::string_view f, const A&... a) {
  if (IsLevelEnabled(Level::kWarning)) Entry({}).Warnf(f, a...);
}
template <class... A>
void Errorf(std::string_view f, const A&... a) {
  if (IsLevelEnabled(Level::kError)) Entry({}).Errorf(f, a...);
}
template <class... A>
[[noreturn]] void Fatalf(std::string_view f, const A&... a) {
  Entry({}).Fatalf(f, a...);
}
template <class... A>
void Debugln(const A&... a) {
  if (IsLevelEnabled(Level::kDebug)) Write(Level::kDebug, {}, util::formatx::Sprint(a...));
}

// Formatting of one line, exposed for tests and the file writer.
std::string FormatText(Level level, const Fields& fields, std::string_view msg, std::string_view time);
std::string FormatJSON(Level level, const Fields& fields, std::string_view msg, std::string_view time);
// The current local time in RFC 3339 form with the local offset.
std::string NowRFC3339();

}  // namespace service::logger
