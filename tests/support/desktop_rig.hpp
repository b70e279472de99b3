#pragma once
// Pieces for tests of the window shell. The desktop itself (Xvfb, session bus, window manager,
// dunst) comes from tests/support/desktop-world, which runs the whole test binary; this adds
// what the tests drive from inside it: a tray watcher standing in for the panel, dunst's
// control, one pixel of the screen, and a way to run the toolkit's loop while a test talks to
// it from another thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "shell/toolkit.hpp"

namespace qb::test {

// One row of the tray menu as the panel sees it over dbusmenu.
struct TrayRow {
  int id = 0;
  std::string type;  // `standard` or `separator`
  bool enabled = true;
  bool visible = true;
  std::string toggleType;   // `checkmark` for check items
  std::string toggleState;  // `1` when checked
  std::string label;
};

// The tests' own StatusNotifierWatcher (tests/fakes/tray-watcher).
class TrayWatcher {
 public:
  static Result<TrayWatcher> start();
  // Waits for the next item to register; its "<bus name> <path>".
  Result<std::string> waitRegistered(std::chrono::milliseconds limit);
  Result<std::vector<std::pair<std::string, std::string>>> props();
  Result<std::vector<TrayRow>> menu();
  // A click on a menu item, and a click on the icon (SecondaryActivate).
  Status click(int id);
  Status clickIcon();

 private:
  explicit TrayWatcher(base::Process p) : process_(std::move(p)) {}
  Result<std::string> line(std::chrono::milliseconds limit);
  Result<std::vector<std::string>> until(const std::string& command);

  base::Process process_;
};

// Runs an outside program of the desktop and returns its standard output.
Result<std::string> output(const std::string& program, const std::vector<std::string>& args);

// The colour of one pixel of the screen, "r g b".
Result<std::string> screenPixel(int x, int y);

// Records what the toolkit tells the test, and lets the test wait for it.
class Heard {
 public:
  void add(const std::string& what);
  // Waits until something starting with `prefix` was heard; returns it.
  std::optional<std::string> wait(const std::string& prefix,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<std::string> all();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> heard_;
};

// Runs `body` on a thread of its own while the toolkit's loop runs on this one; the loop ends
// when the body returns.
void driveToolkit(shell::Toolkit& toolkit, const std::function<void()>& body);

// Runs `fn` on the toolkit's main thread and waits for its result.
template <class Fn>
auto onMain(shell::Toolkit& toolkit, Fn fn) -> decltype(fn()) {
  using R = decltype(fn());
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  toolkit.post([done, fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      done->set_value();
    } else {
      done->set_value(fn());
    }
  });
  return result.get();
}

}  // namespace qb::test
