#pragma once
// The pieces of the desktop that the window will ask for. Only
// the interfaces are here; a system's layer provides them once the features that use them do.

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace qb::platform {

// The window shell: its own event loop on the main thread, with the app's loop beside it.
class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // Runs the shell until it is told to quit; `appLoop` runs on a task of its own meanwhile and
  // its exit code is the shell's.
  virtual int run(std::function<int()> appLoop) = 0;
  // Runs `fn` on the shell's thread.
  virtual void dispatch(std::function<void()> fn) = 0;
  virtual void quit() = 0;
};

// One entry of the tray icon's menu.
struct TrayItem {
  std::string label;
  bool enabled = true;
  std::function<void()> onClick;  // empty for a line of text
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual void setTooltip(const std::string& text) = 0;
  virtual void setMenu(std::vector<TrayItem> items) = 0;
};

}  // namespace qb::platform
