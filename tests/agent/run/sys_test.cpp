// Engine search path, child environment, version parsing and the Windows batch-shim rules.

#include "agent/run/sys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "agent/run/batch.hpp"
#include "support/fake_platform.hpp"
#include "support/sandbox.hpp"

namespace qb::agent {
namespace {

using Strings = std::vector<std::string>;

// Builds a Sys over a fresh FakePlatform. `env` fills the fake's variable table, which is where
// the tests put PATH, APPDATA and LOCALAPPDATA. `environ` fills its raw NAME=value list, which
// childEnv filters. Each call makes its own fake, so no test sees another's files or variables.
Sys sysWith(Os os, std::string home, std::map<std::string, std::string> env, Strings environ = {}) {
  auto fake = std::make_shared<test::FakePlatform>();
  fake->env.insert(env.begin(), env.end());
  fake->environment = std::move(environ);
  Sys s;
  s.os = os;
  s.home = std::move(home);
  s.platform = fake;
  return s;
}

// PATH is split on ';' and the empty pieces are dropped, so "C:\\bin;;D:\\tools;" yields two
// folders. The fixed user folders come after them, built from home, APPDATA and LOCALAPPDATA in
// that order.
TEST(SearchDirs, WindowsOrderAndSkipsEmptyEntries) {
  auto s = sysWith(Os::kWindows, "C:\\Users\\me",
                   {{"PATH", "C:\\bin;;D:\\tools;"},
                    {"APPDATA", "C:\\Users\\me\\AppData\\Roaming"},
                    {"LOCALAPPDATA", "C:\\Users\\me\\AppData\\Local"}});
  EXPECT_EQ(s.searchDirs(),
            (Strings{"C:\\bin", "D:\\tools", "C:\\Users\\me\\.local\\bin",
                     "C:\\Users\\me\\AppData\\Roaming\\npm", "C:\\Users\\me\\AppData\\Local\\pnpm",
                     "C:\\Users\\me\\AppData\\Local\\Microsoft\\WinGet\\Links",
                     "C:\\Users\\me\\.bun\\bin", "C:\\Users\\me\\.volta\\bin"}));
}

class SearchDirsPosix : public test::Sandbox {};

TEST_F(SearchDirsPosix, FixedListThenNvmNewestFirst) {
  // The nvm folder names are chosen so that only a numeric, part-by-part ordering gives the
  // expected list: text order would put v9.1.0 first and v20.2.0 before v20.11.1.
  for (const char* v : {"v9.1.0", "v20.11.1", "v20.2.0", "v20.11", "vx.1", "v22.0.0"}) {
    write(std::string(".nvm/versions/node/") + v + "/bin/node", "");
  }
  write(".nvm/versions/node/v99.0.0/nobin", "");  // no bin folder: not a match
  for (const Os os : {Os::kLinux, Os::kDarwin}) {
    // "/a::/b" checks that an empty piece is dropped here too, and home is the sandbox root, so
    // the nvm folders written above are found.
    auto s = sysWith(os, path(), {{"PATH", "/a::/b"}});
    const std::string h = path();
    const std::string nvm = h + "/.nvm/versions/node/";
    // The expected list is the same on Linux and Darwin, the homebrew folder included. Among the
    // nvm folders, v20.11 sorts just below v20.11.1 because a name with fewer parts loses to a
    // longer one with the same start. vx.1, whose first part is not a number, comes last.
    EXPECT_EQ(s.searchDirs(), (Strings{"/a",
                                       "/b",
                                       h + "/.local/bin",
                                       h + "/.claude/local",
                                       "/opt/homebrew/bin",
                                       "/usr/local/bin",
                                       "/usr/bin",
                                       h + "/.npm-global/bin",
                                       h + "/.bun/bin",
                                       h + "/.volta/bin",
                                       h + "/.asdf/shims",
                                       h + "/.local/share/mise/shims",
                                       h + "/Library/pnpm",
                                       h + "/.local/share/pnpm",
                                       nvm + "v22.0.0/bin",
                                       nvm + "v20.11.1/bin",
                                       nvm + "v20.11/bin",
                                       nvm + "v20.2.0/bin",
                                       nvm + "v9.1.0/bin",
                                       nvm + "vx.1/bin"}))
        << platform::osName(os);
  }
}

class FindTest : public test::Sandbox {};

// Of the four candidates only c and d hold an executable file. c wins because it comes first on
// PATH, and its 0700 mode shows that the owner's execute bit alone is enough. A name found nowhere
// gives an empty string.
TEST_F(FindTest, PosixTakesFirstExecutableFileOnThePath) {
  write("a/claude", "");    // not executable
  write("b/claude/x", "");  // a folder
  write("c/claude", "#!/bin/sh\n");
  write("d/claude", "#!/bin/sh\n");
  ::chmod(path("c/claude").c_str(), 0700);
  ::chmod(path("d/claude").c_str(), 0755);
  auto s = sysWith(Os::kLinux, "",
                   {{"PATH", path("a") + ":" + path("b") + ":" + path("c") + ":" + path("d")}});
  EXPECT_EQ(s.find("claude"), path("c/claude"));
  EXPECT_EQ(s.find("codex"), "");
}

// At first only the npm folder under APPDATA holds claude, so find reaches it through the fixed
// folders that follow PATH. Once C:\\tools holds both claude.cmd and claude.exe, the .exe there
// wins: C:\\tools is searched first, and within a folder .exe is taken before .cmd.
TEST(FindWindows, ExeBeforeCmdAndNpmFolderAsFallback) {
  auto s =
      sysWith(Os::kWindows, "C:\\Users\\me", {{"PATH", "C:\\tools"}, {"APPDATA", "C:\\Roaming"}});
  // sysWith always installs a FakePlatform, so this cast reaches the fake's files map, which is
  // what find checks on Windows.
  auto& files = static_cast<test::FakePlatform&>(*s.platform).files;
  files["C:\\Roaming\\npm\\claude.cmd"] = FileInfo{false, 0644};
  EXPECT_EQ(s.find("claude"), "C:\\Roaming\\npm\\claude.cmd");  // no execute bit needed on Windows
  files["C:\\tools\\claude.cmd"] = FileInfo{false, 0644};
  files["C:\\tools\\claude.exe"] = FileInfo{false, 0644};
  EXPECT_EQ(s.find("claude"), "C:\\tools\\claude.exe");
  files["C:\\tools\\codex.exe"] = FileInfo{true, 0755};  // a folder never counts
  EXPECT_EQ(s.find("codex"), "");
}

// From the inherited block, childEnv drops the inherited Path, CLAUDE_CONFIG_DIR, codex_home,
// ClaudeCode, quorbel_run_token, the "=C:" drive entry and the entry with no '='. The OAuth token,
// HOME and codex_api_key survive, and the kept entries stay in their order.
TEST(ChildEnv, StripsEngineSwitchesKeepsVendorCredentials) {
  auto s = sysWith(Os::kWindows, "C:\\Users\\me", {{"PATH", "C:\\bin;C:\\engines"}},
                   {"Path=C:\\bin", "CLAUDE_CONFIG_DIR=C:\\mine", "codex_home=C:\\x",
                    "CLAUDE_CODE_OAUTH_TOKEN=t", "=C:=C:\\work", "HOME=C:\\Users\\me", "noequals",
                    "ClaudeCode=1", "quorbel_run_token=old", "codex_api_key=k"});
  const auto env =
      s.childEnv("C:\\engines\\claude.exe", {"CLAUDE_CONFIG_DIR=C:\\app\\claude", "X=1"});
  // The new PATH starts with the executable's folder, then the PATH variable's entries without
  // repeating C:\\engines, then three folders under home. The extras come last, so the caller's
  // CLAUDE_CONFIG_DIR is the only one the child sees.
  EXPECT_EQ(env,
            (Strings{"CLAUDE_CODE_OAUTH_TOKEN=t", "HOME=C:\\Users\\me", "codex_api_key=k",
                     "PATH=C:\\engines;C:\\bin;C:\\Users\\me\\.local\\bin;C:\\Users\\me\\.bun\\bin;"
                     "C:\\Users\\me\\.volta\\bin",
                     "CLAUDE_CONFIG_DIR=C:\\app\\claude", "X=1"}));
}

TEST(ChildEnv, PosixPathStartsWithTheExecutablesFolderOnce) {
  auto s = sysWith(Os::kLinux, "", {{"PATH", "/usr/bin:/opt/e/bin:/usr/bin"}},
                   {"PATH=/usr/bin", "LANG=C"});
  const auto env = s.childEnv("/opt/e/bin/codex", {});
  // The repeated /usr/bin and the executable's folder appear once each, with the executable's
  // folder first. /opt/homebrew/bin and /usr/local/bin are added after them, and with an empty
  // home no home-based folder is added. The inherited PATH entry is replaced, and the new PATH
  // follows the kept LANG.
  EXPECT_EQ(env, (Strings{"LANG=C", "PATH=/opt/e/bin:/usr/bin:/opt/homebrew/bin:/usr/local/bin"}));
}

// The expected result is the first whitespace-separated field made of digit groups joined by at
// least one dot. "7" has no dot and "v1.2.3" starts with a letter, so both give "", and "1.2" wins
// over the later "9.9.9". A byte that is not printable ASCII ends a field, and the digits before
// it still count.
TEST(ParseVersion, FirstVersionLikeField) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2.1.317 (Claude Code)\n", "2.1.317"},
      {"codex-cli 0.50.0\n", "0.50.0"},
      {"7\n", ""},
      {"v1.2.3", ""},
      {"", ""},
      {"tool 1.2 9.9.9", "1.2"},
      {"a 12 3. x", ""},  // "3." is only 2 bytes
      {"2.1.317\xC2\xA0(Claude Code)\n", "2.1.317"},
      {"codex-cli 0.50.0\xFF\xFE\n", "0.50.0"},
      {"1.2\x01rc 3", "1.2"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(parseVersion(in), want) << in;
  }
  // Tab and newline separate fields the same way a space does.
  EXPECT_EQ(parseVersion("x\t\n 10.0 y"), "10.0");
}

TEST(Batch, IsBatchLooksAtTheLastExtensionOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {{"C:\\npm\\claude.cmd", true},
                                                           {"C:\\npm\\claude.BAT", true},
                                                           {"claude.Cmd", true},
                                                           {"C:\\npm\\claude.exe", false},
                                                           {"C:\\x.cmd\\claude", false},
                                                           {"/a.bat/claude", false},
                                                           {"claude", false},
                                                           {"claude.cmd.exe", false},
                                                           {"cmd", false}};
  for (const auto& [p, want] : cases) EXPECT_EQ(isBatch(p), want) << p;
}

// Every quote is doubled, and so is each run of backslashes that stands right before a quote or at
// the very end. "a\\b" keeps its single backslash, while the two at the end of "\\\\" become four.
// Percent signs and cmd's other special characters pass through untouched.
TEST(Batch, QuoteDoublesQuotesAndTheBackslashesBeforeThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"say \"hi\"\\", "say \"\"hi\"\"\\\\"},
      {"plain", "plain"},
      {"a\\b", "a\\b"},
      {"a\\\\\"b", "a\\\\\\\\\"\"b"},
      {"100% sure ^& | < >", "100% sure ^& | < >"},
      {"\"", "\"\""},
      {"\\\\", "\\\\\\\\"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(batchQuote(in), want) << in;
}

// Item i appears in the line only as a quoted %QUORBEL_BAT_i%, and its batchQuote'd text goes into
// the matching variable. An empty item becomes a bare "" with no variable but keeps its index, so
// the fourth item is number 3. "%PATH%" is only a variable's value here and never part of the
// line.
TEST(Batch, LineNamesVariablesAndEmptyItemsStayEmpty) {
  const auto b = batchLine({"C:\\npm\\claude.cmd", "say \"hi\"\\", "", "%PATH%"});
  EXPECT_EQ(
      b.line,
      "/d /e:ON /v:OFF /s /c \"\"%QUORBEL_BAT_0%\" \"%QUORBEL_BAT_1%\" \"\" \"%QUORBEL_BAT_3%\"\"");
  EXPECT_EQ(b.env, (Strings{"QUORBEL_BAT_0=C:\\npm\\claude.cmd", "QUORBEL_BAT_1=say \"\"hi\"\"\\\\",
                            "QUORBEL_BAT_3=%PATH%"}));
}

// The script runs through cmd.exe under the given Windows folder. rawLine is cmd.exe's quoted path
// followed by the batchLine of the script and its arguments, and the trailing empty argument
// becomes a bare "" with no variable. The env is the command's own env followed by the item
// variables; the app env given third is not added while the command has an env of its own.
TEST(Batch, PrepareRunsCmdWithTheItemVariables) {
  Cmd cmd{"C:\\npm\\claude.cmd", {"-p", ""}, {"A=1"}, "C:\\w", "", nullptr};
  auto p = prepBatch(Os::kWindows, cmd, {"APP=1"}, "D:\\Win Dows");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->path, "D:\\Win Dows\\System32\\cmd.exe");
  EXPECT_EQ(p->rawLine,
            "\"D:\\Win Dows\\System32\\cmd.exe\" /d /e:ON /v:OFF /s /c \"\"%QUORBEL_BAT_0%\" "
            "\"%QUORBEL_BAT_1%\" \"\"\"");
  EXPECT_EQ(p->env, (Strings{"A=1", "QUORBEL_BAT_0=C:\\npm\\claude.cmd", "QUORBEL_BAT_1=-p"}));

  // With no env on the command, the env begins with the app env instead, and an empty Windows
  // folder falls back to C:\\Windows.
  cmd.env.clear();
  p = prepBatch(Os::kWindows, cmd, {"APP=1"}, "");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->path, "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(p->env.front(), "APP=1");
}

// A quote in the script path, or a line feed, carriage return or NUL byte in any item, makes
// prepBatch fail with kBadBatchArg and that fixed text.
TEST(Batch, HostileItemsAreRefusedBeforeAnythingStarts) {
  const std::vector<Cmd> refused = {
      {"C:\\a\"b\\claude.cmd", {}},
      {"C:\\npm\\claude.cmd", {"line\nfeed"}},
      {"C:\\npm\\claude.cmd", {"carriage\rreturn"}},
      {"C:\\npm\\claude.cmd", {std::string("nul\0byte", 8)}},
      {"C:\\npm\\cl\naude.cmd", {}},
  };
  for (const auto& c : refused) {
    auto p = prepBatch(Os::kWindows, c, {}, "");
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().is(kBadBatchArg));
    EXPECT_EQ(p.error().text(), "cmd 스크립트에 넘길 수 없는 인자");
  }
  // The same items pass unchanged where no batch shim is involved.
  for (const Os os : {Os::kLinux, Os::kDarwin}) {
    // On Linux and Darwin prepBatch changes nothing: the same path and arguments come back, and
    // rawLine stays empty.
    auto p = prepBatch(os, Cmd{"/x/claude.cmd", {"a\"b\nc"}}, {}, "");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->path, "/x/claude.cmd");
    EXPECT_EQ(p->args, Strings{"a\"b\nc"});
    EXPECT_TRUE(p->rawLine.empty());
  }
  // On Windows a .exe is not a batch, so even an argument holding a line feed is accepted.
  auto exe = prepBatch(Os::kWindows, Cmd{"C:\\x\\claude.exe", {"a\nb"}}, {}, "");
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->path, "C:\\x\\claude.exe");
}

// windowsArg quotes only when it has to. An empty string, or one with a space or a quote, is
// wrapped in quotes; a quote inside is escaped with a backslash; and trailing backslashes are
// doubled before the closing quote. "C:\\x\\y" needs none of these and stays bare.
TEST(Batch, WindowsArgRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"plain", "plain"},
                                                                  {"", "\"\""},
                                                                  {"a b", "\"a b\""},
                                                                  {"a\"b", "\"a\\\"b\""},
                                                                  {"a\\b c\\", "\"a\\b c\\\\\""},
                                                                  {"C:\\x\\y", "C:\\x\\y"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(windowsArg(in), want) << in;
}

}  // namespace
}  // namespace qb::agent
