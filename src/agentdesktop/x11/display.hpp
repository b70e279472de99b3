#pragma once
// The X display through xcb, which reports a lost server as an error instead of ending the
// process. Owned by the World; used only on the worker thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentdesktop/answer.hpp"

namespace qb::agentdesktop::x11 {

struct Bounds {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A top-level window the window manager lists.
struct WindowInfo {
  std::uint32_t xid = 0;
  std::string id;  // xid written as "0x" and lowercase hex: the id tools take and give
  std::string title;
  int pid = 0;           // _NET_WM_PID, 0 when unset
  std::string wmClass;   // WM_CLASS class ("Mousepad")
  std::string wmName;    // WM_CLASS instance ("mousepad")
  Bounds bounds;         // on the screen, frame excluded
  bool focused = false;  // _NET_ACTIVE_WINDOW
  bool visible = false;  // mapped and not minimised
};

class Display {
 public:
  // DISPLAY_UNAVAILABLE when DISPLAY is unset (saying so for a Wayland-only session) or the
  // server cannot be reached.
  static std::expected<std::unique_ptr<Display>, Failure> open();
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  // False once the server went away; the World then opens it again.
  bool alive() const;

  std::expected<std::vector<WindowInfo>, Failure> windows();
  // The window the window manager calls active (the input focus when none runs); 0 for none.
  std::expected<std::uint32_t, Failure> activeWindow();

  // Asks the window manager to make the window active, and waits up to `wait` for it to be.
  // ACTION_FAILED with cause "exact_window_focus_unconfirmed" when it never became active.
  std::expected<void, Failure> activate(std::uint32_t xid, std::chrono::milliseconds wait);
  // Asks the window to close, as its close button would (the app may ask to save first).
  std::expected<void, Failure> close(std::uint32_t xid);
  // A PNG of the screen, or of `area` of it.
  std::expected<Image, Failure> capture(std::optional<Bounds> area);
  // Sends key combinations ("ctrl+s", "Return", "ctrl+shift+Tab", several separated by
  // spaces) to whatever has the keyboard focus. INVALID_ARGS for a key it does not know.
  std::expected<void, Failure> pressKeys(std::string_view combos);

  struct Impl;

 private:
  Display();
  std::expected<std::vector<std::uint32_t>, Failure> clients();
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::agentdesktop::x11
