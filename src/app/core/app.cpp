#include "app/core/app.hpp"

#include <utility>

#include "app/core/cleanup.hpp"
#include "consts/settings.hpp"
#include "link/token.hpp"

namespace qb {

std::unique_ptr<app> newAppWith(const Context& ctx, deps d, const linkMaker& makeLink, appParts parts) {
  auto a = std::make_unique<app>();
  a->ctx = ctx.with_cancel();
  if (d.permSlow > std::chrono::milliseconds::zero()) a->permSlow = d.permSlow;
  a->version = std::string(consts::kVersion);
  a->d = std::move(d);
  a->client = makeLink(*a);
  a->newComputer(parts);
  a->newTerminal(parts);
  a->newChatSide(parts);
  fillPending(parts, [log = a->d](std::string_view text) { log.log(text); });
  a->parts = std::move(parts);
  return a;
}

app::~app() {
  ctx.cancel();
  tasks.request_stop();
  tasks.join();
}

int app::loop() {
  int code = 0;
  {
    // One place for the link's result; its arrival also ends the wait on `exit`.
    base::Inbox<Error> linkResult(1);
    const Context linkEnded = Context::background().with_cancel();
    // The link outlives the app's token by the chat side's shutdown, so that the ends of the
    // runs it stops and their last uploads still reach the service.
    const Context linkLife = Context::background().with_cancel();
    const Context stopAsked = linkEnded.with_cancel();
    auto onStop = ctx.on_done([stopAsked] { stopAsked.cancel(); });
    base::TaskGroup running;  // joined when this block ends, after the shutdown below
    Status started = running.spawn([this, &linkResult, linkEnded, linkLife] {
      (void)linkResult.try_push(client->Run(linkLife));
      linkEnded.cancel();
    });
    if (!started) {
      d.log(started.error().text());
      (void)linkResult.try_push(started.error());
      linkEnded.cancel();
    }
    for (const auto& task : loopTasks) {
      if (auto r = running.spawn([this, task] { task(*this); }); !r) d.log(r.error().text());
    }

    if (auto asked = exit.pop(stopAsked)) {
      code = *asked;
    } else if (auto result = linkResult.try_pop()) {
      if (result->is(link::kRevoked)) {
        revoked();
      } else if (result->is(link::kReplaced)) {
        d.log("다른 앱이 대신 연결돼 끝냄");
      }
    }

    parts.chat->shutdown();
    ctx.cancel();
    linkLife.cancel();
    parts.computer->close();
    parts.terminal->close(code == kExitUpdate ? "update" : "quit");
  }
  return code;
}

bool app::busy() { return parts.computer->busy() || parts.chat->busy() || parts.terminal->busy(); }

void app::setOnline(bool v) {
  std::function<void()> changed;
  {
    std::lock_guard lock(mu);
    online = v;
    changed = onLink;
  }
  if (changed) changed();
}

bool app::isOnline() {
  std::lock_guard lock(mu);
  return online;
}

std::optional<Context> app::session() {
  std::lock_guard lock(mu);
  return linkCtx;
}

void app::linkUp() {
  {
    std::lock_guard lock(mu);
    if (linkCtx) linkCtx->cancel();
    linkCtx = ctx.with_cancel();
  }
  parts.computer->SendState();
  std::call_once(desktopOnce, [this] { spawn([this] { parts.computer->desktopStart(); }); });
}

void app::linkDown() {
  std::lock_guard lock(mu);
  if (linkCtx) linkCtx->cancel();
  linkCtx.reset();
}

void app::closeGone() {
  std::call_once(goneOnce, [this] { gone.cancel(); });
}

void app::revoked() {
  if (auto r = link::ClearToken(d.dir()); !r) d.log("토큰 삭제 실패: " + r.error().text());
  d.log("연결이 해제됨");
  closeGone();
  parts.chat->shutdown();
  cleanupEngines(ctx, d);
}

bool app::unpair() {
  if (auto r = client->send(link::out::Unpair{}); !r) {
    d.log("연결 해제를 보내지 못함: " + r.error().text());
    return false;
  }
  // The service answers by revoking the token; the link then ends and `loop` runs `revoked`.
  if (gone.wait_for(unpairWait)) return true;
  d.log("연결 해제: 서버 답이 없음");
  return false;
}

bool app::uninstall() {
  d.log("이 컴퓨터에서 Quorbel 를 지운다");
  parts.chat->shutdown();
  parts.terminal->StopAllFor("");
  const int removed = removeFromComputer(ctx, d);
  if (isOnline() && !unpair()) d.log("지우기: 계정에서 떼지 못해 이 컴퓨터만 지웠다");
  closeGone();
  ctx.cancel();
  return removed == 0;
}

void app::notifyText(std::string_view text) {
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

void app::spawn(std::function<void()> fn) {
  if (auto r = tasks.spawn(std::move(fn)); !r) d.log(r.error().text());
}

}  // namespace qb
