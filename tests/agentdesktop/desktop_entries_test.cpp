/*
 * Tests how desktop entry files are read. It covers splitting an Exec line into arguments, parsing
 * the Desktop Entry group, choosing the applications folders from the base directory variables,
 * loading entries from a list of folders, and finding a program on a PATH. Table cases pair each
 * input with the expected arguments, or with a word the error must contain. The DesktopEntries
 * fixture writes entries into a sandbox home folder and system folder and loads them home first,
 * so precedence between folders can be checked.
 */
#include "agentdesktop/apps/desktop_entries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.hpp"

namespace qb::agentdesktop {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Args = std::vector<std::string>;

// An empty error means the split must succeed and give exactly args.
struct ExecCase {
  std::string exec;
  Args args;          // expected, when it splits
  std::string error;  // a word of the reason, when it does not
};

TEST(SplitExec, QuotingAndFieldCodes) {
  const ExecCase cases[] = {
      {"mousepad %U", {"mousepad"}, ""},
      {"mousepad   --new-window\t%F", {"mousepad", "--new-window"}, ""},
      {"app --file=%f --url=%u", {"app", "--file=", "--url="}, ""},
      {"app %i %c %k %d %D %n %N %v %m", {"app"}, ""},
      {"app 100%% %%u", {"app", "100%", "%u"}, ""},
      {R"("/opt/My App/app" --title "two words")", {"/opt/My App/app", "--title", "two words"}, ""},
      {R"(app "say \"hi\"" "\$HOME" "back\\slash" "tick\`")",
       {"app", R"(say "hi")", "$HOME", R"(back\slash)", "tick`"},
       ""},
      {R"(app "keep \n as is")", {"app", R"(keep \n as is)"}, ""},
      {R"(app "" end)", {"app", "", "end"}, ""},
      {R"(app a"b c"d)", {"app", "ab cd"}, ""},
      {"app $HOME ;rm -rf ~ `x`", {"app", "$HOME", ";rm", "-rf", "~", "`x`"}, ""},
      {R"(app "open)", {}, "quote"},
      {"app %x", {}, "field code"},
      {"app 50%", {}, "%"},
      {"", {}, "program"},
      {"   ", {}, "program"},
      {"%U", {}, "program"},
      {R"("" %f)", {}, "program"},
  };
  // On success the whole argument list must match; on failure only a word of the reason is
  // checked.
  for (const auto& c : cases) {
    auto got = splitExec(c.exec);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.exec << ": " << got.error();
      EXPECT_THAT(*got, ElementsAreArray(c.args)) << c.exec;
    } else {
      ASSERT_FALSE(got.has_value()) << c.exec;
      EXPECT_THAT(got.error(), ::testing::HasSubstr(c.error)) << c.exec;
    }
  }
}

// Only keys inside [Desktop Entry] count. Spaces around = are ignored, localized keys are skipped,
// the first Name wins, a CR before the newline is stripped, and later groups are not read.
TEST(ParseDesktopEntry, ReadsTheDesktopEntryGroupOnly) {
  const std::string text =
      "# written by hand\n"
      "[Other Group]\n"
      "Name=Not this\n"
      "\n"
      "[Desktop Entry]\n"
      "Type = Application\n"
      "Name[de]=Texteditor\n"
      "Name=Mousepad\n"
      "Name=Second Name Ignored\n"
      "Exec=mousepad %U\r\n"
      "TryExec=mousepad\n"
      "StartupWMClass=Mousepad\n"
      "NoDisplay=true\n"
      "[Desktop Action window]\n"
      "Exec=mousepad --preferences\n";
  auto e = parseDesktopEntry(text, "org.xfce.mousepad", "/x/org.xfce.mousepad.desktop");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->id, "org.xfce.mousepad");
  EXPECT_EQ(e->name, "Mousepad");
  EXPECT_THAT(e->exec, ElementsAre("mousepad"));
  EXPECT_EQ(e->tryExec, "mousepad");
  EXPECT_EQ(e->startupWmClass, "Mousepad");
  EXPECT_TRUE(e->noDisplay);
  EXPECT_FALSE(e->hidden);
  EXPECT_EQ(e->program(), "mousepad");
}

TEST(ParseDesktopEntry, StringEscapesComeBeforeTheExecQuoting) {
  // In the file, "\\$" is a backslash and a dollar once the value is read, and the quoting
  // then makes it a plain dollar; "\s" is a space that separates arguments.
  auto e = parseDesktopEntry(
      "[Desktop Entry]\nType=Application\nName=Echo\n"
      "Exec=/bin/echo \"cost \\\\$5\" a\\sb\n",
      "echo", "");
  ASSERT_TRUE(e.has_value());
  EXPECT_THAT(e->exec, ElementsAre("/bin/echo", "cost $5", "a", "b"));
  // program() is the last path part of the first argument, so /bin/echo gives echo.
  EXPECT_EQ(e->program(), "echo");
}

// Each case lacks something an application entry needs: the Application type, a Name, a valid
// Exec, keys inside the right group, or readable text at all.
TEST(ParseDesktopEntry, RefusesWhatIsNotAnApplication) {
  const std::string kHead = "[Desktop Entry]\n";
  const std::pair<const char*, std::string> cases[] = {
      {"a link", kHead + "Type=Link\nName=Site\nURL=https://example.com\nExec=x\n"},
      {"no type", kHead + "Name=App\nExec=app\n"},
      {"no name", kHead + "Type=Application\nExec=app\n"},
      {"no exec", kHead + "Type=Application\nName=App\n"},
      {"broken exec", kHead + "Type=Application\nName=App\nExec=app \"open\n"},
      {"no group", "Type=Application\nName=App\nExec=app\n"},
      {"another group", "[Desktop Action new]\nType=Application\nName=App\nExec=app\n"},
      {"binary junk", std::string("\0\xff\xfe[Desk", 9)},
      {"empty", ""},
  };
  for (const auto& [what, text] : cases) {
    EXPECT_FALSE(parseDesktopEntry(text, "app", "").has_value()) << what;
  }
}

// A byte that is not valid UTF-8 is replaced, so the name is still valid text.
TEST(ParseDesktopEntry, ANameInALegacyEncodingStillGivesValidText) {
  auto e =
      parseDesktopEntry("[Desktop Entry]\nType=Application\nName=Caf\xe9\nExec=cafe\n", "cafe", "");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->name, "Caf\xef\xbf\xbd");
}

// A Hidden entry parses without Type, Name or Exec, which lets it hide the same id in later
// folders.
TEST(ParseDesktopEntry, HiddenNeedsNothingElse) {
  auto e = parseDesktopEntry("[Desktop Entry]\nHidden=true\n", "app", "");
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->hidden);
}

// An unset, empty or relative data home falls back to home/.local/share. Unset or empty data dirs
// fall back to /usr/local/share then /usr/share. Trailing slashes are dropped, relative and empty
// items are skipped, and a repeated folder appears once. With no home and no data home there is no
// personal folder.
TEST(ApplicationDirs, FollowsTheBaseDirectoryRules) {
  struct Case {
    const char* dataHome;
    const char* dataDirs;
    const char* home;
    Args want;
  };
  const Case cases[] = {
      {nullptr,
       nullptr,
       "/home/ann",
       {"/home/ann/.local/share/applications", "/usr/local/share/applications",
        "/usr/share/applications"}},
      {"/data/",
       "/a:/b/",
       "/home/ann",
       {"/data/applications", "/a/applications", "/b/applications"}},
      {"",
       "",
       "/home/ann",
       {"/home/ann/.local/share/applications", "/usr/local/share/applications",
        "/usr/share/applications"}},
      {"relative", "rel:/ok::/ok", "/h", {"/h/.local/share/applications", "/ok/applications"}},
      {nullptr, "/usr/share", nullptr, {"/usr/share/applications"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(applicationDirs(c.dataHome, c.dataDirs, c.home), ElementsAreArray(c.want))
        << (c.dataHome ? c.dataHome : "(unset)") << " | " << (c.dataDirs ? c.dataDirs : "(unset)");
  }
}

class DesktopEntries : public test::Sandbox {
 protected:
  void entry(const std::string& rel, const std::string& name, const std::string& exec,
             const std::string& extra = "") const {
    write(rel, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra);
  }
  // The home folder comes before the system one; TryExec programs are looked up on /bin:/usr/bin.
  std::vector<DesktopEntry> load() const {
    return loadDesktopEntries({path("home/applications"), path("sys/applications")},
                              "/bin:/usr/bin");
  }
  // Gives nullptr when no loaded entry has the id.
  static const DesktopEntry* byId(const std::vector<DesktopEntry>& all, const std::string& id) {
    auto it = std::ranges::find(all, id, &DesktopEntry::id);
    return it == all.end() ? nullptr : &*it;
  }
};

// The home editor hides the system editor of the same id. kde/viewer.desktop gets the id
// kde-viewer, and the .txt file is not an entry.
TEST_F(DesktopEntries, EarlierFoldersWinAndSubFoldersJoinTheIdWithADash) {
  entry("home/applications/editor.desktop", "Home Editor", "editor --home");
  entry("sys/applications/editor.desktop", "System Editor", "editor");
  entry("sys/applications/kde/viewer.desktop", "Viewer", "viewer");
  write("sys/applications/readme.txt", "not an entry");
  const auto all = load();
  ASSERT_NE(byId(all, "editor"), nullptr);
  EXPECT_EQ(byId(all, "editor")->name, "Home Editor");
  ASSERT_NE(byId(all, "kde-viewer"), nullptr);
  EXPECT_EQ(byId(all, "kde-viewer")->name, "Viewer");
  EXPECT_EQ(all.size(), 2U);
}

// A Hidden entry or an unmet TryExec in home removes that id, so the system entries of the same
// ids are not used either; TryExec=sh is found on the PATH.
TEST_F(DesktopEntries, HiddenAndMissingTryExecHideTheIdFromLaterFolders) {
  write("home/applications/gone.desktop", "[Desktop Entry]\nHidden=true\n");
  entry("sys/applications/gone.desktop", "Gone", "gone");
  entry("home/applications/absent.desktop", "Absent", "absent", "TryExec=no-such-program-here\n");
  entry("sys/applications/absent.desktop", "Absent Too", "absent");
  entry("sys/applications/present.desktop", "Present", "sh", "TryExec=sh\n");
  const auto all = load();
  EXPECT_EQ(byId(all, "gone"), nullptr);
  EXPECT_EQ(byId(all, "absent"), nullptr);
  EXPECT_NE(byId(all, "present"), nullptr);
}

TEST_F(DesktopEntries, BrokenFilesAreSkippedAndLaterFoldersStillCount) {
  // A broken entry in the person's folder does not hide the working one of the system.
  entry("home/applications/app.desktop", "App", "app \"unclosed");
  entry("sys/applications/app.desktop", "App", "app");
  // One byte over kMaxDesktopEntryBytes once the other keys are added, so the file is skipped as
  // too large.
  entry("sys/applications/huge.desktop", "Huge", "huge",
        "Comment=" + std::string(kMaxDesktopEntryBytes, 'x') + "\n");
  // A FIFO named like an entry must be skipped without waiting for a writer.
  ASSERT_EQ(::mkfifo(path("sys/applications/fifo.desktop").c_str(), 0600), 0);
  // A folder that links back up the tree must not be walked forever.
  std::filesystem::create_directory_symlink("..", path("sys/applications/loop"));
  // A dangling link is skipped, while a link to a real entry elsewhere is read and gets the id of
  // the link's name.
  std::filesystem::create_symlink("missing.desktop", path("sys/applications/dangling.desktop"));
  entry("elsewhere/linked.desktop", "Linked", "linked");
  std::filesystem::create_symlink(path("elsewhere/linked.desktop"),
                                  path("sys/applications/linked.desktop"));
  const auto all = load();
  Args ids;
  for (const auto& e : all) ids.push_back(e.id);
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("app", "linked"));
  // The id comes from the system folder because the home file of the same id could not be parsed.
  EXPECT_EQ(byId(all, "app")->path, path("sys/applications/app.desktop"));
}

// Only absolute PATH folders are searched and the file must be executable. An absolute program
// path is checked as is, while a relative path or an empty name gives "".
TEST_F(DesktopEntries, FindProgramSearchesAbsolutePathFoldersOnly) {
  write("bin/tool", "#!/bin/sh\n");
  ::chmod(path("bin/tool").c_str(), 0755);
  write("bin/plain", "text");
  EXPECT_EQ(findProgram("tool", path("bin")), path("bin/tool"));
  EXPECT_EQ(findProgram("plain", path("bin")), "");
  EXPECT_EQ(findProgram(path("bin/tool"), ""), path("bin/tool"));
  EXPECT_EQ(findProgram("bin/tool", ""), "") << "a relative path depends on the folder";
  EXPECT_EQ(findProgram("tool", "bin"), "") << "relative PATH entries are ignored";
  EXPECT_EQ(findProgram("", path("bin")), "");
}

}  // namespace
}  // namespace qb::agentdesktop
