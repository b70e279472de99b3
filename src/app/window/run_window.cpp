/*
 * Runs the app's main loop on a task beside the window shell's own blocking loop, and falls back
 * to running the loop alone on this thread when the shell cannot open or ends before it started.
 * runWindowWith opens the shell with the handlers from eventsFor, attaches it to a WinUI, installs
 * the window hooks into App, builds the tray and then blocks in the toolkit's run. The shell's
 * first `started` spawns the main loop, whose exit code comes back through a one-slot inbox while
 * the loop asks the UI to stop. After the toolkit returns, the runner cancels the app context and
 * waits up to `loopWait` for that code.
 */
#include "app/window/run_window.hpp"

#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "app/chat/side.hpp"
#include "app/core/app.hpp"
#include "app/window/bridge_entry.hpp"
#include "base/inbox.hpp"
#include "base/strings.hpp"
#include "shell/assets.hpp"

namespace qb {
namespace {

void spawnOn(App& a, std::function<void()> fn) {
  // A failed spawn is only logged, so the caller gets no sign that `fn` never ran.
  if (auto r = a.tasks.spawn(std::move(fn)); !r) a.d.log(r.error().text());
}

void installHooks(App& a, const std::shared_ptr<WinUI>& ui) {
  // Installed under the app's lock, the same lock removeHooks takes; each hook holds `ui`, which
  // keeps the WinUI alive while the hooks stay installed.
  std::lock_guard lock(a.mu);
  a.onLink = [ui] {
    ui->refresh();
    ui->emitState();
  };
  a.onDesktop = [ui] {
    ui->refreshDesktop();
    ui->refresh();
    ui->emitState();
  };
  a.notify = [ui](std::string_view text) { ui->sendNote(text); };
  a.notifyRun = [ui](const std::string& id, const std::string& title, const std::string& body) {
    return ui->notifyRun(id, title, body);
  };
  a.notifyAuth = [ui] { return ui->notifyAuth(); };
  a.windowWatching = [ui] { return ui->watching(); };
  a.hasWindow = true;
  a.windowOpen = [ui] { return ui->isOpen(); };
  a.closeWindow = [ui] { ui->closeWin(); };
  a.raiseWindow = [ui] { ui->raiseWin(); };
  a.showWindow = [ui](std::string_view section) { ui->showSection(section); };
  a.copyText = [ui](std::string_view text) { ui->copyText(text); };
  a.emitWin = [ui](std::string_view name, std::string_view json) { ui->emit(name, json); };
  a.zoomWin = [ui](double z) { return ui->zoomWin(z); };
}

void removeHooks(App& a) {
  std::lock_guard lock(a.mu);
  a.onLink = nullptr;
  a.onDesktop = nullptr;
  a.notify = nullptr;
  a.notifyRun = nullptr;
  a.notifyAuth = nullptr;
  a.windowWatching = nullptr;
  // Cleared under the same lock, so the app cannot pick up a hook while the window goes.
  a.hasWindow = false;
  a.windowOpen = nullptr;
  a.closeWindow = nullptr;
  a.raiseWindow = nullptr;
  a.showWindow = nullptr;
  a.copyText = nullptr;
  a.emitWin = nullptr;
  a.zoomWin = nullptr;
}

shell::Events eventsFor(App& a, const std::shared_ptr<WinUI>& ui,
                        const std::shared_ptr<base::Inbox<int>>& result,
                        const std::function<void(int)>& exitNow) {
  shell::Events ev;
  ev.started = [&a, ui, result, exitNow] {
    // `started` may come more than once; only the first gets past markStarted, so the main loop is
    // spawned once.
    if (!ui->markStarted()) return;
    if (shell::Toolkit* toolkit = ui->toolkit()) ui->notes().startup(*toolkit);
    ui->applyTray();
    ui->refresh();
    spawnOn(a, [&a, ui, result, exitNow] {
      const int code = a.loop();
      if (code == kExitUpdate) {
        // The updated copy is already on its way; this process must not linger in the shell's
        // shutdown while it starts.
        if (exitNow) {
          exitNow(code);
        } else {
          ::_exit(code);
        }
        return;
      }
      (void)result->tryPush(code);
      ui->stop();
    });
    spawnOn(a, [ui] { ui->watchRequests(); });
  };
  ev.reopen = [&a, ui] {
    ui->open();
    (void)a.nudge.tryPush("reopen");
  };
  ev.trayAction = [ui](std::string_view action) { ui->trayAction(action); };
  ev.noteClicked = [&a, ui](std::string_view id) {
    spawnOn(a, [&a, ui, id = std::string(id)] {
      // The id is copied into a string because the view may not outlive the task. A click that
      // runNoteClicked does not claim opens the window.
      if (!a.runNoteClicked(id)) ui->open();
    });
  };
  ev.windowClosed = [ui] { ui->windowClosed(); };
  ev.call = bridgeFor(a);
  ev.asset = shell::windowFS(a.d.windowUI);
  ev.log = [&a](std::string_view line) {
    // Blank shell lines are dropped; the others are logged with a prefix.
    const std::string_view text = base::trimAsciiSpace(line);
    if (!text.empty()) a.d.log("창: " + std::string(text));
  };
  return ev;
}

int headless(App& a, const std::shared_ptr<WinUI>& ui, const Error& why) {
  a.d.log("창 시작 실패, 창 없이 돈다: " + why.text());
  // ended() drops the shell and releases any waiter, and the hooks come out, so the app never
  // calls into a window that is gone; the loop's own code is returned.
  ui->ended();
  removeHooks(a);
  return a.loop();
}

}  // namespace

WindowRun productRun(App& a) {
  WindowRun how;
  how.exitNow = [](int code) { ::_exit(code); };
  how.quitCleanup = [&a] {
    if (a.chat) a.chat->quitCleanup();
  };
  return how;
}

int runWindow(App& a) { return runWindowWith(a, productRun(a)); }

int runWindowWith(App& a, WindowRun how) {
  auto ui = std::make_shared<WinUI>(a, how.ctl);
  auto result = std::make_shared<base::Inbox<int>>(1);
  if (!a.d.openShell) return headless(a, ui, Error("이 빌드에는 창이 없다"));
  auto opened = a.d.openShell(eventsFor(a, ui, result, how.exitNow));
  if (!opened) return headless(a, ui, opened.error());
  if (!*opened) return headless(a, ui, Error("창 도구가 없다"));
  ui->attach(std::move(*opened));
  installHooks(a, ui);
  ui->buildTray();

  // Blocks this thread until the shell's loop ends.
  const Status ran = ui->toolkit()->run();
  if (!ui->started()) {
    // A run that returned without error but never started still counts as a failure to start.
    return headless(a, ui, ran ? Error("창이 시작하기 전에 끝났다") : ran.error());
  }
  if (!ran) a.d.log("창 끝남: " + ran.error().text());
  ui->ended();
  if (how.quitCleanup) how.quitCleanup();
  // Cancelling the context ends both the main loop and watchRequests.
  a.ctx.cancel();
  const auto code = result->popUntil(Context::background(), Clock::now() + how.loopWait);
  // 0 when the loop gave no code within `loopWait`.
  return code.value_or(0);
}

}  // namespace qb
