#pragma once
// The long-running object of `quorbel-app run`: it owns the link and the services, routes every
// message from the service to the part that handles it, tracks whether the link is online, and
// ends with an exit code.

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/deps.hpp"
#include "app/core/parts.hpp"
#include "base/context.hpp"
#include "base/inbox.hpp"
#include "base/tasks.hpp"
#include "desktop/control.hpp"
#include "link/client.hpp"

namespace qb {

namespace desktop {
class Service;
}
namespace terminal {
class Service;
}
class ChatSide;
class RunWatch;
struct WindowDevices;

// `loop`'s exit code when the app restarts into the updated copy.
inline constexpr int kExitUpdate = 75;

struct App {
  Deps d;
  // The app's life: cancelling it ends the link and every task.
  Context ctx;
  std::shared_ptr<link::Link> client;
  // Exit requests; the first one ends `loop` with that code. Offered without waiting.
  base::Inbox<int> exit{1};
  // Wake-ups for the update loop: a newer version or the word `reopen`. Offered without waiting.
  base::Inbox<std::string> nudge{1};
  // The update loop's timings: the regular check, the retry while busy, the idle poll before a
  // restart.
  std::chrono::milliseconds updateTick{std::chrono::hours(6)};
  std::chrono::milliseconds updateBusyRetry{std::chrono::minutes(5)};
  std::chrono::milliseconds idlePoll{std::chrono::seconds(2)};
  // One update check: true when a newer copy was put in place. The self-updater's by default.
  std::function<Result<bool>(const Context&)> updateCheck;
  // Closed (cancelled) once this computer was unpaired or uninstalled.
  Context gone = Context::background().withCancel();
  std::once_flag goneOnce;
  std::chrono::milliseconds unpairWait{std::chrono::seconds(10)};

  // Guards email, online, onLink, linkCtx, notify and the window hooks; never held while
  // calling out.
  std::mutex mu;
  std::string email;
  bool online = false;
  std::function<void()> onLink;    // after every change of `online`
  std::optional<Context> linkCtx;  // the current ready session; its cancel is linkCtx->cancel()
  std::function<void(std::string_view)> notify;  // set by the window
  std::function<void()> onDesktop;  // window refresh after every published control state
  bool hasWindow = false;           // a window shell is up
  // The window's event sink: event name and JSON text; set by the window.
  std::function<void(std::string_view name, std::string_view json)> emitWin;
  // The window's other hooks; unset without a window shell.
  std::function<bool()> windowWatching;  // open, focused and not minimised
  std::function<bool()> windowOpen;      // a window exists
  std::function<void()> closeWindow;
  std::function<void()> raiseWindow;
  std::function<void(std::string_view section)> showWindow;  // opens it on that section
  std::function<void(std::string_view text)> copyText;
  std::function<double(double zoom)> zoomWin;  // applies a zoom; the zoom applied
  std::function<Status(const std::string& id, const std::string& title, const std::string& body)>
      notifyRun;
  std::function<Result<bool>()> notifyAuth;

  // Run notifications: the service's switch, the notifications on screen, the chat a click
  // asked the page to open, and the watcher of quick-automation runs.
  struct NotifySwitch {
    bool seen = false;
    std::int64_t rev = 0;
    bool off = false;
  };
  struct ShownRun {
    std::string kind, engine;
  };
  NotifySwitch notifySw;                                     // under mu
  std::optional<std::map<std::string, ShownRun>> shownRuns;  // under mu; chat id -> shown
  std::string openChat;                                      // under mu
  std::chrono::system_clock::time_point openChatAt{};        // under mu
  std::shared_ptr<RunWatch> runs;

  // The account's browsers and computers as last told; null before the first list. Under mu.
  std::shared_ptr<const WindowDevices> devices;

  // Zoom: the zoom applied to the window (0 before one was), and the order of zoom changes.
  double zoomAt = 0;  // under mu
  std::mutex zoomMu;

  // The quick-automation and space panes.
  std::mutex quickMu;          // the quick pane's watch decisions
  bool unwatchLater = false;   // under quickMu
  bool spaceOn = false;        // under mu
  bool spacePreviews = false;  // under mu
  std::mutex spaceSend;        // keeps space_watch messages in order
  std::uint64_t spaceGen = 0;  // under mu
  std::string spaceShotErr;    // under mu
  // One screenshot for the space pane: PNG bytes, or an error code.
  std::function<std::pair<std::string, std::string>(const Context&)> snapScreen;

  // The computer-control service's consent and grant state (the tool calls go through
  // parts.computer). Built with the app, its hooks set once.
  std::shared_ptr<desktop::Service> computer;
  // The engine session, permissions and the tool-call pipeline over `computer`.
  std::shared_ptr<desktop::Control> control;
  std::once_flag desktopOnce;
  std::chrono::milliseconds permFast{std::chrono::seconds(1)};
  std::chrono::milliseconds permSlow{std::chrono::seconds(60)};
  bool permFailed = false;

  // The terminal service; built with the app unless the terminal part was given.
  std::shared_ptr<qb::terminal::Service> terminal;

  // Engines and chats; built with the app unless the chat part was given.
  std::shared_ptr<ChatSide> chat;
  // Builds the chat side and fills parts.chat and parts.chatManager with it, unless the chat
  // part was given. Once, while building.
  void newChatSide(AppParts& with);

  // The window preferences file: one JSON object whose keys belong to different parts; every
  // rewrite keeps the keys it does not set.
  std::string windowFile() const;
  Status saveWindow(std::string_view key, boost::json::value value);
  std::mutex winFileMu;  // serialises saveWindow
  // The models picked in the window (engine -> model id); unreadable preferences give none.
  std::map<std::string, std::string> chatModels() const;
  // Stores a picked model (an empty model forgets the pick); "bad" for an unknown engine or a
  // model id that fails the rule. The service hears the new picture from a task.
  Status setChatModel(const std::string& engine, std::string model);

  // This build's version; tests set another.
  std::string version;
  AppParts parts;
  // Background loops `loop` starts beside the link (update, permission, consent, grant
  // watching); each returns once `ctx` is done.
  std::vector<std::function<void(App&)>> loopTasks;

  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  int loop();
  void onMessage(const link::ServerMsg& msg);
  void down();
  bool busy();
  void setOnline(bool v);
  void linkUp();
  void linkDown();
  void revoked();
  bool unpair();
  bool uninstall();
  void notifyText(std::string_view text);

  // Keeping current: checks on a nudge or every updateTick, never while busy, and restarts
  // into the updated copy once idle. Runs until the app's token ends or a restart was asked.
  void updateLoop();
  // Offers a text to the update loop without waiting; a pending nudge makes it drop.
  void nudgeVersion(std::string text);
  void restartWhenIdle();
  // Resets the pid file, starts the installed copy where the system needs that, and asks
  // `loop` to end with kExitUpdate.
  void restartUpdated();

  // Computer control: the person's answer as the app applies it.
  // Applies answers given on the command line (the marker file) until the app ends.
  void consentLoop();
  // Once per run, when the link first comes up.
  void desktopStart();
  void setDesktop(bool on);
  void toggleDesktop();
  // The window should show its setup screen: computer control exists here and is unanswered, or
  // (macOS) allowed while a permission it needs is denied.
  bool setup();
  // The setup screen's Allow.
  void allowFromSetup();
  // macOS: reads the permissions again; logs a failure only after a check that did not fail.
  void recheckPerms();
  // macOS: rechecks the permissions while consent stands, fast while the setup screen shows.
  void permLoop();
  // Builds the computer-control service and wires it to the app; fills parts.computer when
  // unset and adds the consent loop and the grant watcher to loopTasks. Once, while building.
  void newComputer(AppParts& with);
  // Runs the call on a task of its own and answers `desktop_result`; a call without id is dropped.
  void desktopCall(const link::in::DesktopCall& msg);

  // Terminal commands. Builds the terminal service over the computer-control switches and
  // fills parts.terminal with it, unless that part was given. Once, while building.
  void newTerminal(AppParts& with);
  // Runs the call on a task of its own and answers `terminal_result`; a call without id is dropped.
  void terminalCall(const link::in::TerminalCall& msg);
  // Once control and the terminal grant are both on: records that agents may run terminal
  // commands here (the marker `terminal-notice-seen`) and, unless `silent`, says so once.
  void terminalNotice(bool silent);

  // ---- window shell: preferences and zoom ----
  // The stored theme (`light`, `dark`, `system`), or empty.
  std::string theme();
  // Stores a theme; "모르는 밝기" for any other name.
  Status setTheme(std::string_view name);
  // The stored zoom level (1 when none or unreadable).
  double zoom();
  // Applies a zoom to the window when there is one; the zoom applied, kept as zoomAt.
  double applyZoom(double z);
  // One zoom step (-1, 0 actual size, +1), applied, stored and told to the page.
  Result<double> zoomBy(int step);

  // ---- window: hello, devices, chat head, run notifications ----
  std::string windowHello();
  void showComputer();
  void raise();
  std::string chatHead();
  Status setChatHead(std::string_view head);
  // Tells the person a run ended, unless they are looking at the window or the service said no.
  void runEndNotice(const std::string& chatId, std::string_view kind, std::string_view engine,
                    const std::string& title);
  // A clicked notification: true when it was a run's (the window opens on that chat).
  bool runNoteClicked(std::string_view id);
  std::string takeOpenChat();

  // ---- window: quick-automation and space panes ----
  bool quickWatch();
  bool quickSend(std::string_view json);
  void unwatchQuick();
  void quickIdle();
  bool spaceWatch(bool on);
  bool spaceSendRaw(std::string_view json);
  std::string spaceShot(std::string_view kind);
  void unwatchSpace();
  // The link became ready: asks for quick updates while the window is open or a quick run is
  // watched, and for space updates while the page wants them.
  void watchQuick();
  void watchSpace();
  // A `quick` or `quick_ready` message: peeked for the run watcher, then relayed to the page.
  void gotQuick(std::string_view raw);
  void peekRun(std::string_view raw);
  // A `space_*` message, relayed to the page while the window is open.
  void gotSpace(const link::in::Space& msg);
  // The service's notification switch (`quick_settings`).
  void gotQuickSettings(const link::in::QuickSettings& msg);
  bool spaceWatching();
  // Tells the service whether the space pane is watched now.
  Status syncSpaceWatch();
  // The window closed the space pane: true when it was on.
  bool closeSpace();
  bool spacePreviewsOn();
  // Logs a screenshot failure once until a screenshot succeeds.
  void shotLog(std::string_view code, std::string_view line);
  // Fills parts.panes unless given, and takes the panes' screenshots through computer control.
  // Once, while building.
  void newPanes(AppParts& with);

  bool isOnline();
  // The current ready session's token; nullopt while offline.
  std::optional<Context> session();

  // Short tasks of the app (app actions, the computer-control start). Declared last so it
  // joins its tasks before any field they use goes away.
  base::TaskGroup tasks;

 private:
  desktop::ControlConfig controlConfig() const;
  void versionCheck(std::string_view text);
  void closeGone();
  void spawn(std::function<void()> fn);
};

// Builds the app on the real link client, with the app token.
std::unique_ptr<App> newApp(const Context& ctx, Deps d, const std::string& token);
// Builds the app object with the token and runs it until it ends; its exit code.
int runAppObject(const Context& ctx, Deps& d, const std::string& token);

// Builds the app on the link `makeLink` returns for it (called once the app has its place and
// before its parts, which send through it);
// `parts` left unset get log-and-drop stand-ins.
using LinkMaker = std::function<std::shared_ptr<link::Link>(App&)>;
std::unique_ptr<App> newAppWith(const Context& ctx, Deps d, const LinkMaker& makeLink,
                                AppParts parts = {});

}  // namespace qb
