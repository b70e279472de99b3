// The main window's options and the theme kept in the window preferences.

#include "app/window/window_options.hpp"

#include <array>
#include <string>

#include "app/core/app.hpp"
#include "app/window/prefs_read.hpp"

namespace qb {
namespace {

// The only themes accepted; any other stored value reads back as empty and is refused when saved.
constexpr std::array<std::string_view, 3> kThemes = {"light", "dark", "system"};

bool knownTheme(std::string_view name) {
  for (std::string_view t : kThemes) {
    if (t == name) return true;
  }
  return false;
}

}  // namespace

shell::WindowOptions mainWindowOptions(std::string_view theme, bool systemDark) {
  // "dark", or "system" on a dark desktop, gives the dark background; "light", empty or "system"
  // on a light desktop gives the light one.
  const bool dark = theme == "dark" || (theme == "system" && systemDark);
  return shell::WindowOptions{
      .name = "main",
      .title = "Quorbel",
      .width = kWindowWidth,
      .height = kWindowHeight,
      .minWidth = kWindowMinWidth,
      .minHeight = kWindowMinHeight,
      .url = "/",
      .background = dark ? kDarkBackground : kLightBackground,
  };
}

std::string App::theme() {
  const boost::json::object prefs = readWindowPrefs(windowFile());
  const auto* stored = prefs.if_contains("theme");
  // A missing or non-string value, and an unknown name, all read as the empty theme.
  if (!stored || !stored->is_string()) return "";
  std::string name(stored->as_string());
  return knownTheme(name) ? name : "";
}

Status App::setTheme(std::string_view name) {
  // Unknown names are refused before anything is written.
  if (!knownTheme(name)) return fail("모르는 밝기");
  return saveWindow("theme", boost::json::string(name));
}

}  // namespace qb
