// The service's start-up sequence and its stop-signal loop.
//
//   auto err = app::app::Run(root, {app::app::SetConfigFile(path), app::app::SetVersion(version)});
//
// Run never returns once start-up has succeeded: it waits for a stop signal
// on the calling (main) thread, runs the clean-up, logs "服务退出", pauses one
// second and ends the process with status 0. It returns only Init's error.
// The clean-up first stops the intake and writes the pending status updates
// (at most about ten seconds, logged when exceeded), then closes the clients.
// A lost broker connection writes them as well before the process ends with
// status 1.
//
// Signals: hang-up, interrupt, terminate and quit are blocked in the calling
// thread before Init runs, so every thread started later inherits the block
// and only the main thread acts on them, through sigwait. A signal that
// arrives during start-up is held until start-up has finished. Hang-up is
// logged and ignored; the other three stop the service. Run must therefore be
// called before the process starts any thread of its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/errors/error.h"

namespace app::app {

// The start-up options.
struct options {
  std::string ConfigFile;  // path of the configuration file
  std::string Version;     // version shown in the start line
  std::string Dir;         // carried; nothing reads it
};

// Changes one start-up option.
using Option = std::function<void(options&)>;

Option SetConfigFile(std::string s);
Option SetVersion(std::string s);

// An empty options record with every option applied in the order given.
options NewOptions(const std::vector<Option>& opts);

// The start-up sequence: loads the configuration into app::config::C (a load
// failure ends the process with status 1), prints it when asked, logs the
// start line, configures logging from the Log section, then builds the
// components and registers the service's work. Returns the clean-up (the
// components' clean-up, then logging's) or the first start-up error; on error
// nothing that was started is cleaned up here.
service::errors::Result<service::errors::CleanupFunc> Init(const service::context::Context& ctx,
                                                           const std::vector<Option>& opts);

// Sets up the stop signals, calls Init and waits; see above.
service::errors::Status Run(const service::context::Context& ctx, const std::vector<Option>& opts);

// The name a stop signal is logged with: "hangup", "interrupt", "terminated",
// "quit" (other signals: "signal N").
std::string SignalName(int sig);

// One function running `components` and then `logging`; either may be empty.
service::errors::CleanupFunc ChainCleanup(service::errors::CleanupFunc components,
                                          service::errors::CleanupFunc logging);

}  // namespace app::app
