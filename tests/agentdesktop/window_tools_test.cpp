// The window tools against real apps on the test's desktop (Xvfb with openbox): xmessage, a
// plain X11 program, and mousepad, a GTK editor that saves what is typed into it.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <set>

#include "agentdesktop/x11/display.hpp"
#include "agentdesktop/x11/png.hpp"
#include "support/sandbox.hpp"
#include "x11_support.hpp"

namespace qb::agentdesktop {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::callTool;
using test::within;

// Each test gets a fresh sandbox holding an empty notes.txt, an xmessage whose instance name is
// set to qbmessage, and a mousepad editing that file. Both windows are captured as
// desktop_list_windows reports them.
class WindowTools : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    write("notes.txt", "");
    const auto env = test::environment();
    apps_.push_back(
        test::start("/usr/bin/xmessage", {"-name", "qbmessage", "a message"}, path(), env));
    apps_.push_back(test::start("/usr/bin/mousepad", {path("notes.txt")}, path(), env));
    // Waiting for exactly one window per app makes front() below that app's only window.
    ASSERT_TRUE(within(20s, [&] { return windowsOf("xmessage").size() == 1; }));
    ASSERT_TRUE(within(20s, [&] { return windowsOf("mousepad").size() == 1; }));
    xmessage_ = windowsOf("xmessage").front();
    mousepad_ = windowsOf("mousepad").front();
  }
  void TearDown() override {
    // The apps are cleared before the sandbox's own teardown runs.
    apps_.clear();
    Sandbox::TearDown();
  }

  // The app's windows as desktop_list_windows reports them; none when it fails.
  std::vector<json::object> windowsOf(std::string_view app) {
    // Any failure of the listing, kAppNotFound included, yields an empty list. The within() polls
    // rely on this both to wait for a window to appear and to wait for it to vanish.
    auto out = callTool(world_, "desktop_list_windows", {{"app", app}});
    if (!out) return {};
    std::vector<json::object> list;
    for (const auto& w : out->data.at("windows").as_array()) list.push_back(w.as_object());
    return list;
  }
  bool isFocused(const json::object& window) {
    // Lists the app's windows again by the app_name it was reported with and matches on id. A
    // window no longer listed counts as not focused.
    for (const auto& w : windowsOf(window.at("app_name").as_string())) {
      if (w.at("id") == window.at("id")) return w.at("is_focused").as_bool();
    }
    return false;
  }
  std::string idOf(const json::object& w) const { return std::string(w.at("id").as_string()); }

  World world_{EngineConfig{}};
  std::vector<base::Process> apps_;
  json::object xmessage_;
  json::object mousepad_;
};

TEST_F(WindowTools, ListsEachAppsWindowsWithTheirDetails) {
  auto all = callTool(world_, "desktop_list_windows", {});
  ASSERT_TRUE(all.has_value()) << all.error().message;
  std::set<std::string> ids;
  for (const auto& w : all->data.at("windows").as_array()) ids.insert(idOf(w.as_object()));
  EXPECT_TRUE(ids.contains(idOf(xmessage_)));
  EXPECT_TRUE(ids.contains(idOf(mousepad_)));

  // The app is found by its class, its instance or its program name, in any case.
  for (const std::string_view name : {"Xmessage", "qbmessage", "XMESSAGE"}) {
    const auto found = windowsOf(name);
    ASSERT_EQ(found.size(), 1U) << name;
    EXPECT_EQ(idOf(found.front()), idOf(xmessage_)) << name;
  }
  EXPECT_EQ(xmessage_.at("app_name"), "Xmessage");
  EXPECT_EQ(mousepad_.at("app_name"), "Mousepad");
  EXPECT_TRUE(idOf(xmessage_).starts_with("0x"));
  EXPECT_NE(std::string(mousepad_.at("title").as_string()).find("notes.txt"), std::string::npos)
      << mousepad_.at("title");
  // xmessage names itself only in WM_NAME and sets no pid; mousepad has both EWMH forms.
  EXPECT_EQ(xmessage_.at("title"), "qbmessage");
  const auto pid = mousepad_.at("pid").as_int64();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  for (const json::object* w : {&xmessage_, &mousepad_}) {
    const auto& b = w->at("bounds").as_object();
    EXPECT_GT(b.at("width").as_int64(), 0);
    EXPECT_GT(b.at("height").as_int64(), 0);
    EXPECT_TRUE(w->at("visible").as_bool());
  }

  // An app with no windows is an error, kAppNotFound, not an empty list.
  auto none = callTool(world_, "desktop_list_windows", {{"app", "no-such-app"}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, kAppNotFound);
}

TEST_F(WindowTools, FocusMovesBetweenWindowsAndIsConfirmed) {
  auto toMessage = callTool(world_, "desktop_focus_window", {{"app", "xmessage"}});
  ASSERT_TRUE(toMessage.has_value()) << toMessage.error().message;
  // The tool reports which window it focused and that the focus was confirmed, and isFocused then
  // reads the same state back from a fresh listing.
  EXPECT_EQ(toMessage->data.at("window_id"), xmessage_.at("id"));
  EXPECT_EQ(toMessage->data.at("focused"), true);
  EXPECT_TRUE(isFocused(xmessage_));
  EXPECT_FALSE(isFocused(mousepad_));

  auto byId = callTool(world_, "desktop_focus_window",
                       {{"app", "mousepad"}, {"window_id", mousepad_.at("id")}});
  ASSERT_TRUE(byId.has_value()) << byId.error().message;
  EXPECT_TRUE(isFocused(mousepad_));
  EXPECT_FALSE(isFocused(xmessage_));

  // The title is matched as a part that ignores case: "QBMESS" picks the window titled qbmessage.
  auto byTitle =
      callTool(world_, "desktop_focus_window", {{"app", "xmessage"}, {"title", "QBMESS"}});
  ASSERT_TRUE(byTitle.has_value()) << byTitle.error().message;
  EXPECT_TRUE(isFocused(xmessage_));
}

TEST_F(WindowTools, FocusRefusesWindowsItCannotName) {
  // A hex id of no window, or a window of another app, gives kWindowNotFound. An id that is not
  // hex, an app argument that is not a string, or no arguments at all give kInvalidArgs.
  const struct {
    json::object args;
    std::string_view code;
  } cases[] = {
      {{{"app", "mousepad"}, {"window_id", "0x7ffffff"}}, kWindowNotFound},
      {{{"app", "mousepad"}, {"window_id", "not-an-id"}}, kInvalidArgs},
      {{{"app", "mousepad"}, {"window_id", xmessage_.at("id")}}, kWindowNotFound},
      {{{"app", "mousepad"}, {"title", "no such title"}}, kWindowNotFound},
      {{{"app", "no-such-app"}}, kAppNotFound},
      {{{"app", 5}}, kInvalidArgs},
      {json::object{}, kInvalidArgs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.args));
    auto out = callTool(world_, "desktop_focus_window", c.args);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, c.code) << out.error().message;
    // Every refusal also reports kNotDelivered, so a caller knows no focus request reached the
    // window.
    EXPECT_EQ(out.error().delivery, kNotDelivered);
  }
}

// Focus goes to xmessage first, so the press must raise mousepad itself. The combo is keys
// separated by spaces: "H e l l o !" types Hello!, with Shift added for the capital and the "!".
TEST_F(WindowTools, PressBringsTheAppForwardAndTypesIntoIt) {
  // Another window in front first: the keys must still land in the editor. The capital and
  // the "!" need Shift, which the keys add themselves.
  ASSERT_TRUE(callTool(world_, "desktop_focus_window", {{"app", "xmessage"}}).has_value());

  auto typed = callTool(world_, "desktop_press", {{"app", "mousepad"}, {"combo", "H e l l o !"}});
  ASSERT_TRUE(typed.has_value()) << typed.error().message;
  EXPECT_EQ(typed->data.at("sent"), true);
  EXPECT_EQ(typed->data.at("window_id"), mousepad_.at("id"));
  EXPECT_EQ(typed->data.at("combo"), "H e l l o !");
  EXPECT_TRUE(isFocused(mousepad_));

  auto saved = callTool(world_, "desktop_press", {{"app", "mousepad"}, {"combo", "ctrl+s"}});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  // ctrl+s makes mousepad save, and the file is polled for up to 10 seconds until it holds exactly
  // what was typed.
  EXPECT_TRUE(within(10s, [&] { return read("notes.txt") == "Hello!"; })) << read("notes.txt");
}

TEST_F(WindowTools, PressWithAnUnknownKeySendsNothingAndLeavesTheFocus) {
  ASSERT_TRUE(callTool(world_, "desktop_focus_window", {{"app", "xmessage"}}).has_value());
  // The whole combo is checked before any key goes out. The unknown key is named in the error, and
  // the focus staying on xmessage shows mousepad was not brought forward.
  auto out =
      callTool(world_, "desktop_press", {{"app", "mousepad"}, {"combo", "a ctrl+nosuchkey"}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, kInvalidArgs);
  EXPECT_NE(out.error().message.find("nosuchkey"), std::string::npos);
  EXPECT_TRUE(isFocused(xmessage_));

  auto noApp = callTool(world_, "desktop_press", {{"app", "no-such-app"}, {"combo", "a"}});
  ASSERT_FALSE(noApp.has_value());
  EXPECT_EQ(noApp.error().code, kAppNotFound);
}

TEST_F(WindowTools, ScreenshotsOfTheScreenAndOfOneWindowDecode) {
  auto screen = callTool(world_, "desktop_screenshot", {{"screen", 0}});
  ASSERT_TRUE(screen.has_value()) << screen.error().message;
  ASSERT_EQ(screen->images.size(), 1U);
  EXPECT_EQ(screen->images[0].mimeType, "image/png");
  // The screen shot is the full 1280x800 screen of the test display. A window_id appears only in
  // shots of one window.
  EXPECT_EQ(screen->data.at("width"), 1280);
  EXPECT_EQ(screen->data.at("height"), 800);
  EXPECT_FALSE(screen->data.as_object().contains("window_id"));
  const auto full = test::decodePng(screen->images[0].bytes);
  ASSERT_EQ(full.width, 1280);
  ASSERT_EQ(full.height, 800);
  std::set<std::uint32_t> colours;
  // Samples every 97th pixel, stepping 3 bytes per RGB pixel, and stops after finding 3 distinct
  // colours. At least 2 are required so that a blank, single-colour capture fails.
  for (std::size_t i = 0; i + 2 < full.rgb.size() && colours.size() < 3; i += 3 * 97) {
    colours.insert(std::uint32_t{full.rgb[i]} << 16 | std::uint32_t{full.rgb[i + 1]} << 8 |
                   full.rgb[i + 2]);
  }
  EXPECT_GE(colours.size(), 2U) << "the screen came back one colour";

  auto window = callTool(world_, "desktop_screenshot", {{"app", "mousepad"}});
  ASSERT_TRUE(window.has_value()) << window.error().message;
  const auto& b = mousepad_.at("bounds").as_object();
  const auto shot = test::decodePng(window->images.at(0).bytes);
  // Clipped to the screen, as a window may reach past its edge.
  const auto right = std::min<std::int64_t>(b.at("x").as_int64() + b.at("width").as_int64(), 1280);
  const auto bottom = std::min<std::int64_t>(b.at("y").as_int64() + b.at("height").as_int64(), 800);
  EXPECT_EQ(shot.width, right - std::max<std::int64_t>(b.at("x").as_int64(), 0));
  EXPECT_EQ(shot.height, bottom - std::max<std::int64_t>(b.at("y").as_int64(), 0));
  EXPECT_EQ(window->data.at("width"), shot.width);
  EXPECT_EQ(window->data.at("height"), shot.height);
  EXPECT_EQ(window->data.at("window_id"), mousepad_.at("id"));
  EXPECT_EQ(window->data.at("app"), "Mousepad");
}

TEST_F(WindowTools, CloseAsksTheWindowToClose) {
  auto display = world_.display();
  ASSERT_TRUE(display.has_value());
  // The id is the "0x" hex string from the listing; stoul with base 16 accepts that prefix.
  const auto xid = static_cast<std::uint32_t>(std::stoul(idOf(xmessage_), nullptr, 16));
  ASSERT_TRUE((*display)->close(xid).has_value());
  EXPECT_TRUE(within(10s, [&] { return windowsOf("xmessage").empty(); }));
  // A second close of the window that has now gone gives kWindowNotFound.
  auto again = (*display)->close(xid);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, kWindowNotFound);
}

// A window the window manager will not activate: override-redirect windows are outside its
// care, so the request is never confirmed and the wait ends at its deadline.
TEST_F(WindowTools, ActivationNeverConfirmedIsAFailureNotASuccess) {
  // Builds a window directly over its own xcb connection. With override-redirect set, the window
  // manager leaves it alone and will never confirm activating it.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t win = xcb_generate_id(c);
  const std::uint32_t overrideRedirect = 1;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 10, 10, 50, 50, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT,
                    &overrideRedirect);
  xcb_map_window(c, win);
  // A request that waits for a reply flushes the buffered create and map requests and waits until
  // the server has handled them. The window is therefore mapped before activate runs, and the
  // reply is freed at once.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  auto display = world_.display();
  ASSERT_TRUE(display.has_value());
  const auto started = std::chrono::steady_clock::now();
  // activate waits for confirmation up to the given 300 ms. Timing the call shows that the failure
  // came from that deadline and not from an early error.
  auto out = (*display)->activate(win, 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, kActionFailed);
  EXPECT_EQ(out.error().cause, "exact_window_focus_unconfirmed");
  EXPECT_EQ(out.error().delivery, kNotDelivered);
  xcb_disconnect(c);
}

// Each case sets DISPLAY and WAYLAND_DISPLAY through test::EnvVar before a fresh World is made, so
// the world sees that environment. A nullptr value, as in the first two cases, stands for an unset
// variable.
TEST(WindowToolsNoDisplay, SayWhyThereIsNoDisplay) {
  const struct {
    const char* display;
    const char* wayland;
    std::string_view says;
  } cases[] = {
      {nullptr, "wayland-0", "Wayland-only session"},
      {nullptr, nullptr, "DISPLAY is not set"},
      {"", nullptr, "DISPLAY is not set"},
      {":4242", nullptr, "cannot connect to the X display \":4242\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    test::EnvVar display("DISPLAY", c.display);
    test::EnvVar wayland("WAYLAND_DISPLAY", c.wayland);
    World world{EngineConfig{}};
    for (const std::string_view tool :
         {"desktop_list_windows", "desktop_screenshot", "desktop_focus_window"}) {
      auto out = callTool(world, tool, {{"app", "mousepad"}});
      ASSERT_FALSE(out.has_value()) << tool;
      EXPECT_EQ(out.error().code, kNoDisplay) << tool;
      EXPECT_NE(out.error().message.find(c.says), std::string::npos) << out.error().message;
    }
  }
}

}  // namespace
}  // namespace qb::agentdesktop
