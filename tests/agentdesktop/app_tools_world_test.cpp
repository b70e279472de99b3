// The app tools on a real desktop: a plain X11 app started from a desktop entry written for
// the test, and mousepad from its installed entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "agentdesktop/apps/launch.hpp"
#include "agentdesktop/tool.hpp"
#include "agentdesktop/world.hpp"
#include "agentdesktop/x11/display.hpp"

namespace qb::agentdesktop {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;

// Runs a tool by its registered name from appTools, as a client's call would; an unknown name
// fails the test and returns unknown tool.
Outcome call(World& world, std::string_view tool, const json::object& args) {
  for (const ToolDef& def : appTools()) {
    if (def.name == tool) return def.handler(world, args);
  }
  ADD_FAILURE() << "no tool " << tool;
  return std::unexpected(fail(kUnknownTool, std::string(tool)));
}

class AppToolsWorld : public ::testing::Test {
 protected:
  // XDG_DATA_HOME comes from the desktop-world runner, and the entry written into its applications
  // folder is found by the app tools and removed in TearDown.
  void SetUp() override {
    const char* data = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(data, nullptr) << "run inside tests/support/desktop-world";
    entryPath_ = std::filesystem::path(data) / "applications" / "qb-note.desktop";
    std::filesystem::create_directories(entryPath_.parent_path());
    // xmessage sets no _NET_WM_PID, so its window is known by the class the entry names.
    std::ofstream(entryPath_) << "[Desktop Entry]\nType=Application\nName=QB Note\n"
                                 "Exec=xmessage -name qb-note \"a note from a test\"\n"
                                 "StartupWMClass=qb-note\n";
  }
  // Kills whatever the tests started, then deletes the entry so later runs do not see it.
  void TearDown() override {
    for (pid_t pid : leftOver_) ::kill(pid, SIGKILL);
    std::filesystem::remove(entryPath_);
  }

  // Returns the answer data, or an empty object when the call fails, so callers check empty(). The
  // pid is kept only when the app was really started.
  json::object launched(const json::object& args) {
    auto out = call(world_, "desktop_launch", args);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
    if (!out) return {};
    const auto& d = out->data.as_object();
    if (d.at("launched").as_bool()) leftOver_.push_back(d.at("pid").to_number<int>());
    return d;
  }

  // A World built from the default config, working on the real display.
  World world_{EngineConfig{}};
  std::filesystem::path entryPath_;
  std::vector<pid_t> leftOver_;  // ended if a test stops early
};

// One app taken through the whole path. Launch starts it and focuses its window, and list finds it
// by entry id with one window. A second launch reuses that same window, and after a close the app
// is no longer found.
TEST_F(AppToolsWorld, APlainX11AppFromItsEntryIsStartedListedBroughtUpAndClosed) {
  const json::object first = launched({{"app", "QB Note"}});
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.at("app"), "QB Note");
  // bundle_id is the entry's file name without ".desktop".
  EXPECT_EQ(first.at("bundle_id"), "qb-note");
  EXPECT_EQ(first.at("launched"), true);
  EXPECT_EQ(first.at("focused"), true);
  EXPECT_THAT(std::string(first.at("window_id").as_string()), ::testing::StartsWith("0x"));

  auto listed = call(world_, "desktop_list_apps", {{"app", "qb-note"}});
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  const auto& apps = listed->data.as_object().at("apps").as_array();
  ASSERT_EQ(apps.size(), 1U);
  EXPECT_EQ(apps[0].as_object().at("name"), "QB Note");
  EXPECT_EQ(apps[0].as_object().at("windows"), 1);

  // A second launch finds it running and does not start another.
  const json::object again = launched({{"app", "qb-note"}});
  EXPECT_EQ(again.at("launched"), false);
  EXPECT_EQ(again.at("window_id"), first.at("window_id"));

  auto closed = call(world_, "desktop_close_app", {{"app", "QB Note"}});
  ASSERT_TRUE(closed.has_value()) << closed.error().message;
  EXPECT_EQ(closed->data.as_object().at("closed"), true);
  auto gone = call(world_, "desktop_list_apps", {{"app", "QB Note"}});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, kAppNotFound);
}

// A 20 s limit leaves room for mousepad to start. The close answer names exactly the started pid,
// and that process has ended by the time closeApp returns.
TEST_F(AppToolsWorld, MousepadStartsFromItsInstalledEntryAndQuitsWhenNothingIsUnsaved) {
  const json::object started = launched({{"app", "mousepad"}, {"timeout", 20000}});
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.at("app"), "Mousepad");
  EXPECT_EQ(started.at("bundle_id"), "org.xfce.mousepad");
  EXPECT_GT(started.at("pid").to_number<int>(), 0);

  auto closed = call(world_, "desktop_close_app", {{"app", "Mousepad"}});
  ASSERT_TRUE(closed.has_value()) << closed.error().message;
  EXPECT_EQ(closed->data.as_object().at("pids"), json::array{started.at("pid")});
  EXPECT_FALSE(processRuns(started.at("pid").to_number<int>()));
}

// Keys typed into the new, focused mousepad window leave unsaved text, so closeApp reports action
// failed with delivery unknown and the process keeps running until TearDown kills it.
TEST_F(AppToolsWorld, AnAppAskingToSaveIsReportedAndLeftOpen) {
  const json::object started = launched({{"app", "org.xfce.mousepad"}, {"timeout", 20000}});
  ASSERT_FALSE(started.empty());
  auto display = world_.display();
  ASSERT_TRUE(display.has_value());
  ASSERT_TRUE((*display)->pressKeys("a b c").has_value());

  auto closed = call(world_, "desktop_close_app", {{"app", "mousepad"}});
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().code, kActionFailed);
  EXPECT_THAT(closed.error().message, HasSubstr("did not quit (it may be asking to save changes"));
  EXPECT_EQ(closed.error().delivery, kDeliveryUnknown);
  EXPECT_TRUE(processRuns(started.at("pid").to_number<int>()));
}

// The not-found message lists the folders searched, and the test's own data folder is among them.
TEST_F(AppToolsWorld, AnInstalledAppThatIsNotThereIsNamedWithTheFoldersLookedIn) {
  auto out = call(world_, "desktop_launch", {{"app", "no-such-app-anywhere"}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, kAppNotFound);
  EXPECT_THAT(out.error().message, HasSubstr(entryPath_.parent_path().string()));
}

}  // namespace
}  // namespace qb::agentdesktop
