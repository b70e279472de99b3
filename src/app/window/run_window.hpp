#pragma once
// `run` on a desktop: the app's main loop beside the window shell's own loop, the shell's hooks
// installed into the app, and the app running on without a window when the shell cannot start.

#include <chrono>
#include <functional>

#include "app/window/winui.hpp"

namespace qb {

struct App;

// What the window runner does at its edges; the product's by `productRun`.
struct WindowRun {
  // Ends the process at once with `code`, flushing nothing (the restart into an update).
  std::function<void(int code)> exitNow;
  // Once the shell had started, when it ends.
  std::function<void()> quitCleanup;
  WinObserver ctl;
  // How long the ended shell waits for the main loop's result.
  std::chrono::milliseconds loopWait{std::chrono::seconds(15)};
};

WindowRun productRun(App& a);
// The process exit code.
int runWindow(App& a);
int runWindowWith(App& a, WindowRun how);

}  // namespace qb
