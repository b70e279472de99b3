// A whole Claude Code run through the run driver with the real CLI, in a sandbox app folder
// without a sign-in: the CLI answers with its own signed-out error, which the run reports.
// Skipped where the CLI is missing, except under CI=true, where it must run.

#include <unistd.h>

#include "agent/real_engines.hpp"
#include "agent/run/runner_fixture.hpp"

extern char** environ;

namespace qb::agent::test {
namespace {

using real::kBin;

TEST_F(RunnerTest, RealClaudeSignedOut) {
  QB_REQUIRE_REAL_ENGINES("claude");
  runner_.sys = sys(kBin);
  // The machine's own sign-in must not count: a sandbox home and only what node needs.
  static_cast<qb::test::FakePlatform&>(*runner_.sys.platform).environment = {
      "HOME=" + path(), "PATH=/usr/local/bin:/usr/bin:/bin"};
  runner_.maxStall = std::chrono::seconds(60);
  Spec s = spec();
  s.memo = "a memo";  // the whole vector, the snapshot flag included
  const Event fin = run(s);
  EXPECT_EQ(fin.type, kError);
  EXPECT_EQ(fin.code, kCliLoggedOut);
  EXPECT_NE(fin.detail.find("/login"), std::string::npos) << fin.detail;
  EXPECT_EQ(sink_.sessions().size(), 1u);
  std::cout << "real claude: " << fin.code << " / " << fin.detail << "\n";
  for (const auto& l : logLines()) std::cout << "log: " << l << "\n";
}

}  // namespace
}  // namespace qb::agent::test
