// The status service: command line, then the start-up and stop-signal loop.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "app/app/app.h"
#include "service/context/context.h"
#include "service/executor/executor.h"
#include "service/logger/logger.h"
#include "service/metrics/process.h"

#ifndef STATUS_VERSION
#error "STATUS_VERSION must be set by the build"
#endif

namespace {

constexpr const char* kName = "status";
constexpr const char* kUsage = "Kelvra状态服务";
// Used both as the initial value of the option and in the help text, so the two cannot disagree.
constexpr const char* kDefaultConf = "./configs/config.toml";

// Written by hand and printed in place of the parser's own help, so an option added in main must
// be added here too.
std::string HelpPage() {
  std::string page;
  page += std::string(kName) + " - " + kUsage + "\n\n";
  page += "Usage:\n";
  page += std::string("  ") + kName + " [options]\n";
  page += std::string("  ") + kName + " help|h\n\n";
  page += "Version:\n";
  page += std::string("  ") + STATUS_VERSION + "\n\n";
  page += "Options:\n";
  page += std::string("  -c, --conf value  配置文件(.json,.yaml,.toml) (default: \"") + kDefaultConf + "\")\n";
  page += "  -h, --help        show help\n";
  page += "  -v, --version     print the version\n\n";
  page += "Commands:\n";
  page += "  help, h           Shows a list of commands or help for one command\n";
  return page;
}

std::string CommandHelpPage() {
  return std::string(kName) + " help - Shows a list of commands or help for one command\n\n" + "Usage:\n  " + kName +
         " help [command]\n";
}

// Writes by length, so a percent sign in the text is not taken as a format, and flushes at once.
void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  service::executor::LimitMallocArenas();
  namespace logger = service::logger;
  // Set before the first log call, which may already be the usage error below.
  logger::SetVersion(STATUS_VERSION);
  service::metrics::SetBuildVersion(STATUS_VERSION);
  const auto root = logger::NewTagContext(service::context::Context::Background(), "__main__");

  CLI::App cli(kUsage, kName);
  cli.set_help_flag("-h,--help", "show help");
  cli.set_version_flag("-v,--version", std::string(kName) + " version " + STATUS_VERSION, "print the version");
  // The parser writes into this variable; without -c it keeps the default.
  std::string conf = kDefaultConf;
  cli.add_option("-c,--conf", conf, "配置文件(.json,.yaml,.toml)");
  CLI::App* help = cli.add_subcommand("help", "Shows a list of commands or help for one command");
  help->alias("h");
  // Lets "help foo" parse, with "foo" left in remaining(), instead of failing as an unexpected
  // argument.
  help->allow_extras();
  cli.require_subcommand(0, 1);

  // The help and version exceptions derive from CLI::ParseError, so their handlers must stay ahead
  // of the general one.
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    Print(HelpPage());
    return 0;
  } catch (const CLI::CallForVersion& v) {
    Print(std::string(v.what()) + "\n");
    return 0;
  } catch (const CLI::ParseError& e) {
    Print(std::string("Incorrect Usage. ") + e.what() + "\n\n" + HelpPage());
    logger::WithContext(root).Error(e.what());
    return 0;
  }

  if (*help) {
    const auto extras = help->remaining();
    // "help help" and "help h" give the command's page; plain "help" or "help foo" gives the main
    // page. The empty test must come first, as front() needs an element.
    Print(!extras.empty() && (extras.front() == "help" || extras.front() == "h") ? CommandHelpPage() : HelpPage());
    return 0;
  }

  auto err = app::app::Run(root, {app::app::SetConfigFile(conf), app::app::SetVersion(STATUS_VERSION)});
  // Despite its name, err is true on success, so this branch logs the failure.
  if (!err) logger::WithContext(root).Error(err.error().Text());
  return 0;
}
