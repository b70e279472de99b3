#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "agentdesktop/apps/running.hpp"

namespace qb::agentdesktop {
namespace {

DesktopEntry entry(std::string id, std::string name, std::vector<std::string> exec,
                   std::string wmClass = "", bool noDisplay = false) {
  DesktopEntry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.exec = std::move(exec);
  e.startupWmClass = std::move(wmClass);
  e.noDisplay = noDisplay;
  return e;
}

x11::WindowInfo window(std::uint32_t xid, int pid, std::string instance, std::string cls,
                       bool focused = false) {
  x11::WindowInfo w;
  w.xid = xid;
  w.pid = pid;
  w.wmName = std::move(instance);
  w.wmClass = std::move(cls);
  w.focused = focused;
  w.visible = true;
  return w;
}

// A desktop with the kinds of apps that turn up: an editor with two windows and a settings
// entry that runs the same program, a plain X11 app that does not say its pid, a toolkit app
// on the accessibility bus without an entry, a bus-only helper and a window of an unknown
// program.
class RunningApps : public ::testing::Test {
 protected:
  std::vector<DesktopEntry> entries_ = {
      entry("org.xfce.mousepad-settings", "Text Editor Settings", {"mousepad", "--preferences"}),
      entry("org.xfce.mousepad", "Mousepad", {"mousepad"}),
      entry("viewer", "Picture Viewer", {"/opt/view/bin/pview"}, "PViewClass"),
  };
  std::vector<x11::WindowInfo> windows_ = {
      window(0x100, 41, "mousepad", "Mousepad"), window(0x101, 41, "mousepad", "Mousepad", true),
      window(0x200, 0, "xmessage", "Xmessage"),  window(0x300, 43, "gtk-testapp", "Gtk-testapp"),
      window(0x400, 44, "pview", "PViewClass"),  window(0x500, 45, "", ""),
  };
  std::vector<a11y::AppInfo> bus_ = {
      {"mousepad", 41, ":1.5"},
      {"gtk-testapp", 43, ":1.7"},
      {"notify-helper", 46, ":1.9"},
  };
  std::map<int, ProcessNames> procs_ = {
      {41, {"mousepad", "mousepad"}},
      {43, {"gtk-testapp", "gtk-testapp"}},
      {44, {"pview", "pview"}},
      {45, {"mystery-daemon1", "mystery-daemon-long"}},
      {46, {"notify-helper", "notify-helper"}},
  };
  ProcessLookup lookup_ = [this](int pid) {
    auto it = procs_.find(pid);
    return it == procs_.end() ? ProcessNames{} : it->second;
  };
};

TEST_F(RunningApps, OneEntryPerProcessNamedAsAPersonWould) {
  const auto apps = assembleRunningApps(bus_, windows_, entries_, lookup_);
  struct Want {
    std::string name, bundleId;
    int pid;
    std::size_t windows;
    bool focused, accessible;
  };
  const Want want[] = {
      {"Mousepad", "org.xfce.mousepad", 41, 2, true, true},
      {"Xmessage", "xmessage", 0, 1, false, false},
      {"gtk-testapp", "gtk-testapp", 43, 1, false, true},
      {"Picture Viewer", "viewer", 44, 1, false, false},
      {"mystery-daemon1", "mystery-daemon1", 45, 1, false, false},
      {"notify-helper", "notify-helper", 46, 0, false, true},
  };
  ASSERT_EQ(apps.size(), std::size(want));
  for (std::size_t i = 0; i < apps.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(apps[i].name, want[i].name);
    EXPECT_EQ(apps[i].bundleId, want[i].bundleId);
    EXPECT_EQ(apps[i].pid, want[i].pid);
    EXPECT_EQ(apps[i].windows.size(), want[i].windows);
    EXPECT_EQ(apps[i].focused, want[i].focused);
    EXPECT_EQ(apps[i].accessible, want[i].accessible);
  }
}

TEST_F(RunningApps, AnAppIsFoundByShownNameEntryIdOrProgram) {
  const auto apps = assembleRunningApps(bus_, windows_, entries_, lookup_);
  const auto& editor = apps.front();
  for (const char* query : {"Mousepad", "org.xfce.mousepad.desktop", "MOUSEPAD", " mousepad "}) {
    EXPECT_TRUE(appMatches(query, editor.identity())) << query;
  }
  EXPECT_FALSE(appMatches("Text Editor Settings", editor.identity()));
  // The unknown program is found by its full program name, not only the kernel's cut one.
  EXPECT_TRUE(appMatches("mystery-daemon-long", apps[4].identity()));
}

TEST_F(RunningApps, EntryChoicePrefersWindowClassThenIdThenProgram) {
  const ProcessNames pview{"pview", "pview"};
  // The class names the viewer although its program is named in no id.
  EXPECT_EQ(entryFor(entries_, "PViewClass", "", "", {})->id, "viewer");
  // Only the program fits: the program is matched by its file name, not its folder.
  EXPECT_EQ(entryFor(entries_, "", "", "", pview)->id, "viewer");
  // The id beats the settings entry that runs the same program.
  EXPECT_EQ(entryFor(entries_, "Mousepad", "mousepad", "", {"mousepad", "mousepad"})->id,
            "org.xfce.mousepad");
  EXPECT_EQ(entryFor(entries_, "Other", "other", "other", {"other", "other"}), nullptr);

  // Among entries that fit equally, one shown in menus wins.
  std::vector<DesktopEntry> twins = {entry("a", "Hidden Twin", {"twin"}, "", true),
                                     entry("b", "Shown Twin", {"twin"})};
  EXPECT_EQ(entryFor(twins, "", "", "", {"twin", "twin"})->id, "b");
}

TEST(ProcessNames, ReadsThisProcess) {
  const ProcessNames me = readProcessNames(::getpid());
  EXPECT_FALSE(me.comm.empty());
  EXPECT_TRUE(programIs(me.exe, me));
  EXPECT_TRUE(readProcessNames(0).comm.empty());
}

}  // namespace
}  // namespace qb::agentdesktop
