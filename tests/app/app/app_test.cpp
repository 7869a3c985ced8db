#include "app/app/app.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

namespace app::app {
namespace {

TEST(Options, AppliedInOrderOnAnEmptyRecord) {
  options o = NewOptions({SetConfigFile("a.toml"), SetVersion("v1"), SetConfigFile("b.toml"), nullptr});
  EXPECT_EQ(o.ConfigFile, "b.toml");
  EXPECT_EQ(o.Version, "v1");
  EXPECT_EQ(o.Dir, "");
  options none = NewOptions({});
  EXPECT_EQ(none.ConfigFile, "");
  EXPECT_EQ(none.Version, "");
}

TEST(Cleanup, ComponentsBeforeLoggingAndEitherMayBeMissing) {
  std::vector<std::string> ran;
  ChainCleanup([&] { ran.push_back("components"); }, [&] { ran.push_back("logging"); })();
  EXPECT_EQ(ran, (std::vector<std::string>{"components", "logging"}));
  ran.clear();
  ChainCleanup(nullptr, [&] { ran.push_back("logging"); })();
  ChainCleanup([&] { ran.push_back("components"); }, nullptr)();
  EXPECT_EQ(ran, (std::vector<std::string>{"logging", "components"}));
}

TEST(SignalName, StopSignalsAsLogged) {
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGQUIT), "quit");
}

}  // namespace
}  // namespace app::app
