#include "testing/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace testing_env {

std::string Get(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string RequireServer(const char* name) {
  std::string v = Get(name);
  if (v.empty()) {
    ADD_FAILURE() << name
                  << " is not set: this test needs the local server stack. Run it through "
                     "scripts/test.sh, or start the stack with `eval \"$(scripts/stack.sh start)\"`.";
  }
  return v;
}

}  // namespace testing_env
