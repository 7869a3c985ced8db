#include "service/init/logger/logger.h"

#include <cstdint>

#include "service/init/logger/rotate.h"
#include "service/logger/logger.h"

namespace service::init::logger {

namespace slog = service::logger;

errors::Result<errors::CleanupFunc> NewLogger(const service::config::Log& c) {
  // A negative level becomes a large unsigned one: everything is written.
  slog::SetLevel(static_cast<uint32_t>(c.Level));
  slog::SetFormatter(c.Format);

  if (c.Output == "file" && !c.OutputFile.empty()) {
    RotateOptions o;
    o.pattern = c.OutputFile + ".%Y%m%d%H%M";
    o.link_name = c.OutputFile;
    o.rotation_time = std::chrono::minutes(c.RotationTime);
    o.rotation_size = c.RotationSize;
    o.rotation_count = c.RotationCount;
    o.max_age = std::chrono::minutes(c.MaxAge);
    STATUS_TRY(auto w, RotatingWriter::New(std::move(o)));
    slog::SetOutput(std::move(w));
  } else if (c.Output == "stderr") {
    slog::SetOutput(slog::StderrWriter());
  } else if (c.Output == "stdout") {
    slog::SetOutput(slog::StdoutWriter());
  }
  // The file writer stays open until the process ends.
  return errors::CleanupFunc([] {});
}

}  // namespace service::init::logger
