// Readiness of the real Claude Code and Codex CLIs (from scripts/setup), signed out, each in a
// fresh app folder. Skipped where they are missing, except under CI=true, where they must run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "agent/check/checker.hpp"
#include "agent/real_engines.hpp"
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
    checker_.sys.os = Os::kLinux;
    checker_.sys.home = path();
    // The machine's own credentials must not sign the sandbox in.
    std::vector<std::string> env;
    for (char** e = ::environ; e && *e; ++e) {
      const std::string_view v(*e);
      if (v.starts_with("ANTHROPIC_") || v.starts_with("OPENAI_") || v.starts_with("CODEX_") ||
          v.starts_with("CLAUDE_"))
        continue;
      env.emplace_back(v);
    }
    checker_.sys.platform =
        test::FakePlatform::withPath(kBin + ":/usr/local/bin:/usr/bin:/bin", std::move(env));
    checker_.paths = newPaths(path("app"));
    ASSERT_TRUE(checker_.paths.ensureDirs());
  }
  Checker checker_;
};

TEST_F(RealChecker, ClaudeSignedOut) {
  const Measured m = checker_.measureEngine(Context::background(), "claude");
  ASSERT_EQ(m.rows.size(), 2u);
  EXPECT_EQ(m.rows[0].id, "claude_install");
  EXPECT_EQ(m.rows[0].ok, true) << m.rows[0].detail << " " << m.rows[0].version;
  EXPECT_FALSE(m.rows[0].version.empty());
  EXPECT_EQ(m.rows[1], (Row{"claude_login", false, "", "logged_out"}));
  ASSERT_TRUE(m.info);
  EXPECT_EQ(m.info->models, claudeModels());
}

TEST_F(RealChecker, CodexSignedOut) {
  const Measured m = checker_.measureEngine(Context::background(), "codex");
  ASSERT_EQ(m.rows.size(), 3u);
  EXPECT_EQ(m.rows[0].id, "codex_install");
  EXPECT_EQ(m.rows[0].ok, true) << m.rows[0].detail;
  EXPECT_FALSE(m.rows[0].version.empty());
  EXPECT_EQ(m.rows[1], (Row{"codex_login", false, "", "logged_out"}));
  EXPECT_EQ(m.rows[2], (Row{"codex_probe", std::nullopt, "", "not_run"}));
  EXPECT_FALSE(m.info) << "models are listed only for a signed-in Codex";
}

// Signed out, the real app server still answers model/list with the CLI's built-in list; the
// app takes it as it would for a signed-in Codex.
TEST_F(RealChecker, CodexModelsFromTheRealAppServer) {
  const std::string codex = checker_.sys.find("codex");
  const std::string version =
      checker_.sys.version(Context::background(), codex, {"CODEX_HOME=" + checker_.paths.codex});
  ASSERT_FALSE(version.empty());
  const auto info = checker_.codexEngine(Context::background(), codex, version);
  ASSERT_TRUE(info) << "the app server did not answer model/list";
  ASSERT_FALSE(info->models.empty());
  EXPECT_LE(info->models.size(), 30u);
  int defaults = 0;
  for (const Model& m : info->models) {
    EXPECT_TRUE(modelOk(m.id) && !m.id.empty()) << m.id;
    EXPECT_FALSE(m.name.empty()) << m.id;
    EXPECT_LE(m.name.size(), 40u) << m.id;
    defaults += m.isDefault ? 1 : 0;
  }
  EXPECT_EQ(defaults, 1);
  // A second listing within the cache's life is answered without the server.
  const auto again = checker_.codexEngine(Context::background(), codex, version);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *info);
}

}  // namespace
}  // namespace qb::agent
