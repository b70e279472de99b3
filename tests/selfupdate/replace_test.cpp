// Comparing paths, the rename-aside swap and copying an executable into place.

#include "selfupdate/replace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "selfupdate/self_fixture.hpp"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using selfupdate::FileOps;

// Files as Windows treats them: a rename never overwrites, a running file cannot be removed
// but can be renamed (and keeps running under its new name).
class WindowsFiles {
 public:
  // The whole fake disk: a path exists only while it is a key here, and each case compares this
  // map to its expected end state, so a leftover .new or .old file fails the case.
  std::map<std::string, std::string> files;  // path -> content
  // Paths whose process is still running: remove refuses them, and a rename carries the mark to
  // the new name.
  std::set<std::string> running;
  // Renames to refuse even when they would otherwise succeed, keyed as the rename lambda builds
  // the key: source, '>' and destination.
  std::set<std::string> failingRenames;  // "from>to"

  // The lambdas capture this object, so it must outlive every call made through the returned
  // operations; each call reads or changes the three fields above.
  FileOps ops() {
    return FileOps{
        .rename = [this](const std::string& from, const std::string& to) -> Status {
          // A rename fails if it is listed as failing, if the source is absent, or if the
          // destination already exists, which is how the fake refuses to overwrite; a failed
          // rename changes nothing.
          if (failingRenames.contains(from + ">" + to) || !files.contains(from) ||
              files.contains(to))
            return fail("rename " + from + " " + to + ": Access is denied.");
          files[to] = files[from];
          files.erase(from);
          // The running mark follows the file, so a copy renamed aside stays unremovable under its
          // new name.
          if (running.erase(from) > 0) running.insert(to);
          return {};
        },
        .remove = [this](const std::string& p) -> Status {
          // Removing an absent path succeeds without changing anything, because erase on a missing
          // key does nothing.
          if (running.contains(p)) return fail("remove " + p + ": Access is denied.");
          files.erase(p);
          return {};
        },
        .exists = [this](const std::string& p) { return files.contains(p); },
    };
  }
};

TEST(ReplaceFileTest, WindowsSwapNeverLeavesTheTargetMissing) {
  const std::string exe = "C:\\App\\QuorbelApp.exe";
  const std::string fresh = exe + ".new";
  const std::string old = exe + ".old";
  struct Case {
    const char* name;
    std::map<std::string, std::string> before;
    std::set<std::string> running;
    std::set<std::string> failingRenames;
    bool ok;
    std::map<std::string, std::string> after;
  };
  // In the running-copy case, exe is renamed to .old and takes the running mark with it, then .new
  // is renamed onto the freed exe, and .old is expected to remain holding v1. In each failing
  // case, the expected map holds no .new file, and the target still holds a copy.
  const Case cases[] = {
      {"first install", {{fresh, "v2"}}, {}, {}, true, {{exe, "v2"}}},
      {"replace an idle copy", {{fresh, "v2"}, {exe, "v1"}}, {}, {}, true, {{exe, "v2"}}},
      {"replace the running copy: it stays aside as .old",
       {{fresh, "v2"}, {exe, "v1"}},
       {exe},
       {},
       true,
       {{exe, "v2"}, {old, "v1"}}},
      {"a stale .old whose process ended is removed first",
       {{fresh, "v3"}, {exe, "v2"}, {old, "v1"}},
       {},
       {},
       true,
       {{exe, "v3"}}},
      {"a .old still running blocks moving the target aside",
       {{fresh, "v3"}, {exe, "v2"}, {old, "v1"}},
       {old},
       {},
       false,
       {{exe, "v2"}, {old, "v1"}}},
      {"the new copy cannot be moved in: the old one comes back",
       {{fresh, "v2"}, {exe, "v1"}},
       {},
       {fresh + ">" + exe},
       false,
       {{exe, "v1"}}},
      {"the new copy cannot be moved in while the old one runs",
       {{fresh, "v2"}, {exe, "v1"}},
       {exe},
       {fresh + ">" + exe},
       false,
       {{exe, "v1"}}},
  };
  // Each case gets a new WindowsFiles, so no file, running mark or refused rename carries over
  // from the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowsFiles disk;
    disk.files = c.before;
    disk.running = c.running;
    disk.failingRenames = c.failingRenames;
    // Only the in-memory map is touched, because every file operation goes through the fake's
    // FileOps.
    auto st = selfupdate::replaceFile(fresh, exe, Os::kWindows, disk.ops());
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    EXPECT_EQ(disk.files, c.after);
  }
}

class ReplaceOnDiskTest : public SelfFixture {};

TEST_F(ReplaceOnDiskTest, ElsewhereTheNewCopyIsRenamedOverTheTarget) {
  write("app/quorbel-app", "v1");
  write("app/quorbel-app.new", "v2");
  ASSERT_TRUE(
      selfupdate::replaceFile(path("app/quorbel-app.new"), path("app/quorbel-app"), Os::kLinux));
  EXPECT_EQ(read("app/quorbel-app"), "v2");
  EXPECT_FALSE(exists("app/quorbel-app.new"));
  EXPECT_FALSE(exists("app/quorbel-app.old"));
}

TEST_F(ReplaceOnDiskTest, CopyExeMakesTheFolderAndLeavesNoNewFileBehind) {
  // Under this mask, a file or folder created with default permissions would lack group and other
  // bits, so the 0755 checks below show that copyExe sets those modes itself.
  const UmaskScope mask(077);
  write("downloads/quorbel-app", std::string(200000, 'x'));
  ASSERT_TRUE(
      selfupdate::copyExe(path("downloads/quorbel-app"), path("a/b/quorbel-app"), Os::kLinux));
  EXPECT_EQ(read("a/b/quorbel-app"), std::string(200000, 'x'));
  EXPECT_EQ(modeOf(path("a/b/quorbel-app")), 0755U);
  EXPECT_EQ(modeOf(path("a/b")), 0755U);
  EXPECT_FALSE(exists("a/b/quorbel-app.new"));

  // A source that is not there fails without leaving a .new file or touching the target.
  auto st = selfupdate::copyExe(path("downloads/gone"), path("a/b/quorbel-app"), Os::kLinux);
  EXPECT_FALSE(st);
  EXPECT_EQ(read("a/b/quorbel-app"), std::string(200000, 'x'));
  EXPECT_FALSE(exists("a/b/quorbel-app.new"));
}

// The .new name is already a link to a file outside the app folder; copyExe must fail rather than
// follow it, so both the link's target and the installed copy keep their contents.
TEST_F(ReplaceOnDiskTest, CopyExeDoesNotWriteThroughALinkAtTheNewName) {
  write("downloads/quorbel-app", "v2");
  write("victim", "keep");
  write("app/quorbel-app", "v1");
  fs::create_symlink(path("victim"), path("app/quorbel-app.new"));
  EXPECT_FALSE(
      selfupdate::copyExe(path("downloads/quorbel-app"), path("app/quorbel-app"), Os::kLinux));
  EXPECT_EQ(read("victim"), "keep");
  EXPECT_EQ(read("app/quorbel-app"), "v1");
}

TEST_F(ReplaceOnDiskTest, SamePathResolvesLinksAndFoldsCaseWhereTheSystemDoes) {
  write("app/quorbel-app", "x");
  // app-link is a link to the app folder, so the first case only matches if samePath resolves
  // links.
  fs::create_symlink(path("app"), path("app-link"));
  struct Case {
    Os os;
    std::string a, b;
    bool same;
  };
  // On Linux, case matters, and paths that do not exist are still compared after removing "."
  // parts. On Darwin, letter case is folded. On Windows, case is folded, "/" and "\" are treated
  // alike and ".." is resolved, but a different drive letter makes a different path.
  const Case cases[] = {
      {Os::kLinux, path("app/quorbel-app"), path("app-link/quorbel-app"), true},
      {Os::kLinux, path("app/quorbel-app"), path("app//sub/../quorbel-app"), true},
      {Os::kLinux, path("app/quorbel-app"), path("APP/quorbel-app"), false},
      {Os::kLinux, "/not/there/x", "/not/there/./x", true},
      {Os::kDarwin, "/Users/Me/App/x", "/users/me/app/X", true},
      {Os::kDarwin, "/Users/Me/App/x", "/Users/Me/App/y", false},
      {Os::kWindows, "C:\\Users\\Me\\App\\QuorbelApp.exe", "c:/users/me/app/quorbelapp.exe", true},
      {Os::kWindows, "C:\\App\\..\\App\\QuorbelApp.exe", "C:\\App\\QuorbelApp.exe", true},
      {Os::kWindows, "C:\\App\\QuorbelApp.exe", "D:\\App\\QuorbelApp.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(selfupdate::samePath(c.os, c.a, c.b), c.same);
  }
}

}  // namespace
}  // namespace qb::test
