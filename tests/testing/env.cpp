/*
 * Reads the test stack's settings from the environment and probes loopback ports with short-lived
 * sockets; no state is kept between calls.
 */
#include "testing/env.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace testing_env {

std::string Get(const char* name) {
  const char* v = std::getenv(name);
  // A std::string must not be built from a null pointer, so an unset variable becomes "", which
  // RequireServer() cannot tell from one set to nothing.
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

int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The port was left 0, so bind lets the kernel choose a free one; getsockname reads that choice
  // back into a.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace testing_env
