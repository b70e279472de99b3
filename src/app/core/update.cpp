// Keeping the app current: the update loop, and the restart into the updated copy once no work
// is in progress.

#include <algorithm>
#include <optional>

#include "app/cli/commands.hpp"
#include "app/core/app.hpp"
#include "app/window/markers.hpp"
#include "appfiles/pid.hpp"
#include "selfupdate/self.hpp"

namespace qb {

void App::nudgeVersion(std::string text) { (void)nudge.tryPush(std::move(text)); }

void App::updateLoop() {
  auto nextTick = Clock::now() + updateTick;
  std::optional<Clock::time_point> retryAt;
  std::string remembered;
  for (;;) {
    const auto until = retryAt ? std::min(nextTick, *retryAt) : nextTick;
    auto woken = nudge.popUntil(ctx, until);
    if (ctx.done()) return;
    const auto now = Clock::now();
    if (woken) {
      remembered = std::move(*woken);
    } else if (now >= nextTick) {
      remembered.clear();
      nextTick = now + updateTick;
    } else if (!retryAt || now < *retryAt) {
      continue;
    }

    // A check never interrupts work; it comes back once the work is done.
    if (busy()) {
      retryAt = Clock::now() + updateBusyRetry;
      continue;
    }
    retryAt.reset();

    auto adopted = d.self->adoptLocal();
    if (!adopted) {
      d.log("끌어다 둔 새 판 확인 실패: " + adopted.error().text());
    } else if (*adopted) {
      d.log("끌어다 둔 새 판 " + (*adopted)->version + " 으로 바꿈 (" + (*adopted)->src +
            "). 다시 시작");
      if (remembered == "reopen") (void)requestWindow(d.dir());
      restartWhenIdle();
      return;
    }

    auto updated = updateCheck(ctx);
    if (!updated) {
      d.log("자기 업데이트 실패: " + updated.error().text());
      continue;
    }
    if (*updated) {
      d.log("새 판으로 바꿈. 다시 시작");
      restartWhenIdle();
      return;
    }
  }
}

void App::restartWhenIdle() {
  bool told = false;
  while (busy()) {
    if (!told) {
      d.log("하는 일이 끝나면 새 판으로 다시 시작");
      told = true;
    }
    if (ctx.waitUntil(Clock::now() + idlePoll)) return;
  }
  restartUpdated();
}

void App::restartUpdated() {
  // A command arriving now must not try to stop a process that is on its way out.
  if (auto reset = appfiles::writePid(d.dir(), 0); !reset)
    d.log("pid 기록 실패: " + reset.error().text());
  if (auto started = d.platform->restart(d.self->installedExe()); !started)
    d.log("다시 시작 실패: " + started.error().text());
  (void)exit.tryPush(kExitUpdate);
}

}  // namespace qb
