#pragma once
// The window shell as the app drives it: the tray icon and its menu, the one main window, and
// notifications, all through the desktop's toolkit. Window and menu work happens on the
// toolkit's main thread; other threads hand it over, waiting (open) or not (refresh, close).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/core/deps.hpp"
#include "base/error.hpp"
#include "shell/toolkit.hpp"

namespace qb {

struct App;

// Hears what the shell shows the person; the product's observer hears nothing.
struct WinObserver {
  // A notification sent (error empty) or failed.
  std::function<void(const std::string& title, const std::string& body, const std::string& error)>
      note;
  std::function<void(const std::string& text)> tray;  // a new tray status text
  std::function<void(bool open)> window;              // the window opened or closed
};

// The notification service as the app uses it: notifications that fail to start leave the
// window working without them.
class SoftNotes {
 public:
  static constexpr std::string_view kName = "quorbel-notifications";

  explicit SoftNotes(Deps d) : d_(std::move(d)) {}
  // Main thread, once the toolkit runs.
  void startup(shell::Toolkit& ns);
  void shutdown();
  bool on() const;

 private:
  shell::Toolkit* ns_ = nullptr;
  Deps d_;
  mutable std::mutex mu_;
  bool on_ = false;
};

class WinUI : public std::enable_shared_from_this<WinUI> {
 public:
  static constexpr std::string_view kDesktopNoteId = "qb-desktop";

  WinUI(App& a, WinObserver ctl);
  WinUI(const WinUI&) = delete;
  WinUI& operator=(const WinUI&) = delete;

  // Hands over the toolkit; the calling thread is the one that will run it.
  void attach(std::unique_ptr<shell::Toolkit> toolkit);
  shell::Toolkit* toolkit() const { return w_.get(); }
  SoftNotes& notes() { return notes_; }
  // The toolkit's loop returned on the main thread: the window and the toolkit go away, and
  // nothing is handed to the main thread any more.
  void ended();

  // Opens the window, or shows and focuses the open one; waits for the main thread.
  void open();
  void closeWin();
  void raiseWin();
  // The tray's status line and setup dot from the link and computer-control state.
  void refresh();
  // The tray's computer-control checkbox from the current consent.
  void refreshDesktop();
  void setIcon(bool dot);
  void sendNote(std::string_view text);
  Status notifyRun(const std::string& id, const std::string& title, const std::string& body);
  Result<bool> notifyAuth();
  // The person is looking at the window: open, focused, not minimised, not quitting.
  bool watching();
  bool isOpen();
  // Sends a page event; dropped while no window is open.
  void emit(std::string_view name, std::string_view text);
  void emitState();
  // Opens the window on a section; an already open window is told to switch to it.
  void showSection(std::string_view name);
  // Opens the window when another process asks (the `open-window` marker), until the app ends.
  void watchRequests();
  void buildTray();
  // Sets the whole tray on the toolkit as it now stands. Main thread.
  void applyTray();
  // Applies a zoom to the open window; the zoom applied (`z` itself without a window).
  double zoomWin(double z);
  void copyText(std::string_view text);

  // Toolkit events (main thread).
  void trayAction(std::string_view action);
  void windowClosed();
  // The person chose Quit in the tray.
  void quit();
  // Ends the toolkit's loop without the person having quit (the app ended on its own).
  void stop();
  bool quitting();
  // The toolkit said it started: true the first time only.
  bool markStarted();
  bool started();

 private:
  enum class Wait { kNo, kYes };
  struct MainDone;

  // Runs `fn` on the main thread: at once when already there, else handed over. With kYes,
  // waits until it ran (true) or was dropped (false), at most `limit` when given.
  bool onMain(std::function<void()> fn, Wait wait,
              std::optional<std::chrono::milliseconds> limit = std::nullopt);
  bool post(std::function<void()> fn);
  void spawn(std::function<void()> fn);
  void openHere();
  // Shows one notification from the main thread; its outcome.
  Status notify(const shell::Note& note);
  std::string statusText(bool& dot);

  App& a_;
  std::unique_ptr<shell::Toolkit> w_;
  SoftNotes notes_;
  WinObserver ctl_;
  std::map<std::string, std::function<void()>, std::less<>> actions_;
  std::thread::id mainId_;

  std::mutex mu_;
  shell::Tray tray_;                      // as last set
  std::optional<std::size_t> statusAt_;   // the status line in tray_.menu
  std::optional<std::size_t> desktopAt_;  // the computer-control checkbox
  std::unique_ptr<shell::Window> win_;    // set under mu_; used on the main thread only
  bool asked_ = false;
  std::string shown_;
  bool dot_ = false;
  bool started_ = false;
  bool quitting_ = false;
  bool ended_ = false;
  std::vector<std::weak_ptr<MainDone>> waits_;
};

}  // namespace qb
