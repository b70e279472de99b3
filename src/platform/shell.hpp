#pragma once
// The pieces of the desktop that the window, autostart and self-replacement will ask for. Only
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

// Starting the app at logon.
class Autostart {
 public:
  virtual ~Autostart() = default;
  // Registers the installed executable and starts it now.
  virtual Status enable(const std::string& executable, const std::string& appDir) = 0;
  // Ends the current run of the registered app.
  virtual Status stop() = 0;
  virtual Status disable() = 0;
  virtual bool enabled() = 0;
};

// What replacing the running executable needs of the system.
class SelfReplace {
 public:
  virtual ~SelfReplace() = default;
  // Runs a program to its end; its failure carries the combined output.
  virtual Status run(const std::string& program, const std::vector<std::string>& args) = 0;
  // Runs a program and returns its standard output.
  virtual Result<std::string> output(const std::string& program,
                                     const std::vector<std::string>& args) = 0;
  // Checks that a bundle is signed by `team` (macOS).
  virtual Status verifyBundle(const std::string& bundle, const std::string& team) = 0;
};

}  // namespace qb::platform
