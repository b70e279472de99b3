/*
 * Checks that openGtk fails early, with a specific sentinel error, in four situations: the
 * environment has no display, it has no session bus, no shell bytes are carried, or the carried
 * bytes are not a loadable module. A second test checks that the app executable links none of the
 * GUI libraries and still carries a non-empty shell payload.
 */
#include "shell/open_gtk.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>

#include "support/desktop_rig.hpp"
#include "support/sandbox.hpp"

namespace qb::shell {
namespace {

class OpenGtk : public test::Sandbox {};

TEST_F(OpenGtk, FailsCleanlyBeforeLoadingAnything) {
  const std::array<std::byte, 4> notAModule{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::span<const std::byte> payload;
    const Sentinel* want;
    std::string detail;  // part of the error text
  };
  const std::string bus = path("bus");
  const std::vector<Case> cases{
      {"no display",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus}},
       shellPayload(),
       &kNoDisplay,
       ""},
      {"no session bus", {{"DISPLAY", ":99"}}, shellPayload(), &kNoSessionBus, ""},
      {"bus folder without a bus",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", path()}},
       shellPayload(),
       &kNoSessionBus,
       ""},
      {"nothing carried",
       {{"DISPLAY", ":99"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus}},
       {},
       &kShellLoad,
       ""},
      {"carried bytes are no module",
       {{"DISPLAY", ":99"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus}},
       notAModule,
       &kShellLoad,
       "quorbel-shell.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Looks names up only in the case's own map, so the process environment never leaks in. A name
    // the case does not set reads as an empty string.
    const Getenv getenv = [&](std::string_view n) {
      auto it = c.env.find(std::string(n));
      return it == c.env.end() ? std::string() : it->second;
    };
    auto got = openGtk(path("app"), getenv, c.payload, Events{});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(*c.want)) << got.error().text();
    // An empty detail is found at position 0. So only a case with a detail constrains the text,
    // and the last case requires the module's file name in it.
    EXPECT_NE(got.error().text().find(c.detail), std::string::npos) << got.error().text();
  }
}

TEST(AppExecutable, LinksNoGuiLibrary) {
  auto libs = test::output("/usr/bin/ldd", {QB_APP_EXE});
  ASSERT_TRUE(libs) << libs.error().text();
  // Each name is a plain substring search over the whole ldd output, so any library path that
  // contains it fails the check.
  for (const char* gui : {"gtk", "gdk", "webkit", "javascriptcore", "appindicator", "notify"}) {
    EXPECT_EQ(libs->find(gui), std::string::npos) << gui << " in\n" << *libs;
  }
  EXPECT_GT(shellPayload().size(), 0U);
}

}  // namespace
}  // namespace qb::shell
