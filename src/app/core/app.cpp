/*
 * Builds and runs the App. newAppWith wires the link, the parts and the background loops; loop
 * then runs the link alongside those loops until an exit code arrives, the link ends or the app's
 * context ends. The rest keeps the shared link state under `mu`. Hooks read under the lock are
 * copied out and called only after the lock is released, so a hook that calls back into the app
 * does not deadlock. Unpairing and uninstalling meet in `gone`, which is cancelled only once.
 */
#include "app/core/app.hpp"

#include <utility>

#include "app/core/cleanup.hpp"
#include "consts/settings.hpp"
#include "link/token.hpp"
#include "selfupdate/self.hpp"

namespace qb {

// The order matters: `d` is moved into the app before makeLink runs, because makeLink receives the
// app, and the link exists before the parts that send through it. Zero or negative durations in d
// keep the App defaults.
std::unique_ptr<App> newAppWith(const Context& ctx, Deps d, const LinkMaker& makeLink,
                                AppParts parts) {
  auto a = std::make_unique<App>();
  a->ctx = ctx.withCancel();
  if (d.permSlow > std::chrono::milliseconds::zero()) a->permSlow = d.permSlow;
  a->version = std::string(consts::kVersion);
  a->d = std::move(d);
  if (a->d.updateBusyRetry > std::chrono::milliseconds::zero())
    a->updateBusyRetry = a->d.updateBusyRetry;
  // The check captures only the self-updater pointer, not the app.
  a->updateCheck = [self = a->d.self](const Context& c) { return self->update(c); };
  a->loopTasks.push_back([](App& app) { app.updateLoop(); });
  a->client = makeLink(*a);
  a->newComputer(parts);
  a->newTerminal(parts);
  a->newPanes(parts);
  a->newChatSide(parts);
  fillPending(parts, [log = a->d](std::string_view text) { log.log(text); });
  a->parts = std::move(parts);
  return a;
}

// Cancels first so tasks waiting on ctx wake, then asks the tasks to stop and joins them.
App::~App() {
  ctx.cancel();
  tasks.requestStop();
  tasks.join();
}

int App::loop() {
  int code = 0;
  {
    // One place for the link's result; its arrival also ends the wait on `exit`.
    base::Inbox<Error> linkResult(1);
    // linkEnded is cancelled when the link's run returns. stopAsked derives from it and is also
    // cancelled when the app's ctx ends, so the exit wait below ends on an exit code, on the
    // link's end or on the app's end.
    const Context linkEnded = Context::background().withCancel();
    // The link outlives the app's token by the chat side's shutdown, so that the ends of the
    // runs it stops and their last uploads still reach the service.
    const Context linkLife = Context::background().withCancel();
    const Context stopAsked = linkEnded.withCancel();
    auto onStop = ctx.onDone([stopAsked] { stopAsked.cancel(); });
    base::TaskGroup running;  // joined when this block ends, after the shutdown below
    Status started = running.spawn([this, &linkResult, linkEnded, linkLife] {
      (void)linkResult.tryPush(client->run(linkLife));
      linkEnded.cancel();
    });
    if (!started) {
      d.log(started.error().text());
      (void)linkResult.tryPush(started.error());
      linkEnded.cancel();
    }
    for (const auto& task : loopTasks) {
      if (auto r = running.spawn([this, task] { task(*this); }); !r) d.log(r.error().text());
    }

    // An exit code wins. Otherwise the link's result decides: a revoked token clears the pairing
    // data, and a replacement is only logged. In both of these cases, and when ctx ended with no
    // result, code stays 0.
    if (auto asked = exit.pop(stopAsked)) {
      code = *asked;
    } else if (auto result = linkResult.tryPop()) {
      if (result->is(link::kRevoked)) {
        revoked();
      } else if (result->is(link::kReplaced)) {
        d.log("다른 앱이 대신 연결돼 끝냄");
      }
    }

    // Shutdown order: the chat side goes first while the link still lives, then the app ctx and
    // the link, then computer and terminal. The terminal is told whether this is an update restart
    // (code 75).
    parts.chat->shutdown();
    ctx.cancel();
    linkLife.cancel();
    parts.computer->close();
    parts.terminal->close(code == kExitUpdate ? "update" : "quit");
  }
  return code;
}

bool App::busy() { return parts.computer->busy() || parts.chat->busy() || parts.terminal->busy(); }

// The hook is copied under the lock and called outside it, so the hook may call isOnline.
void App::setOnline(bool v) {
  std::function<void()> changed;
  {
    std::lock_guard lock(mu);
    online = v;
    changed = onLink;
  }
  if (changed) changed();
}

bool App::isOnline() {
  std::lock_guard lock(mu);
  return online;
}

std::optional<Context> App::session() {
  std::lock_guard lock(mu);
  return linkCtx;
}

// Each ready link gets a fresh session derived from ctx, and the previous session is cancelled so
// work tied to it stops. The computer-control start runs once per App, on a task, at the first
// link up.
void App::linkUp() {
  {
    std::lock_guard lock(mu);
    if (linkCtx) linkCtx->cancel();
    linkCtx = ctx.withCancel();
  }
  parts.computer->sendState();
  std::call_once(desktopOnce, [this] { spawn([this] { parts.computer->desktopStart(); }); });
}

void App::linkDown() {
  std::lock_guard lock(mu);
  if (linkCtx) linkCtx->cancel();
  linkCtx.reset();
}

// Both revoked and uninstall call this; call_once cancels gone only the first time.
void App::closeGone() {
  std::call_once(goneOnce, [this] { gone.cancel(); });
}

void App::revoked() {
  if (auto r = link::clearToken(d.dir()); !r) d.log("토큰 삭제 실패: " + r.error().text());
  d.log("연결이 해제됨");
  closeGone();
  parts.chat->shutdown();
  cleanupEngines(ctx, d);
}

// Returns true only when gone closed within unpairWait, which is 10 s by default.
bool App::unpair() {
  if (auto r = client->send(link::out::Unpair{}); !r) {
    d.log("연결 해제를 보내지 못함: " + r.error().text());
    return false;
  }
  // The service answers by revoking the token; the link then ends and `loop` runs `revoked`.
  if (gone.waitFor(unpairWait)) return true;
  d.log("연결 해제: 서버 답이 없음");
  return false;
}

// The local removal runs before unpairing, so this computer is cleared even when the service
// cannot be reached. Returns true when removeFromComputer gave 0.
bool App::uninstall() {
  d.log("이 컴퓨터에서 Quorbel 를 지운다");
  parts.chat->shutdown();
  parts.terminal->stopAllFor("");
  const int removed = removeFromComputer(ctx, d);
  if (isOnline() && !unpair()) d.log("지우기: 계정에서 떼지 못해 이 컴퓨터만 지웠다");
  closeGone();
  ctx.cancel();
  return removed == 0;
}

// The window's sink is used when set; otherwise the notification goes through the platform.
void App::notifyText(std::string_view text) {
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard lock(mu);
    sink = notify;
  }
  if (sink) {
    sink(text);
  } else {
    d.platform->notify(text);
  }
}

void App::spawn(std::function<void()> fn) {
  if (auto r = tasks.spawn(std::move(fn)); !r) d.log(r.error().text());
}

}  // namespace qb
