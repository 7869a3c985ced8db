/*
 * Checks a guard object that runs a callable when its scope ends. The callables add to a counter,
 * so a missed or repeated run shows up as a wrong count after a return, an exception, a release or
 * a swapped target.
 */
#include "service/util/scope/scope.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

using service::util::scope::Exit;

int EarlyReturn(int& calls, bool early) {
  Exit on_exit([&] { ++calls; });
  if (early) return 1;
  return 2;
}

TEST(Exit, RunsOnceOnEveryWayOut) {
  int calls = 0;
  EXPECT_EQ(EarlyReturn(calls, true), 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(EarlyReturn(calls, false), 2);
  EXPECT_EQ(calls, 2);
  try {
    Exit on_exit([&] { ++calls; });
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(calls, 3);
}

TEST(Exit, ReleasedDoesNotRun) {
  int calls = 0;
  {
    Exit on_exit([&] { ++calls; });
    on_exit.Release();
  }
  EXPECT_EQ(calls, 0);
}

// The usual use: a context's cancel function held by reference.
TEST(Exit, CallsAFunctionHeldByReference) {
  int calls = 0;
  std::function<void()> cancel = [&] { ++calls; };
  {
    // std::ref makes the guard call cancel itself; a copy would run the first lambda and leave
    // calls at 1.
    Exit on_exit(std::ref(cancel));
    cancel = [&] { calls += 10; };  // the one set last runs
  }
  EXPECT_EQ(calls, 10);
}

}  // namespace
