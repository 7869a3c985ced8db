// Lines of one kind written at most once per period, for failures that can
// repeat many times a second (a bus that is down fails every publication).
//
//   inline logger::Limited publishFailed{std::chrono::seconds(60)};
//   if (!st) publishFailed.Errorf("发送资产在线状态失败:%s", st.error());
//
// The first line of a kind is written at once. Lines that come less than
// `period` after the last written one are only counted; the next line that
// is written ends with how many were left out: "(另有%d条同类日志未输出)".
// Safe for use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service/logger/logger.h"
#include "service/util/formatx/formatx.h"

namespace service::logger {

class Limited {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = Clock::time_point (*)();

  explicit Limited(Clock::duration period) : period_(period) {}
  Limited(const Limited&) = delete;
  Limited& operator=(const Limited&) = delete;

  template <class... A>
  void Errorf(std::string_view f, const A&... a) {
    Log(Level::kError, f, a...);
  }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) {
    Log(Level::kWarning, f, a...);
  }

  // Whether a line may be written now. When it may, the result is the
  // number of lines left out since the last one written, and the period
  // starts again; when it may not, the line is counted as left out.
  std::optional<std::uint64_t> Take();
  // Lines left out since the last one written.
  std::uint64_t Suppressed() const;

 private:
  friend class LimitedPeer;  // tests (tests/service/logger/limited_peer.h)
  // The clock of every Limited; nullptr: the steady clock.
  static void SetClock(NowFunc now);

  template <class... A>
  void Log(Level l, std::string_view f, const A&... a) {
    if (!IsLevelEnabled(l)) return;
    auto left_out = Take();
    if (!left_out) return;
    std::string msg = util::formatx::Sprintf(f, a...);
    if (*left_out > 0) msg += util::formatx::Sprintf("(另有%d条同类日志未输出)", *left_out);
    Write(l, {}, msg);
  }

  const Clock::duration period_;
  mutable std::mutex mu_;                  // guards last_ and left_out_
  std::optional<Clock::time_point> last_;  // when the last line was written
  std::uint64_t left_out_ = 0;
};

}  // namespace service::logger
