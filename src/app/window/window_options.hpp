#pragma once
// How the main window is created: its name, title, sizes and the background it shows before the
// page has painted, which follows the theme so a dark page does not flash white.

#include <string_view>

#include "shell/toolkit.hpp"

namespace qb {

inline constexpr int kWindowWidth = 960;
inline constexpr int kWindowHeight = 680;
inline constexpr int kWindowMinWidth = 720;
inline constexpr int kWindowMinHeight = 520;
inline constexpr shell::Rgba kDarkBackground{8, 9, 10, 255};
inline constexpr shell::Rgba kLightBackground{246, 247, 247, 255};

// `theme` as stored (`light`, `dark`, `system` or empty); `systemDark` whether the desktop is in
// dark mode now.
shell::WindowOptions mainWindowOptions(std::string_view theme, bool systemDark);

}  // namespace qb
