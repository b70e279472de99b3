#pragma once
// The desktop's window toolkit as the app sees it: a main loop, a tray icon with a menu, one
// web-view window, notifications and the clipboard. The GTK implementation lives in a module of
// its own that only `run` loads, so no command pays for the GUI libraries; tests use a fake.
//
// Threads: `run` owns the calling thread as the toolkit's main thread. `post` and `quit` may be
// called from any thread; everything else only on the main thread (inside `run` or a posted
// function). `Events` are delivered on the main thread, except `call`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qb::shell {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

struct WindowOptions {
  std::string name;   // `main`
  std::string title;  // `Quorbel`
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  std::string url;  // a path of the page's files: `/` is `/index.html`
  Rgba background;
  bool operator==(const WindowOptions&) const = default;
};

struct Size {
  int width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

struct MenuItem {
  enum class Kind { kLabel, kAction, kCheck, kSeparator };
  Kind kind = Kind::kAction;
  std::string action;  // the tray action it runs (kAction, kCheck)
  std::string text;
  bool enabled = true;
  bool checked = false;  // kCheck only
  bool operator==(const MenuItem&) const = default;
};

// The whole tray: set again whenever any of it changes.
struct Tray {
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool dot = false;  // the icon with the setup dot
  bool operator==(const Tray&) const = default;
};

struct Note {
  std::string id;
  std::string title;
  std::string body;
};

// One file of the page.
struct Asset {
  std::string bytes;
  std::string mime;
};

// The open window and its web view. Main thread only.
class Window {
 public:
  virtual ~Window() = default;
  // Shows, raises and focuses it.
  virtual void show() = 0;
  // Closes it as the person would; `Events::windowClosed` follows.
  virtual void close() = 0;
  virtual bool focused() const = 0;
  virtual bool minimized() const = 0;
  // Maximised or full screen: sizes the window manager chose, kept as they are.
  virtual bool maximized() const = 0;
  virtual Size size() const = 0;
  virtual void resize(Size s) = 0;
  virtual void setMinSize(Size s) = 0;
  // The work area of the screen the window is on; nullopt when unknown.
  virtual std::optional<Size> workArea() const = 0;
  virtual void setZoom(double factor) = 0;
  // Hands the page one event: its listeners of `name` get `arg` as a string.
  virtual void emit(std::string_view name, std::string_view arg) = 0;
};

// What the toolkit tells the app.
struct Events {
  // The main loop runs; once.
  std::function<void()> started;
  // The program was launched or activated again (systems that say so).
  std::function<void()> reopen;
  // A tray menu item's action, or `activate` for a click on the icon.
  std::function<void(std::string_view action)> trayAction;
  // A notification was clicked; its id.
  std::function<void(std::string_view id)> noteClicked;
  // The open window went away (closed by the person, the window manager or `close`).
  std::function<void()> windowClosed;
  // The page called the bridge: method name and a JSON array of arguments; returns the answer
  // as JSON text. Called on a worker thread, several at a time.
  std::function<std::string(std::string_view method, std::string_view args)> call;
  // The page's files by path (`/index.html`, `/assets/x.js`); nullopt when there is none.
  std::function<std::optional<Asset>(std::string_view path)> asset;
  // One warning of the toolkit or the page's console errors, for the app log.
  std::function<void(std::string_view line)> log;
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;
  // Runs the main loop on the calling thread until `quit`; `Events::started` fires first.
  virtual Status run() = 0;
  // Ends `run` soon; any thread.
  virtual void quit() = 0;
  // Runs `fn` on the main thread soon; any thread. Dropped once the loop has ended.
  virtual void post(std::function<void()> fn) = 0;

  virtual void setTray(const Tray& tray) = 0;
  // Creates the window; the caller owns it and destroys it after `windowClosed`.
  virtual std::unique_ptr<Window> openWindow(const WindowOptions& options) = 0;
  virtual Status notify(const Note& note) = 0;
  // Whether notifications can be shown here (a notification service answers).
  virtual bool notesOn() = 0;
  virtual void copyText(std::string_view text) = 0;
  // The desktop prefers a dark theme.
  virtual bool systemDark() = 0;
};

// Builds a toolkit on this desktop: fails (with the reason) without a display, a session bus or
// the GUI libraries.
using Opener = std::function<Result<std::unique_ptr<Toolkit>>(Events events)>;

}  // namespace qb::shell
