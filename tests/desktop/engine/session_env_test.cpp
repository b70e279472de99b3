// The graphical session's variables taken from the user's systemd when the app has none.

#include "desktop/engine/session_env.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qb::desktop {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;
using List = std::vector<std::string>;

// Checks that sessionEnv, given a getenv function and a function that returns systemd's
// environment listing, returns NAME=value entries only for what the process lacks. Most cases
// share one listing with padded spaces, an empty value, a quoted value with an escape and
// malformed lines, and each compares the exact list returned, in listing order. The listing
// function counts its calls, so the test can also require that systemd is never asked when the
// process already has a non-empty DISPLAY.
TEST(SessionEnv, TakesOnlyWhatTheProcessLacks) {
  const std::string show =
      "HOME=/home/p\n"
      "  DISPLAY = :0  \n"
      "WAYLAND_DISPLAY=\n"
      "XAUTHORITY=$'/run/user/1000/with\\nnewline'\n"
      "XDG_SESSION_TYPE=x11\n"
      "XDG_RUNTIME_DIR=/run/user/1000\n"
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus\n"
      "garbage line\n"
      "=novalue\n";
  struct Case {
    std::string name;
    Env process;
    Result<std::string> shown;
    List want;
  };
  // In the first case XDG_RUNTIME_DIR is left out because the process has it and WAYLAND_DISPLAY
  // because its listed value is empty, HOME and XAUTHORITY are not returned, and the padded
  // DISPLAY line comes back trimmed as :0.
  const std::vector<Case> cases = {
      {"no display: the session's values the process lacks",
       {{"XDG_RUNTIME_DIR", "/mine"}},
       show,
       {"DISPLAY=:0", "XDG_SESSION_TYPE=x11",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"}},
      {"the process has DISPLAY", {{"DISPLAY", ":1"}}, show, {}},
      {"the process has WAYLAND_DISPLAY", {{"WAYLAND_DISPLAY", "wayland-0"}}, show, {}},
      {"the session has no display either", {}, std::string("XDG_SESSION_TYPE=tty\nHOME=/h\n"), {}},
      {"only a Wayland display",
       {},
       std::string("WAYLAND_DISPLAY=wayland-1\r\nXDG_CURRENT_DESKTOP=GNOME\r\n"),
       {"WAYLAND_DISPLAY=wayland-1", "XDG_CURRENT_DESKTOP=GNOME"}},
      {"systemctl failed", {}, std::unexpected(Error("no user manager")), {}},
      {"an empty DISPLAY in the process counts as none",
       {{"DISPLAY", ""}},
       show,
       {"DISPLAY=:0", "XDG_SESSION_TYPE=x11", "XDG_RUNTIME_DIR=/run/user/1000",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"}},
  };
  for (const auto& c : cases) {
    int asked = 0;
    const auto getenv = [&](std::string_view name) {
      auto it = c.process.find(name);
      return it == c.process.end() ? std::string() : it->second;
    };
    const auto shown = [&]() -> Result<std::string> {
      ++asked;
      return c.shown;
    };
    EXPECT_EQ(sessionEnv(getenv, shown), c.want) << c.name;
    if (c.process.contains("DISPLAY") && !c.process.at("DISPLAY").empty()) {
      EXPECT_EQ(asked, 0) << c.name << ": systemd is not asked when a display is known";
    }
  }
}

// A name counts only as an exact match with a non-empty value, so XDISPLAY, DISPLAYX and an empty
// DISPLAY do not.
TEST(SessionEnv, HasDisplay) {
  EXPECT_TRUE(hasDisplay({"HOME=/h", "DISPLAY=:0"}));
  EXPECT_TRUE(hasDisplay({"WAYLAND_DISPLAY=wayland-0"}));
  EXPECT_FALSE(hasDisplay({"HOME=/h", "XDISPLAY=:0", "DISPLAYX=:0"}));
  EXPECT_FALSE(hasDisplay({"DISPLAY="}));
  EXPECT_FALSE(hasDisplay({}));
}

}  // namespace
}  // namespace qb::desktop
