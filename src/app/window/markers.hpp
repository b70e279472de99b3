#pragma once
// Marker files in the app folder through which other processes reach the running app's window,
// and the one-time hint shown when the window is first closed.

#include <string>

#include "base/error.hpp"
#include "platform/os.hpp"

namespace qb {

// Writes the empty `open-window` request the running app turns into showing its window.
Status requestWindow(const std::string& appDir);
// Removes a pending `open-window` request; true when there was one to remove.
bool takeWindowRequest(const std::string& appDir);
// True when a paired instance runs in `appDir`; then the window request is already written.
bool askOpenWindow(const std::string& appDir);
// Windows only: true exactly once per app folder, the first time the window is closed (where
// closing leaves the app running in the tray, which people do not expect there).
bool takeCloseHint(platform::Os os, const std::string& appDir);

}  // namespace qb
