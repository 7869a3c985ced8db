// The status service: command line, then the start-up and stop-signal loop.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/app/app.h"
#include "app/app/check.h"
#include "service/context/context.h"
#include "service/executor/executor.h"
#include "service/logger/logger.h"
#include "service/metrics/process.h"

#ifndef STATUS_VERSION
#error "STATUS_VERSION must be set by the build"
#endif

namespace {

constexpr const char* kName = "status";
constexpr const char* kUsageText = "Kelvra状态服务";
constexpr const char* kDefaultConf = "./configs/config.toml";
constexpr const char* kCheckHelp = "Checks the configuration file as a start would, without asking any server";

// Exit statuses: 0 stopped by a signal (or a check that passed), 1 a failed
// start or check, a lost broker; 2 a command line that does not parse.
constexpr int kFailed = 1;
constexpr int kBadUsage = 2;

std::string HelpPage() {
  std::string page;
  page += std::string(kName) + " - " + kUsageText + "\n\n";
  page += "Usage:\n";
  page += std::string("  ") + kName + " [options]\n";
  page += std::string("  ") + kName + " check [-c value]\n";
  page += std::string("  ") + kName + " help|h\n\n";
  page += "Version:\n";
  page += std::string("  ") + STATUS_VERSION + "\n\n";
  page += "Options:\n";
  page += std::string("  -c, --conf value  配置文件(.json,.yaml,.toml) (default: \"") + kDefaultConf + "\")\n";
  page += "  -h, --help        show help\n";
  page += "  -v, --version     print the version\n\n";
  page += "Commands:\n";
  page += std::string("  check             ") + kCheckHelp + "\n";
  page += "  help, h           Shows a list of commands or help for one command\n";
  return page;
}

std::string CommandHelpPage() {
  return std::string(kName) + " help - Shows a list of commands or help for one command\n\n" + "Usage:\n  " + kName +
         " help [command]\n";
}

void Print(const std::string& text, FILE* to = stdout) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

}  // namespace

int main(int argc, char** argv) {
  service::executor::LimitMallocArenas();
  namespace logger = service::logger;
  logger::SetVersion(STATUS_VERSION);
  service::metrics::SetBuildVersion(STATUS_VERSION);
  const auto root = logger::NewTagContext(service::context::Context::Background(), "__main__");

  CLI::App cli(kUsageText, kName);
  cli.set_help_flag("-h,--help", "show help");
  cli.set_version_flag("-v,--version", std::string(kName) + " version " + STATUS_VERSION, "print the version");
  std::string conf = kDefaultConf;
  cli.add_option("-c,--conf", conf, "配置文件(.json,.yaml,.toml)");
  CLI::App* help = cli.add_subcommand("help", "Shows a list of commands or help for one command");
  help->alias("h");
  help->allow_extras();
  // `status check -c FILE`: the option belongs to the command line as a
  // whole, so it may stand before or after the word.
  CLI::App* check = cli.add_subcommand("check", kCheckHelp);
  check->fallthrough();
  cli.require_subcommand(0, 1);

  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    Print(HelpPage());
    return 0;
  } catch (const CLI::CallForVersion& v) {
    Print(std::string(v.what()) + "\n");
    return 0;
  } catch (const CLI::ParseError& e) {
    Print(std::string("Incorrect Usage. ") + e.what() + "\n\n" + HelpPage(), stderr);
    logger::WithContext(root).Error(e.what());
    return kBadUsage;
  }

  if (*help) {
    const auto extras = help->remaining();
    Print(!extras.empty() && (extras.front() == "help" || extras.front() == "h") ? CommandHelpPage() : HelpPage());
    return 0;
  }

  if (*check) {
    // Only the findings are written, on standard error; none: the file
    // would start.
    const auto findings = app::app::CheckFile(conf);
    std::string text = app::app::FormatFindings(findings);
    // Run as the unit's ExecStartPre=: each line with its priority.
    if (logger::IsJournalStream(2, std::getenv("JOURNAL_STREAM"))) {
      std::string tagged;
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at) + 1;
        const auto level = text.compare(at, 6, "error:") == 0 ? logger::Level::kError : logger::Level::kWarning;
        tagged += "<" + std::to_string(logger::JournalPriority(level)) + ">" + text.substr(at, end - at);
        at = end;
      }
      text = std::move(tagged);
    }
    Print(text, stderr);
    return app::app::HasProblem(findings) ? kFailed : 0;
  }

  // Run returns only when the start failed: the cause shows on standard
  // error whatever the log's level and output.
  auto err = app::app::Run(root, {app::app::SetConfigFile(conf), app::app::SetVersion(STATUS_VERSION)});
  if (!err) logger::WithContext(root).ErrorShown(err.error().Text());
  return kFailed;
}
