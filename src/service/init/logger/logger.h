// Start-up configuration of the process-wide logger from the Log section.
//
//   STATUS_TRY(auto cleanup, service::init::logger::NewLogger(C.Log));
//
// NewLogger sets the level (Log.Level), the line form (Log.Format: "json" or
// text) and the destination (Log.Output):
//   "file" with a non-empty OutputFile -> a time-rotated file writer (see
//       rotate.h) named OutputFile + ".%Y%m%d%H%M", with a link at OutputFile;
//   "stderr" / "stdout"                -> that stream;
//   anything else                      -> the destination is left unchanged.
// A writer that cannot be created is returned as the error (for example
// "options MaxAge and RotationCount cannot be both set"); the logger is then
// left with its level and form changed but its destination untouched.
// The clean-up does nothing: the file writer stays open until the process ends.
// Call it once, on the main thread, before the service starts threads of its own.
#pragma once

#include "service/config/config.h"
#include "service/errors/error.h"

namespace service::init::logger {

errors::Result<errors::CleanupFunc> NewLogger(const service::config::Log& c);

}  // namespace service::init::logger
