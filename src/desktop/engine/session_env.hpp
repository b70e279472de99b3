#pragma once
// Linux: the graphical session's variables for an app started outside that session (a user
// service at login), where DISPLAY and WAYLAND_DISPLAY are missing but the user's systemd knows
// them. Without them the engine cannot see the desktop.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qb::desktop {

// When `getenv` has neither DISPLAY nor WAYLAND_DISPLAY and `show` (the output of
// `systemctl --user show-environment`) names one of them: NAME=value for each of the display
// and session variables that `show` gives a value and `getenv` leaves empty. Otherwise none.
std::vector<std::string> sessionEnv(const std::function<std::string(std::string_view)>& getenv,
                                    const std::function<Result<std::string>()>& show);

// sessionEnv over this process's environment and the user's systemd (3 s at most).
std::vector<std::string> systemdSessionEnv();

// Whether `env` (NAME=value entries) gives DISPLAY or WAYLAND_DISPLAY a value.
bool hasDisplay(const std::vector<std::string>& env);

}  // namespace qb::desktop
