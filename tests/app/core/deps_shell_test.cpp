// The window toolkit the app's dependencies open: the carried GTK module on Linux, asked with
// the platform's own environment, and nothing elsewhere.

#include <gtest/gtest.h>

#include "app/core/deps.hpp"
#include "shell/open_gtk.hpp"
#include "support/fake_platform.hpp"
#include "support/sandbox.hpp"

namespace qb {
namespace {

class DepsShell : public test::Sandbox {};

TEST_F(DepsShell, LinuxOpensTheGtkShellWithThePlatformsEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    const Sentinel* want;
  };
  const std::vector<Case> cases{
      {"no display", {}, &shell::kNoDisplay},
      {"display without a session bus", {{"DISPLAY", ":1"}}, &shell::kNoSessionBus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto machine = std::make_shared<test::FakePlatform>();
    machine->env = c.env;
    machine->env["HOME"] = path("home");
    const Deps d = newDepsAt(machine, path("home"), "");
    ASSERT_TRUE(d.openShell);
    auto opened = d.openShell(shell::Events{});
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().is(*c.want)) << opened.error().text();
  }
}

TEST_F(DepsShell, OtherSystemsHaveNone) {
  for (const Os os : {Os::kWindows, Os::kDarwin}) {
    auto machine = std::make_shared<test::FakePlatform>();
    machine->system = os;
    EXPECT_FALSE(newDepsAt(machine, path("home"), "").openShell);
  }
}

}  // namespace
}  // namespace qb
