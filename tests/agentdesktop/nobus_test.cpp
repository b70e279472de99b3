// The engine on a desktop without an accessibility bus: it says so, stays up, and reads the
// desktop once a bus appears.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agentdesktop/a11y/bus.hpp"
#include "agentdesktop/tool.hpp"
#include "agentdesktop/world.hpp"
#include "support/tree_world.hpp"

namespace qb {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

TEST(NoAccessibilityBus, ToolsSaySoUntilABusAppears) {
  agentdesktop::World world(agentdesktop::EngineConfig{});
  for (const auto& [tool, args] : std::vector<std::pair<std::string, json::object>>{
           {"desktop_snapshot", {{"app", "mousepad"}}},
           {"desktop_find", {{"app", "mousepad"}, {"role", "button"}}},
           {"desktop_wait", {{"app", "mousepad"}, {"text", "x"}, {"timeout", 100}}}}) {
    auto o = test::callTool(world, tool, args, agentdesktop::treeTools());
    ASSERT_FALSE(o) << tool;
    EXPECT_EQ(o.error().code, agentdesktop::kNoA11yBus) << tool;
    EXPECT_NE(o.error().message.find("accessibility bus"), std::string::npos);
  }
  // A plain wait needs no bus.
  EXPECT_TRUE(test::callTool(world, "desktop_wait", {{"ms", 10}}, agentdesktop::treeTools()));

  base::SpawnSpec spec{.path = "/usr/libexec/at-spi-bus-launcher",
                       .args = {"--launch-immediately"},
                       .env = test::desktopEnv(),
                       .dir = "/"};
  auto launcher = base::Process::spawn(spec);
  ASSERT_TRUE(launcher) << launcher.error().text();
  // Once the bus is there the same engine reads it: the app is simply not running.
  ASSERT_TRUE(test::within(20s, [&] {
    auto o =
        test::callTool(world, "desktop_snapshot", {{"app", "mousepad"}}, agentdesktop::treeTools());
    return !o && o.error().code == agentdesktop::kAppNotFound;
  }));
}

}  // namespace
}  // namespace qb
