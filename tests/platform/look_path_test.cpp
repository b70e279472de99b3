/*
 * Checks the path helpers that a program search is built from. Each helper takes the target Os, so
 * every system's rules can be tested on one build. lookPath combines folders and candidate names
 * through a check the caller supplies, so no real files are needed.
 */
#include "platform/look_path.hpp"

#include <gtest/gtest.h>

#include <set>

namespace qb::platform {
namespace {

using Strings = std::vector<std::string>;

// Linux splits only on ':', so a Windows-style list breaks at its drive colons. Empty pieces from
// doubled, leading or trailing separators are dropped.
TEST(SplitPathList, UsesTheSystemsSeparatorAndDropsEmptyEntries) {
  const struct {
    Os os;
    std::string_view list;
    Strings want;
  } cases[] = {
      {Os::kLinux, "/a:/b", {"/a", "/b"}},
      {Os::kLinux, "::/a::b:", {"/a", "b"}},
      {Os::kLinux, "", {}},
      {Os::kLinux, "C:\\x;D:\\y", {"C", "\\x;D", "\\y"}},
      {Os::kWindows, "C:\\x;D:\\y", {"C:\\x", "D:\\y"}},
      {Os::kWindows, ";;C:\\x;", {"C:\\x"}},
      {Os::kDarwin, "/opt/homebrew/bin:/usr/bin", {"/opt/homebrew/bin", "/usr/bin"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitPathList(c.os, c.list), c.want) << c.list;
}

// A separator is added only when dir does not already end in one the system accepts. Windows
// accepts '\\' and '/', but Linux accepts only '/', so a trailing backslash still gains a '/'.
TEST(JoinPath, AddsOneSeparatorUnlessThereIsOne) {
  const struct {
    Os os;
    std::string_view dir, name, want;
  } cases[] = {
      {Os::kLinux, "/usr/bin", "claude", "/usr/bin/claude"},
      {Os::kLinux, "/usr/bin/", "claude", "/usr/bin/claude"},
      {Os::kLinux, "", "claude", "claude"},
      {Os::kLinux, "C:\\x\\", "a", "C:\\x\\/a"},
      {Os::kWindows, "C:\\x", "a.exe", "C:\\x\\a.exe"},
      {Os::kWindows, "C:\\x\\", "a.exe", "C:\\x\\a.exe"},
      {Os::kWindows, "C:/x/", "a.exe", "C:/x/a.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.os, c.dir, c.name), c.want) << c.dir;
}

// With no separator, the name is the whole path and the folder is '.'.
TEST(PathParts, NameAndFolderByTheSystemsSeparators) {
  const struct {
    Os os;
    std::string_view path, name, parent;
  } cases[] = {
      {Os::kLinux, "/usr/bin/claude", "claude", "/usr/bin"},
      {Os::kLinux, "/claude", "claude", "/"},
      {Os::kLinux, "claude", "claude", "."},
      {Os::kLinux, "C:\\x\\a.exe", "C:\\x\\a.exe", "."},
      {Os::kWindows, "C:\\x\\a.exe", "a.exe", "C:\\x"},
      {Os::kWindows, "C:/x/a.exe", "a.exe", "C:/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baseName(c.os, c.path), c.name) << c.path;
    EXPECT_EQ(parentDir(c.os, c.path), c.parent) << c.path;
  }
}

// Folders are the outer loop: /a matches nothing, so /b wins, and within /b the order of the names
// picks .exe or .cmd. No names or no folders give an empty string.
TEST(LookPath, TakesTheFirstFolderThenTheFirstNameTheCheckAccepts) {
  const std::set<std::string> programs = {"/b/tool.cmd", "/b/tool.exe", "/c/tool.exe", "/c/other"};
  const auto isProgram = [&](const std::string& p) { return programs.contains(p); };
  const Strings dirs = {"/a", "/b", "/c"};
  const struct {
    Strings names;
    std::string want;
  } cases[] = {
      {{"tool.exe", "tool.cmd"}, "/b/tool.exe"},
      {{"tool.cmd", "tool.exe"}, "/b/tool.cmd"},
      {{"other"}, "/c/other"},
      {{"missing"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lookPath(Os::kLinux, dirs, c.names, isProgram), c.want);
  EXPECT_EQ(lookPath(Os::kLinux, Strings{}, Strings{"other"}, isProgram), "");
}

}  // namespace
}  // namespace qb::platform
