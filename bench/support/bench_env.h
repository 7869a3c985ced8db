// What the benchmark programs read from their surroundings: the stack's
// addresses and size settings from the environment, and the process's
// resident memory.
#pragma once

#include <string>

namespace bench_support {

// The variable `name`, or `def` when it is unset or empty.
std::string Env(const char* name, const char* def = "");
// The variable `name` as a whole number, or `def` when it is unset or empty.
long EnvInt(const char* name, long def);
// The process's resident memory (VmRSS) in MiB; 0 when it cannot be read.
double RSSMegabytes();

}  // namespace bench_support
