// The real Claude Code and Codex CLIs, installed by scripts/setup into .tools/engines. Where
// they are missing the tests skip, except under CI=true, where they must run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "agent/real_engines.hpp"
#include "agent/run/paths.hpp"
#include "agent/run/sys.hpp"
#include "support/fake_platform.hpp"
#include "support/sandbox.hpp"

// Declared so sys() can copy the whole process environment into the platform.
extern char** environ;

namespace qb::agent {
namespace {

using real::kBin;

class RealCli : public test::Sandbox {
 protected:
  // The sandbox is set up first; skipping or failing here means no test body runs without both
  // CLIs.
  void SetUp() override {
    test::Sandbox::SetUp();
    QB_REQUIRE_REAL_ENGINES("claude", "codex");
  }
  Sys sys() const {
    Sys s;
    s.os = Os::kLinux;
    s.home = path();
    std::vector<std::string> env;
    for (char** e = ::environ; e && *e; ++e) env.emplace_back(*e);
    // The engines' folder first, then the system's for node itself.
    s.platform =
        test::FakePlatform::withPath(kBin + ":/usr/local/bin:/usr/bin:/bin", std::move(env));
    return s;
  }
};

// Each engine gets its own config folder in the sandbox, and its version must start with a digit
// and contain a dot.
TEST_F(RealCli, FindAndVersionOfBoth) {
  const Sys s = sys();
  for (const std::string name : {"claude", "codex"}) {
    const std::string exe = s.find(name);
    EXPECT_EQ(exe, kBin + "/" + name);
    const std::string v = s.version(
        Context::background(), exe,
        {name == "claude" ? "CLAUDE_CONFIG_DIR=" + path("c") : "CODEX_HOME=" + path("x")});
    EXPECT_FALSE(v.empty()) << name;
    EXPECT_TRUE(v[0] >= '0' && v[0] <= '9' && v.find('.') != std::string::npos) << v;
  }
}

// The real CLI writes config.toml in its own layout, so only the section name, the URL and the
// token variable name are checked.
TEST_F(RealCli, CodexSetupRegistersTheServer) {
  const Paths p = newPaths(path());
  ASSERT_TRUE(p.ensure("https://api.quorbel.test/mcp"));
  const Sys s = sys();
  auto st = s.codexSetup(Context::background(), p, s.find("codex"), "https://api.quorbel.test/mcp");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(read("engines/codex/.quorbel-mcp-url"), "https://api.quorbel.test/mcp\n");
  const std::string config = read("engines/codex/config.toml");
  EXPECT_NE(config.find("[mcp_servers.quorbel]"), std::string::npos) << config;
  EXPECT_NE(config.find("https://api.quorbel.test/mcp"), std::string::npos) << config;
  EXPECT_NE(config.find("QUORBEL_RUN_TOKEN"), std::string::npos) << config;
}

}  // namespace
}  // namespace qb::agent
