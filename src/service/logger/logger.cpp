/*
 * Turns log calls into whole text or JSON lines and hands them to one replaceable destination.
 * Write does no level check; it formats the line first and takes the shared mutex just for the
 * output call. The level and the JSON switch are atomics, so the check for a disabled line needs
 * no lock, while the output and the version are set under the mutex. The context helpers store
 * values under fixed keys, which WithContext collects into the fields of an Entry.
 */
#include "service/logger/logger.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "service/util/formatx/formatx.h"
#include "service/util/json/json.h"

namespace service::logger {
namespace {

class StdioWriter : public Writer {
 public:
  // The journal check runs once, here, so redirecting the descriptor later does not change whether
  // lines get a prefix.
  explicit StdioWriter(FILE* f) : f_(f), journal_(IsJournalStream(::fileno(f), std::getenv("JOURNAL_STREAM"))) {}
  void Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), f_);
    // Without the flush, a line could stay in the stdio buffer and be lost if the process crashed.
    std::fflush(f_);
  }
  void WriteLevel(Level level, std::string_view line) override {
    if (journal_) {
      // Priorities have one digit, so "<3>" and its terminator fit easily, and n counts the
      // characters without the terminator.
      char prefix[8];
      const int n = std::snprintf(prefix, sizeof prefix, "<%d>", JournalPriority(level));
      std::fwrite(prefix, 1, static_cast<std::size_t>(n), f_);
    }
    Write(line);
  }

 private:
  // Borrowed, not owned: the writer does not close the stream.
  FILE* f_;
  bool journal_;
};

// Whether two open files are the same (a terminal, a pipe, the journal's
// socket shared by standard output and error).
bool SameFile(int a, int b) {
  // Device and inode together identify a file. If either fstat fails, the answer is false, and
  // WriteShown then writes its extra copy rather than risk showing none.
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Ends the process at once, as a fatal line promises: stdio is flushed, but no
// exit handlers or static destructors run while other threads may still be
// working (they could block or crash the exit).
[[noreturn]] void QuickExit(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

struct State {
  std::atomic<uint32_t> level{static_cast<uint32_t>(Level::kInfo)};
  std::atomic<bool> json{false};
  std::mutex mu;  // guards output and whole-line writes
  std::shared_ptr<Writer> out = StderrWriter();
  std::string version;
};

State& S() {
  static State* s = new State();  // outlives static destructors of other objects
  return *s;
}

// An empty value needs no quotes either ("version=").
bool Bare(std::string_view v) {
  // Bytes of non-ASCII text fail every range, so such text is quoted, as is a time stamp because
  // of its ':'.
  for (unsigned char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.' || c == '/' || c == '@' || c == '^' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void AppendTextValue(std::string& out, std::string_view v) {
  if (Bare(v)) {
    out += v;
    return;
  }
  util::formatx::AppendQuoted(out, v);
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  // Reached when a number outside the enum was cast to Level.
  return "unknown";
}

int JournalPriority(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal: return 2;
    case Level::kError: return 3;
    case Level::kWarning: return 4;
    case Level::kInfo: return 6;
    case Level::kDebug:
    case Level::kTrace: return 7;
  }
  return 6;
}

bool IsJournalStream(int fd, const char* journal_stream) {
  if (!journal_stream || !*journal_stream) return false;
  unsigned long long dev = 0, ino = 0;
  char tail = 0;
  // The trailing %c detects leftover text: "8:123" converts two items and is accepted, "8:123x"
  // converts three and "8:" one, and both are refused.
  if (std::sscanf(journal_stream, "%llu:%llu%c", &dev, &ino, &tail) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

std::shared_ptr<Writer> StdoutWriter() {
  // One shared object per stream: WriteShown compares pointers to tell where the output goes, so
  // each call must return the same writer.
  static auto w = std::make_shared<StdioWriter>(stdout);
  return w;
}
std::shared_ptr<Writer> StderrWriter() {
  static auto w = std::make_shared<StdioWriter>(stderr);
  return w;
}

void SetLevel(uint32_t level) { S().level.store(level); }
uint32_t GetLevel() { return S().level.load(); }
// With the level at 4 (info), a warning (3) passes and a debug line (5) does not. Relaxed order is
// enough because no other data depends on the level.
bool IsLevelEnabled(Level level) { return static_cast<uint32_t>(level) <= S().level.load(std::memory_order_relaxed); }
void SetVersion(std::string v) {
  std::lock_guard lk(S().mu);
  S().version = std::move(v);
}
const std::string& Version() { return S().version; }
void SetFormatter(std::string_view format) { S().json.store(format == "json"); }
void SetOutput(std::shared_ptr<Writer> w) {
  if (!w) w = StderrWriter();
  std::lock_guard lk(S().mu);
  // The previous writer may be destroyed here with the mutex held, so a Writer's destructor must
  // not log through this logger.
  S().out = std::move(w);
}
// The returned shared pointer keeps the writer alive even if SetOutput replaces it meanwhile.
std::shared_ptr<Writer> Output() {
  std::lock_guard lk(S().mu);
  return S().out;
}
void Exit(int code) { QuickExit(code); }

std::string NowRFC3339() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  std::string s(buf);
  if (off == 0) {
    s += 'Z';
  } else {
    char z[16];
    // The offset is in seconds east of UTC: 28800 gives +08:00, and -12600 gives -03:30. The sign
    // is written separately, so the digits come from the absolute value.
    int a = static_cast<int>(off < 0 ? -off : off) % 86400;
    std::snprintf(z, sizeof z, "%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    s += z;
  }
  return s;
}

std::string FormatText(Level level, const Fields& fields, std::string_view msg, std::string_view time) {
  std::string out;
  out.reserve(64 + msg.size() + 24 * fields.size());
  out += "time=";
  AppendTextValue(out, time);
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  AppendTextValue(out, msg);
  // Keys are written as they are, without quoting, so a key should hold no spaces or '='.
  for (const auto& [k, v] : fields) {
    out += ' ';
    out += k;
    out += '=';
    AppendTextValue(out, v);
  }
  out += '\n';
  return out;
}

std::string FormatJSON(Level level, const Fields& fields, std::string_view msg, std::string_view time) {
  // Keys sorted: merge the fixed keys into the (sorted) field map. A field
  // named like a fixed key is renamed "fields.<key>", so nothing is lost.
  std::map<std::string, std::string_view> all;
  // The map holds views, not copies; they point into the arguments, which outlive it.
  for (const auto& [k, v] : fields) {
    if (k == "level" || k == "msg" || k == "time")
      all["fields." + k] = v;
    else
      all[k] = v;
  }
  all["level"] = LevelName(level);
  all["msg"] = msg;
  all["time"] = time;
  std::string out;
  out += '{';
  bool first = true;
  for (const auto& [k, v] : all) {
    if (!first) out += ',';
    first = false;
    util::json::AppendQuoted(out, k);
    out += ':';
    util::json::AppendQuoted(out, v);
  }
  out += "}\n";
  return out;
}

void Write(Level level, const Fields& fields, std::string_view msg) {
  std::string time = NowRFC3339();
  std::string line = S().json.load() ? FormatJSON(level, fields, msg, time) : FormatText(level, fields, msg, time);
  std::lock_guard lk(S().mu);
  // The writer runs under the mutex, which is not recursive, so a WriteLevel that logged through
  // this logger would deadlock.
  S().out->WriteLevel(level, line);
}

void WriteShown(Level level, const Fields& fields, std::string_view msg) {
  // Read once, so that a level change during the call cannot make the two tests below disagree.
  const bool enabled = IsLevelEnabled(level);
  std::shared_ptr<Writer> out = Output();
  const bool on_stderr =
      out == StderrWriter() || (out == StdoutWriter() && SameFile(::fileno(stdout), ::fileno(stderr)));
  if (enabled) Write(level, fields, msg);
  if (enabled && on_stderr) return;
  // Reached when the level is disabled or the output is elsewhere. The line is formatted anew, so
  // its time can be slightly later than in the first copy.
  std::string time = NowRFC3339();
  std::string line = S().json.load() ? FormatJSON(level, fields, msg, time) : FormatText(level, fields, msg, time);
  std::lock_guard lk(S().mu);
  StderrWriter()->WriteLevel(level, line);
}

context::Context NewTraceIDContext(const context::Context& ctx, std::string v) {
  return ctx.WithValue(std::string(kTraceIDKey), std::move(v));
}
context::Context NewUserIDContext(const context::Context& ctx, std::string v) {
  return ctx.WithValue(std::string(kUserIDKey), std::move(v));
}
context::Context NewTagContext(const context::Context& ctx, std::string v) {
  return ctx.WithValue(std::string(kTagKey), std::move(v));
}
context::Context NewStackContext(const context::Context& ctx, errors::Error err) {
  return ctx.WithValue(std::string(kStackKey), std::move(err));
}
std::string FromTraceIDContext(const context::Context& ctx) { return ctx.StringValue(kTraceIDKey); }
std::string FromUserIDContext(const context::Context& ctx) { return ctx.StringValue(kUserIDKey); }
std::string FromTagContext(const context::Context& ctx) { return ctx.StringValue(kTagKey); }
std::optional<errors::Error> FromStackContext(const context::Context& ctx) {
  const std::any* v = ctx.Value(kStackKey);
  if (!v) return std::nullopt;
  // The pointer form of any_cast returns null for a value of another type instead of throwing.
  if (auto e = std::any_cast<errors::Error>(v)) return *e;
  return std::nullopt;
}

Entry Entry::WithField(std::string key, std::string value) const {
  // Works on a copy, so the entry it is called on stays unchanged; an existing key gets the new
  // value.
  Fields f = fields_;
  f[std::move(key)] = std::move(value);
  return Entry(std::move(f));
}

Entry WithContext(const context::Context& ctx) {
  Fields f;
  {
    std::lock_guard lk(S().mu);
    f["version"] = S().version;
  }
  // An empty value counts as absent, so the field is left out rather than written empty.
  if (auto v = FromTraceIDContext(ctx); !v.empty()) f["trace_id"] = std::move(v);
  if (auto v = FromUserIDContext(ctx); !v.empty()) f["user_id"] = std::move(v);
  if (auto v = FromTagContext(ctx); !v.empty()) f["tag"] = std::move(v);
  if (auto e = FromStackContext(ctx)) f["stack"] = e->Detailed();
  return Entry(std::move(f));
}

}  // namespace service::logger
