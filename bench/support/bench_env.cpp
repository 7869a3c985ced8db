/*
 * Looks settings up with getenv and scans /proc/self/status for memory; EnvInt goes through Env.
 */
#include "bench_env.h"

#include <cstdlib>
#include <fstream>

namespace bench_support {

std::string Env(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

long EnvInt(const char* name, long def) {
  std::string v = Env(name);
  // std::stol throws when the text does not start with a number.
  return v.empty() ? def : std::stol(v);
}

double RSSMegabytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

}  // namespace bench_support
