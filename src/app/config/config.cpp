#include "app/config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "service/util/json/json.h"

namespace app::config {

Config C;

namespace {

namespace cfg = service::config;
using service::errors::Fail;
using service::errors::Result;

// Extensions tried for the base name, in this order.
constexpr std::string_view kSearchExtensions[] = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                                  "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

// kFileError already ends in a space, so the text follows two spaces after the colon.
std::string FileError(std::string_view text) { return std::string(kFileError) + " " + std::string(text); }

// Whatever exists and is not a directory passes, a pipe or device included. stat follows symbolic
// links, so a link counts as its target; a failed stat counts as absent.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

struct Search {
  std::vector<std::string> dirs;
  std::string base = "config";
  std::string format = "env";
};

// Directories add up over the paths, while base and format keep the last value set. For
// "etc/a.json" and "b.toml" the plan is "etc/" then "./", base "b", format "toml", so "etc/b.json"
// is tried first and "a" is never looked for.
Result<Search> PlanSearch(const std::vector<std::string>& paths) {
  Search s;
  for (const auto& path : paths) {
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    std::size_t dot = file.rfind('.');
    // Without an extension neither the format nor the file can be told apart
    // from a directory of the same name, so such a path is refused.
    if (dot == std::string::npos)
      return Fail(FileError("config file \"" + path + "\" has no extension (.json, .toml, .yaml or .yml)"));
    if (dot != 0) s.base = file.substr(0, dot);
    // A name ending in a dot, such as "app.", sets the base but leaves the format as it was.
    if (dot + 1 < file.size()) s.format = file.substr(dot + 1);
    // A bare file name is looked up in the working directory.
    s.dirs.push_back(dir.empty() ? std::string("./") : dir);
  }
  return s;
}

// Directories form the outer loop, so a match in an earlier directory wins over any extension in a
// later one.
Result<std::string> FindFile(const Search& s) {
  std::vector<std::string> tried;
  for (const auto& dir : s.dirs) {
    for (auto ext : kSearchExtensions) {
      std::string candidate = dir + s.base + "." + std::string(ext);
      if (IsRegularFile(candidate)) return candidate;
      tried.push_back(candidate);
    }
    if (IsRegularFile(dir + s.base)) return dir + s.base;
    tried.push_back(dir + s.base);
  }
  // The message names every path tried, made absolute so that it does not
  // depend on where the reader thinks the working directory was.
  std::string where;
  for (const auto& path : tried) {
    if (!where.empty()) where += ", ";
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    where += ec ? path : abs.lexically_normal().string();
  }
  if (where.empty()) where = "no path";
  return Fail(FileError("config file \"" + s.base + "\" not found; tried " + where));
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(FileError("open " + path + ": " + std::strerror(errno)));
  std::ostringstream os;
  // An empty file sets the failure bit on os, not on in, so it yields empty text rather than an
  // error.
  os << in.rdbuf();
  if (in.bad()) return Fail(FileError("read " + path + ": " + std::strerror(errno)));
  return os.str();
}

void WritePlainFatal(std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + " " + std::string(msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<Parsed> LoadTree(const std::vector<std::string>& paths, const cfg::Getenv& getenv) {
  STATUS_TRY(Search search, PlanSearch(paths));
  if (!cfg::SupportedFormat(search.format))
    return Fail(FileError("unsupported config type \"" + search.format + "\" (use json, toml, yaml or yml)"));
  STATUS_TRY(std::string file, FindFile(search));
  STATUS_TRY(std::string text, ReadFile(file));
  auto tree = cfg::ParseTree(search.format, text);
  if (!tree) return Fail(tree.error().Wrap(FileError("While parsing config " + file + ": ")));
  cfg::ApplyEnv(*tree, getenv);
  return Parsed{std::move(file), std::move(*tree)};
}

Result<Config> Load(const std::vector<std::string>& paths, const cfg::Getenv& getenv) {
  STATUS_TRY(Parsed parsed, LoadTree(paths, getenv));
  auto out = cfg::DecodeTree<Config>(parsed.tree);
  if (!out) return Fail(out.error().Wrap(std::string(kDecodeError) + " "));
  return out;
}

void MustLoadPaths(const std::vector<std::string>& paths) {
  static std::once_flag once;
  // Threads that call at the same time wait here until the first call has finished. C is assigned
  // only after a complete load, so it never holds a partly decoded record.
  std::call_once(once, [&] {
    auto loaded = Load(paths);
    if (!loaded) {
      WritePlainFatal(loaded.error().Text());
      std::exit(1);
    }
    C = std::move(*loaded);
  });
}

Result<std::string> MarshalConfig(const Config& c) {
  return service::util::json::MarshalIndent(cfg::EncodeRecord(c), "", " ");
}

void PrintWithJSON() {
  if (!C.PrintConfig) return;
  auto text = MarshalConfig(C);
  std::string out = text ? *text + "\n" : "[CONFIG] JSON marshal error: " + text.error().Text();
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace app::config
