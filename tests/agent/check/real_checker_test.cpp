// Readiness of the real Claude Code and Codex CLIs (from scripts/setup), signed out, each in a
// fresh app folder. Skipped where they are missing, except under CI=true, where they must run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "agent/real_engines.hpp"
#include "agent/check/checker.hpp"
#include "support/fake_platform.hpp"
#include "support/sandbox.hpp"

extern char** environ;

namespace qb::agent {
namespace {

using real::kBin;

class RealChecker : public test::Sandbox {
 protected:
  void SetUp() override {
    test::Sandbox::SetUp();
    QB_REQUIRE_REAL_ENGINES("claude", "codex");
    checker.Sys.OS = Os::linux;
    checker.Sys.Home = path();
    // The machine's own credentials must not sign the sandbox in.
    std::vector<std::string> env;
    for (char** e = ::environ; e && *e; ++e) {
      const std::string_view v(*e);
      if (v.starts_with("ANTHROPIC_") || v.starts_with("OPENAI_") || v.starts_with("CODEX_") || v.starts_with("CLAUDE_")) continue;
      env.emplace_back(v);
    }
    checker.Sys.Platform = test::FakePlatform::withPath(kBin + ":/usr/local/bin:/usr/bin:/bin", std::move(env));
    checker.Paths = NewPaths(path("app"));
    ASSERT_TRUE(checker.Paths.EnsureDirs());
  }
  Checker checker;
};

TEST_F(RealChecker, ClaudeSignedOut) {
  const Measured m = checker.MeasureEngine(Context::background(), "claude");
  ASSERT_EQ(m.rows.size(), 2u);
  EXPECT_EQ(m.rows[0].ID, "claude_install");
  EXPECT_EQ(m.rows[0].OK, true) << m.rows[0].Detail << " " << m.rows[0].Version;
  EXPECT_FALSE(m.rows[0].Version.empty());
  EXPECT_EQ(m.rows[1], (Row{"claude_login", false, "", "logged_out"}));
  ASSERT_TRUE(m.info);
  EXPECT_EQ(m.info->Models, claudeModels());
}

TEST_F(RealChecker, CodexSignedOut) {
  const Measured m = checker.MeasureEngine(Context::background(), "codex");
  ASSERT_EQ(m.rows.size(), 3u);
  EXPECT_EQ(m.rows[0].ID, "codex_install");
  EXPECT_EQ(m.rows[0].OK, true) << m.rows[0].Detail;
  EXPECT_FALSE(m.rows[0].Version.empty());
  EXPECT_EQ(m.rows[1], (Row{"codex_login", false, "", "logged_out"}));
  EXPECT_EQ(m.rows[2], (Row{"codex_probe", std::nullopt, "", "not_run"}));
  EXPECT_FALSE(m.info) << "models are listed only for a signed-in Codex";
}

// Signed out, the real app server still answers model/list with the CLI's built-in list; the
// app takes it as it would for a signed-in Codex.
TEST_F(RealChecker, CodexModelsFromTheRealAppServer) {
  const std::string codex = checker.Sys.Find("codex");
  const std::string version = checker.Sys.version(Context::background(), codex, {"CODEX_HOME=" + checker.Paths.Codex});
  ASSERT_FALSE(version.empty());
  const auto info = checker.codexEngine(Context::background(), codex, version);
  ASSERT_TRUE(info) << "the app server did not answer model/list";
  ASSERT_FALSE(info->Models.empty());
  EXPECT_LE(info->Models.size(), 30u);
  int defaults = 0;
  for (const Model& m : info->Models) {
    EXPECT_TRUE(ModelOK(m.ID) && !m.ID.empty()) << m.ID;
    EXPECT_FALSE(m.Name.empty()) << m.ID;
    EXPECT_LE(m.Name.size(), 40u) << m.ID;
    defaults += m.IsDefault ? 1 : 0;
  }
  EXPECT_EQ(defaults, 1);
  // A second listing within the cache's life is answered without the server.
  const auto again = checker.codexEngine(Context::background(), codex, version);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *info);
}

}  // namespace
}  // namespace qb::agent
