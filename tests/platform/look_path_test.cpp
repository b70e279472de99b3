#include "platform/look_path.hpp"

#include <gtest/gtest.h>

#include <set>

namespace qb::platform {
namespace {

using Strings = std::vector<std::string>;

TEST(SplitPathList, UsesTheSystemsSeparatorAndDropsEmptyEntries) {
  const struct {
    Os os;
    std::string_view list;
    Strings want;
  } cases[] = {
      {Os::linux, "/a:/b", {"/a", "/b"}},
      {Os::linux, "::/a::b:", {"/a", "b"}},
      {Os::linux, "", {}},
      {Os::linux, "C:\\x;D:\\y", {"C", "\\x;D", "\\y"}},
      {Os::windows, "C:\\x;D:\\y", {"C:\\x", "D:\\y"}},
      {Os::windows, ";;C:\\x;", {"C:\\x"}},
      {Os::darwin, "/opt/homebrew/bin:/usr/bin", {"/opt/homebrew/bin", "/usr/bin"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitPathList(c.os, c.list), c.want) << c.list;
}

TEST(JoinPath, AddsOneSeparatorUnlessThereIsOne) {
  const struct {
    Os os;
    std::string_view dir, name, want;
  } cases[] = {
      {Os::linux, "/usr/bin", "claude", "/usr/bin/claude"},
      {Os::linux, "/usr/bin/", "claude", "/usr/bin/claude"},
      {Os::linux, "", "claude", "claude"},
      {Os::linux, "C:\\x\\", "a", "C:\\x\\/a"},
      {Os::windows, "C:\\x", "a.exe", "C:\\x\\a.exe"},
      {Os::windows, "C:\\x\\", "a.exe", "C:\\x\\a.exe"},
      {Os::windows, "C:/x/", "a.exe", "C:/x/a.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.os, c.dir, c.name), c.want) << c.dir;
}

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
  for (const auto& c : cases) EXPECT_EQ(lookPath(Os::linux, dirs, c.names, isProgram), c.want);
  EXPECT_EQ(lookPath(Os::linux, Strings{}, Strings{"other"}, isProgram), "");
}

}  // namespace
}  // namespace qb::platform
