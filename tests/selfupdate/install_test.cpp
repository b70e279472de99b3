// Installing the running copy, reading the installed version, clean-up and removal.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/strings.hpp"
#include "consts/settings.hpp"
#include "platform/posix/run_program.hpp"
#include "selfupdate/self_fixture.hpp"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using selfupdate::Self;

// The executable path expected for makeSelf()'s default setup: quorbel-app directly inside the
// sandbox's app folder.
class InstallTest : public SelfFixture {
 protected:
  std::string installedPath() { return path("app/quorbel-app"); }
};

TEST_F(InstallTest, CopiesTheRunningProgramAsARunnableExecutableWhateverTheUmask) {
  // Under umask 077 new files would come out 0700, so expecting 0755 checks that install sets the
  // mode itself. current "dev" skips the version comparison, as the development-build cases in
  // ANewerInstalledCopyIsKept show.
  const UmaskScope mask(077);
  running_ = QB_APP_EXE;
  Self self = makeSelf();
  self.current = "dev";

  auto installed = self.install();
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(*installed, installedPath());
  EXPECT_EQ(modeOf(installedPath()), 0755U);
  EXPECT_EQ(modeOf(path("app")), 0755U);
  // The aside copy named quorbel-app.new must not be left behind.
  EXPECT_FALSE(exists("app/quorbel-app.new"));
  EXPECT_EQ(fs::file_size(installedPath()), fs::file_size(QB_APP_EXE));

  // The copy is a working program: it answers --version through the real runner.
  const char* pathEnv = std::getenv("PATH");
  // Runs the installed copy for real through runProgram, with the caller's PATH and a 30 second
  // limit, instead of using the fixture's version answers.
  selfupdate::Out out = selfupdate::outWith(
      [&](const std::string& program, const std::vector<std::string>& args, bool withStderr) {
        return platform::posix::runProgram(pathEnv ? pathEnv : "", {}, program, args, withStderr,
                                           std::chrono::seconds(30));
      });
  auto printed = out(*installed, {"--version"});
  ASSERT_TRUE(printed) << printed.error().text();
  // Trimmed before comparing, so surrounding whitespace such as a trailing newline does not
  // matter.
  EXPECT_EQ(std::string(base::trimAsciiSpace(*printed)), consts::kVersion);
}

TEST_F(InstallTest, ReplacesAnOlderInstalledCopy) {
  write("downloads/quorbel-app", "new build");
  write("app/quorbel-app", "old build");
  running_ = path("downloads/quorbel-app");
  // versions_ maps an executable path to what it prints for --version; this older answer must not
  // keep the installed copy.
  versions_[installedPath()] = "1.9.0\n";

  auto installed = makeSelf().install();
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(read("app/quorbel-app"), "new build");
}

// The same file reached directly, through a symlink or through a "./" step counts as the installed
// copy: nothing is copied, the modification time stays the same, and no version is asked for.
TEST_F(InstallTest, RunningTheInstalledCopyInstallsNothing) {
  write("app/quorbel-app", "installed");
  const auto before = fs::last_write_time(installedPath());
  // Reached through a link, it is still the installed copy.
  fs::create_symlink(installedPath(), path("link-to-app"));
  for (const std::string& via : {installedPath(), path("link-to-app"), path("app/./quorbel-app")}) {
    SCOPED_TRACE(via);
    running_ = via;
    auto installed = makeSelf().install();
    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_EQ(*installed, installedPath());
  }
  EXPECT_EQ(read("app/quorbel-app"), "installed");
  EXPECT_EQ(fs::last_write_time(installedPath()), before);
  EXPECT_TRUE(asked_.empty()) << "the installed copy was asked for its version";
}

TEST_F(InstallTest, ANewerInstalledCopyIsKept) {
  struct Case {
    const char* current;
    const char* installedVersion;  // nullptr: the installed copy cannot be run
    bool kept;
  };
  // Kept only when the installed version is strictly newer, with number parts compared so that
  // 1.10.0 beats 1.9.50. An equal, older, "dev", empty or unreadable installed version is
  // overwritten, and a running "dev" or empty version overwrites whatever is there.
  const Case cases[] = {
      {"1.9.50", "1.10.0\n", true},
      {"1.9.50", "1.9.50", false},  // the same version is installed
                                    // over
      {"1.9.50", "1.9.49", false},
      {"1.9.50", "dev", false},
      {"1.9.50", "", false},
      {"1.9.50", nullptr, false},
      {"dev", "2.0.0", false},  // a development build installs
                                // whatever is there
      {"", "2.0.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " over " +
                 (c.installedVersion ? c.installedVersion : "?"));
    write("downloads/quorbel-app", "this copy");
    write("app/quorbel-app", "installed copy");
    running_ = path("downloads/quorbel-app");
    // An executable with no versions_ entry fails when run, which is the nullptr case.
    versions_.clear();
    if (c.installedVersion) versions_[installedPath()] = c.installedVersion;
    Self self = makeSelf();
    self.current = c.current;

    auto installed = self.install();
    if (c.kept) {
      ASSERT_FALSE(installed);
      EXPECT_TRUE(installed.error().is(selfupdate::kInstalledNewer));
      // The message names the installed version first, then this copy's.
      EXPECT_EQ(installed.error().text(), "설치된 판이 더 새롭다: 설치본 1.10.0, 이 사본 1.9.50");
      EXPECT_EQ(read("app/quorbel-app"), "installed copy");
    } else {
      ASSERT_TRUE(installed) << installed.error().text();
      EXPECT_EQ(read("app/quorbel-app"), "this copy");
    }
  }
}

// A running path that does not exist must fail before the installed copy is touched and without
// leaving an aside file; when exe() fails, its text is returned unchanged.
TEST_F(InstallTest, AnUnreadableRunningCopyFailsWithoutTouchingTheInstalledOne) {
  write("app/quorbel-app", "installed copy");
  running_ = path("downloads/missing");
  auto installed = makeSelf().install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(read("app/quorbel-app"), "installed copy");
  EXPECT_FALSE(exists("app/quorbel-app.new"));

  Self self = makeSelf();
  self.exe = []() -> Result<std::string> { return fail("no executable"); };
  auto unknown = self.install();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "no executable");
}

TEST_F(InstallTest, InstalledVersionIsTheTrimmedAnswerOfARealVersion) {
  struct Case {
    const char* printed;  // nullptr: running it fails
    const char* version;
  };
  // Whitespace is trimmed, so "  2.0 \r\n" gives "2.0"; "dev", empty output and a failed run all
  // give "", while "0" is kept as a version.
  const Case cases[] = {
      {"1.9.50\n", "1.9.50"}, {"  2.0 \r\n", "2.0"},
      {"dev\n", ""},          {"", ""},
      {nullptr, ""},          {"0", "0"},
  };
  write("app/quorbel-app", "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed ? c.printed : "(fails)");
    versions_.clear();
    if (c.printed) versions_[installedPath()] = c.printed;
    EXPECT_EQ(makeSelf().installedVersion(), c.version);
  }
  // The version is asked for as "<path> --version".
  EXPECT_EQ(asked_.back(), installedPath() + " --version");

  // Nothing installed: nothing is run.
  asked_.clear();
  // With no installed file nothing is run, even though an answer for its path is on hand.
  fs::remove(installedPath());
  versions_[installedPath()] = "1.0";
  EXPECT_EQ(makeSelf().installedVersion(), "");
  EXPECT_TRUE(asked_.empty());
}

// One Self is reused by changing os and names.dir: Windows names the file QuorbelApp.exe, macOS
// puts quorbel-app inside Quorbel.app/Contents/MacOS, and Linux puts it in the folder itself.
TEST_F(InstallTest, InstalledPathsFollowTheSystem) {
  Self self = makeSelf(Os::kWindows);
  self.names.dir = "C:\\Users\\me\\AppData\\Local\\Quorbel\\App";
  EXPECT_EQ(self.installedExe(), "C:\\Users\\me\\AppData\\Local\\Quorbel\\App\\QuorbelApp.exe");
  self.os = Os::kDarwin;
  self.names.dir = "/Users/me/Library/Application Support/Quorbel/App";
  EXPECT_EQ(self.installedExe(),
            "/Users/me/Library/Application Support/Quorbel/App/Quorbel.app/Contents/MacOS/"
            "quorbel-app");
  EXPECT_EQ(self.bundlePath(), "/Users/me/Library/Application Support/Quorbel/App/Quorbel.app");
  self.os = Os::kLinux;
  self.names.dir = "/home/me/.local/share/quorbel/app";
  EXPECT_EQ(self.installedExe(), "/home/me/.local/share/quorbel/app/quorbel-app");
}

// Only the .old and .new siblings go; the installed file stays.
TEST_F(InstallTest, CleanOldRemovesTheAsideCopiesOnly) {
  write("app/quorbel-app", "installed");
  write("app/quorbel-app.old", "replaced");
  write("app/quorbel-app.new", "half written");
  makeSelf().cleanOld();
  EXPECT_FALSE(exists("app/quorbel-app.old"));
  EXPECT_FALSE(exists("app/quorbel-app.new"));
  EXPECT_EQ(read("app/quorbel-app"), "installed");

  // macOS keeps whole bundle folders aside.
  write("app/Quorbel.app/Contents/MacOS/quorbel-app", "installed");
  write("app/Quorbel.app.old/Contents/MacOS/quorbel-app", "replaced");
  write("app/Quorbel.app.new/Contents/MacOS/quorbel-app", "half copied");
  makeSelf(Os::kDarwin).cleanOld();
  EXPECT_FALSE(exists("app/Quorbel.app.old"));
  EXPECT_FALSE(exists("app/Quorbel.app.new"));
  EXPECT_TRUE(exists("app/Quorbel.app/Contents/MacOS/quorbel-app"));
}

// Uninstall removes the executable and its .old copy but leaves other files in the folder, and a
// second run with nothing installed still succeeds.
TEST_F(InstallTest, UninstallRemovesTheInstalledCopyAndAMissingOneIsFine) {
  write("app/quorbel-app", "installed");
  write("app/quorbel-app.old", "replaced");
  write("app/update.log", "kept");
  ASSERT_TRUE(makeSelf().uninstall());
  EXPECT_FALSE(exists("app/quorbel-app"));
  EXPECT_FALSE(exists("app/quorbel-app.old"));
  EXPECT_TRUE(exists("app/update.log"));
  EXPECT_TRUE(makeSelf().uninstall()) << "nothing installed counts as removed";

  write("app/Quorbel.app/Contents/MacOS/quorbel-app", "installed");
  write("app/Quorbel.app.old/Contents/MacOS/quorbel-app", "replaced");
  ASSERT_TRUE(makeSelf(Os::kDarwin).uninstall());
  EXPECT_FALSE(exists("app/Quorbel.app"));
  EXPECT_FALSE(exists("app/Quorbel.app.old"));
  EXPECT_TRUE(makeSelf(Os::kDarwin).uninstall());
}

TEST_F(InstallTest, AnExecutableThatCannotBeDeletedIsReportedOrOnWindowsSetAside) {
  // A folder where the executable should be cannot be unlinked, even by root.
  write("app/quorbel-app/inside", "x");
  auto removed = makeSelf().uninstall();
  ASSERT_FALSE(removed);
  EXPECT_TRUE(exists("app/quorbel-app/inside"));

  // Windows renames a running executable it cannot delete; that counts as removed.
  Self windows = makeSelf(Os::kWindows);
  // installedExe() is absolute, so the sandbox root and its separator are cut off to get the
  // relative path that write() takes.
  write(windows.installedExe().substr(path().size() + 1) + "/inside", "x");
  // The blocked path is moved to <exe>.old along with its contents, and that counts as removed.
  ASSERT_TRUE(windows.uninstall());
  EXPECT_FALSE(fs::exists(windows.installedExe()));
  EXPECT_TRUE(fs::exists(windows.installedExe() + ".old/inside"));
}

}  // namespace
}  // namespace qb::test
