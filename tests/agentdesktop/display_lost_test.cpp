// A display of the test's own (a second Xvfb, no window manager) that goes away under the
// engine: every call after it fails with DISPLAY_UNAVAILABLE, and a display that comes back
// is used again without a restart.
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <functional>

#include "agentdesktop/x11/display.hpp"
#include "support/sandbox.hpp"
#include "x11_support.hpp"

namespace qb::agentdesktop {
namespace {

using namespace std::chrono_literals;
using test::callTool;
using test::within;

template <class T>
std::optional<Failure> failureOf(const std::expected<T, Failure>& e) {
  if (e) return std::nullopt;
  return e.error();
}

class LostDisplay : public test::Sandbox {
 protected:
  // Starts Xvfb on `display` (empty: a free one) and returns its name (":N").
  std::string startXvfb(const std::string& display = {}) {
    auto own = test::startXvfb(path(), display);
    if (!own) return {};
    xvfb_.emplace(std::move(own->xvfb));
    return own->name;
  }
  void stopXvfb() {
    xvfb_->interrupt();
    ASSERT_TRUE(xvfb_->wait().has_value());
    xvfb_.reset();
  }
  void TearDown() override {
    client_.reset();
    xvfb_.reset();
    Sandbox::TearDown();
  }

  std::optional<base::Process> xvfb_;
  std::optional<base::Process> client_;
};

TEST_F(LostDisplay, FailsCleanlyThenReconnectsWhenTheDisplayIsBack) {
  const std::string display = startXvfb();
  ASSERT_FALSE(display.empty());
  test::EnvVar env("DISPLAY", display.c_str());
  World world{EngineConfig{}};

  // Without a window manager, the plain X11 window is still listed and can take the focus.
  client_.emplace(test::start("/usr/bin/xmessage", {"-name", "lonely", "no window manager here"},
                              path(), test::environment({"DISPLAY=" + display})));
  ASSERT_TRUE(within(20s, [&] {
    auto out = callTool(world, "desktop_list_windows", {{"app", "lonely"}});
    return out.has_value() && out->data.at("windows").as_array().size() == 1;
  }));
  auto focused = callTool(world, "desktop_focus_window", {{"app", "lonely"}});
  ASSERT_TRUE(focused.has_value()) << focused.error().message;
  auto listed = callTool(world, "desktop_list_windows", {{"app", "lonely"}});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->data.at("windows").as_array().at(0).at("is_focused"), true);
  // With no window manager to pass it on, the close request goes to the window itself.
  auto x = world.display();
  ASSERT_TRUE(x.has_value());
  const auto id = listed->data.at("windows").as_array().at(0).at("id").as_string();
  ASSERT_TRUE((*x)->close(std::stoul(std::string(id), nullptr, 16)).has_value());
  EXPECT_TRUE(within(10s, [&] {
    auto out = callTool(world, "desktop_list_windows", {{"app", "lonely"}});
    return !out.has_value() && out.error().code == kAppNotFound;
  }));

  stopXvfb();
  for (const std::string_view tool :
       {"desktop_list_windows", "desktop_screenshot", "desktop_press", "desktop_list_windows"}) {
    auto out = callTool(world, tool, {{"app", "lonely"}, {"combo", "a"}});
    ASSERT_FALSE(out.has_value()) << tool;
    EXPECT_EQ(out.error().code, kNoDisplay) << tool << ": " << out.error().message;
  }

  // The same display again: the next call connects to it.
  ASSERT_EQ(startXvfb(display), display);
  auto shot = callTool(world, "desktop_screenshot", {});
  ASSERT_TRUE(shot.has_value()) << shot.error().message;
  EXPECT_EQ(shot->data.at("width"), 640);
  EXPECT_EQ(shot->data.at("height"), 480);
}

TEST_F(LostDisplay, AConnectionThatBreaksUnderACallFailsThatCall) {
  const std::string display = startXvfb();
  ASSERT_FALSE(display.empty());
  test::EnvVar env("DISPLAY", display.c_str());
  auto opened = x11::Display::open();
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  x11::Display& d = **opened;
  ASSERT_TRUE(d.windows().has_value());

  // Each operation on a connection whose server is gone, as if it went away mid-call.
  stopXvfb();
  const struct {
    std::string_view what;
    std::function<std::optional<Failure>()> run;
  } cases[] = {
      {"windows", [&] { return failureOf(d.windows()); }},
      {"capture", [&] { return failureOf(d.capture(std::nullopt)); }},
      {"activate", [&] { return failureOf(d.activate(0x200001, 100ms)); }},
      {"close", [&] { return failureOf(d.close(0x200001)); }},
      {"keys", [&] { return failureOf(d.pressKeys("ctrl+s")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto failure = c.run();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, kNoDisplay) << failure->message;
  }
  EXPECT_FALSE(d.alive());
}

}  // namespace
}  // namespace qb::agentdesktop
