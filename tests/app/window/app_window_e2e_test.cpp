// `quorbel-app run` on a desktop of its own (Xvfb, a session bus, openbox, dunst and the tests'
// tray watcher): the tray registers with its menu, the window opens from the tray and from a
// second start's request, a finished chat is told in a notification whose click opens the
// window, and Quit from the tray ends the app with its chats intact at the service. A display
// the shell cannot open leaves the app running headless.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/app_service.hpp"
#include "support/desktop_rig.hpp"
#include "support/eventually.hpp"
#include "texts/messages.hpp"

namespace qb {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class AppWindow : public test::AppWithService {
 protected:
  void SetUp() override {
    AppWithService::SetUp();
    if (std::getenv("DESKTOP_WORLD") == nullptr)
      GTEST_SKIP() << "needs tests/support/desktop-world";
    // A claude run that answers at once.
    const auto line = [](const json::object& o) { return json::value(json::serialize(o)); };
    const json::array out{
        json::object{
            {"line", line({{"type", "system"},
                           {"subtype", "init"},
                           {"tools", json::array{"mcp__quorbel__x"}},
                           {"mcp_servers", json::array{json::object{{"name", "quorbel"}}}}})}},
        json::object{
            {"line", line({{"type", "stream_event"},
                           {"event", json::object{{"type", "content_block_delta"},
                                                  {"delta", json::object{{"type", "text_delta"},
                                                                         {"text", "Done."}}}}}})}},
        json::object{
            {"line", line({{"type", "result"},
                           {"subtype", "success"},
                           {"is_error", false},
                           {"result", "Done."},
                           {"usage", json::object{{"input_tokens", 1}, {"output_tokens", 1}}}})}}};
    write("scenario.json", json::serialize(json::object{
                               {"version", "2.1.400"},
                               {"loggedIn", true},
                               {"cases", json::array{json::object{{"argsPrefix", json::array{"-p"}},
                                                                  {"out", out}}}}}));
  }

  void TearDown() override {
    (void)test::output("/usr/bin/dunstctl", {"close-all"});
    AppWithService::TearDown();
  }

  void startWindowApp(const std::string& display) {
    std::vector<std::string> env = {"PATH=" + std::string(QB_FAKES_DIR) + ":/usr/bin:/bin",
                                    "QB_FAKE_SCENARIO=" + path("scenario.json"), "LANG=en_US.UTF-8",
                                    "DISPLAY=" + display};
    for (const char* name :
         {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "GSETTINGS_BACKEND", "ASAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    startApp(env);
    waitOnline();
  }

  // The app's window, found by its title.
  static bool windowShown() {
    auto found =
        test::output("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Quorbel$"});
    return found && !found->empty();
  }
  static bool waitWindow(bool shown) {
    return test::eventually([shown] { return windowShown() == shown; }, 10s);
  }
  // Closes the window as the person would: the window manager's close key.
  static void closeWindow() {
    auto id = test::output("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Quorbel$"});
    ASSERT_TRUE(id && !id->empty());
    const std::string win = id->substr(0, id->find('\n'));
    (void)test::output("/usr/bin/xdotool", {"windowactivate", "--sync", win});
    (void)test::output("/usr/bin/xdotool", {"key", "--clearmodifiers", "alt+F4"});
    ASSERT_TRUE(waitWindow(false)) << "the window did not close";
  }

  // A pixel near the left edge of the window, inside the page.
  static Result<std::string> windowPixel() {
    auto id = test::output("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Quorbel$"});
    if (!id || id->empty()) return fail("no window");
    auto geometry = test::output("/usr/bin/xdotool",
                                 {"getwindowgeometry", "--shell", id->substr(0, id->find('\n'))});
    if (!geometry) return fail(geometry.error());
    int x = 0, y = 0, w = 0, h = 0;
    for (const char* key : {"X=", "Y=", "WIDTH=", "HEIGHT="}) {
      const auto at = geometry->find(key);
      if (at == std::string::npos) return fail("no geometry");
      const int v = std::atoi(geometry->c_str() + at + std::strlen(key));
      (key[0] == 'X' ? x : key[0] == 'Y' ? y : key[0] == 'W' ? w : h) = v;
    }
    return test::screenPixel(x + 20, y + h / 2);
  }

  int menuId(const std::vector<test::TrayRow>& rows, const std::string& label) {
    for (const auto& r : rows)
      if (r.label == label) return r.id;
    ADD_FAILURE() << "no menu item " << label;
    return -1;
  }

  json::array received(const std::string& kind, int atLeast) {
    auto [status, got] = service_.get("/control/received?t=" + kind +
                                      "&min=" + std::to_string(atLeast) + "&waitMs=15000");
    EXPECT_EQ(status, 200) << json::serialize(got);
    return status == 200 ? got.at("messages").as_array() : json::array();
  }
};

TEST_F(AppWindow, TrayWindowNotificationAndQuit) {
  auto watcher = test::TrayWatcher::start();
  ASSERT_TRUE(watcher) << watcher.error().text();
  startWindowApp(std::getenv("DISPLAY"));
  ASSERT_TRUE(watcher->waitRegistered(20s)) << "the tray never registered";

  // The menu in order; the status line says the app is connected.
  std::vector<test::TrayRow> rows;
  ASSERT_TRUE(test::eventually(
      [&] {
        auto m = watcher->menu();
        rows = m ? *m : std::vector<test::TrayRow>{};
        // Computer control is in this build and not yet answered: the status line says so.
        return !rows.empty() && rows[0].label == texts::t("en", "traySetup");
      },
      10s))
      << (rows.empty() ? std::string("no menu") : rows[0].label);
  std::vector<std::string> labels;
  for (const auto& r : rows) labels.push_back(r.type == "separator" ? "-" : r.label);
  ASSERT_EQ(labels.size(), 7u);
  EXPECT_EQ(labels[1], "-");
  EXPECT_EQ(std::vector<std::string>(labels.begin() + 2, labels.end()),
            (std::vector<std::string>{"Open Quorbel", "Computer control", "Open dashboard", "-",
                                      "Quit"}));
  EXPECT_FALSE(rows[0].enabled);
  EXPECT_EQ(rows[3].toggleType, "checkmark");

  // Open from the tray, then close as the person would.
  ASSERT_TRUE(watcher->click(menuId(rows, "Open Quorbel")));
  ASSERT_TRUE(waitWindow(true)) << "Open did not show the window";
  // No theme is stored: the page and the window are light, whatever the desktop prefers.
  std::string pixel;
  EXPECT_TRUE(test::eventually(
      [&] {
        auto p = windowPixel();
        pixel = p ? *p : "";
        return pixel == "246 247 247";
      },
      10s))
      << pixel;
  closeWindow();

  // A second start's request opens the running app's window.
  write(std::string(kAppDir) + "/open-window", "");
  ASSERT_TRUE(waitWindow(true)) << "the open-window request was not taken";
  EXPECT_FALSE(exists(std::string(kAppDir) + "/open-window"));
  closeWindow();

  // A chat that ends while nobody looks is told once; the click opens the window.
  const std::string chatId = panelSend("Please say done.", "claude");
  ASSERT_FALSE(chatId.empty());
  const json::array sent = received("notify_stat", 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("json").at("what"), json::value("sent")) << json::serialize(sent);
  EXPECT_EQ(sent[0].at("json").at("kind"), json::value("done"));
  EXPECT_EQ(sent[0].at("json").at("engine"), json::value("app"));
  ASSERT_TRUE(test::eventually(
      [&] {
        auto n = test::output("/usr/bin/dunstctl", {"count", "displayed"});
        return n && std::stoi(*n) == 1;
      },
      10s));
  ASSERT_TRUE(test::output("/usr/bin/dunstctl", {"action", "0"}));
  ASSERT_TRUE(waitWindow(true)) << "the notification's click did not open the window";
  const json::array both = received("notify_stat", 2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].at("json").at("what"), json::value("clicked")) << json::serialize(both);
  (void)test::output("/usr/bin/dunstctl", {"close-all"});
  auto h = test::output("/usr/bin/dunstctl", {"history"});
  ASSERT_TRUE(h);
  EXPECT_NE(h->find("Task finished"), std::string::npos) << *h;

  // Quit from the tray: the app ends, and the chat is whole at the service.
  ASSERT_TRUE(watcher->click(menuId(rows, "Quit")));
  auto ended = proc_->wait(Context::background().withTimeout(30s));
  ASSERT_TRUE(ended) << "the app did not end after Quit";
  EXPECT_EQ(ended->code, 0);
  proc_.reset();
  const json::array items = settledChat(chatId);
  ASSERT_EQ(items.size(), 2u) << json::serialize(items);
  EXPECT_EQ(items[1].at("text"), json::value("Done."));
  expectNoFaults();
}

TEST_F(AppWindow, ADisplayTheShellCannotOpenLeavesTheAppHeadless) {
  startWindowApp(":97");
  const std::string chatId = panelSend("Please say done.", "claude");
  const json::array items = settledChat(chatId);
  ASSERT_EQ(items.size(), 2u) << json::serialize(restingCopy(chatId)) << read("scenario.json");
  EXPECT_NE(read(std::string(kAppDir) + "/update.log").find("창 시작 실패, 창 없이 돈다: "),
            std::string::npos);
}

}  // namespace
}  // namespace qb
