// Test support: where the local server stack listens.
//
// scripts/stack.sh exports the addresses as STATUS_TEST_* variables. A test
// that needs a server calls RequireServer(), which fails the test with a
// clear message when the stack is not running; it never skips silently.
#pragma once

#include <string>

namespace testing_env {

// The value of the environment variable, or "" when unset.
std::string Get(const char* name);

// The value of a STATUS_TEST_* variable; records a fatal test failure naming
// the variable and how to start the stack when it is unset. Use with
// ASSERT_NO_FATAL_FAILURE or check HasFatalFailure() afterwards.
std::string RequireServer(const char* name);

// A loopback TCP port nothing listens on (bound, read and released).
int ClosedPort();

// Whether something accepts connections on the loopback port.
bool Listening(int port);

}  // namespace testing_env

// Fetches a server address into `var` or ends the test with a clear message.
#define REQUIRE_SERVER(var, name)                       \
  std::string var = ::testing_env::RequireServer(name); \
  if (var.empty()) return
