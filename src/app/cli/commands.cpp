#include "app/cli/commands.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "app/cli/control_cmds.hpp"
#include "app/core/app.hpp"
#include "app/core/cleanup.hpp"
#include "app/core/typed_command.hpp"
#include "app/window/markers.hpp"
#include "appfiles/lock.hpp"
#include "appfiles/pid.hpp"
#include "base/files.hpp"
#include "consts/settings.hpp"
#include "desktop/consent.hpp"
#include "link/pairing.hpp"
#include "link/token.hpp"
#include "schedule/scheduler.hpp"
#include "selfupdate/self.hpp"
#include "texts/messages.hpp"
#include "versions/versions.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;

constexpr auto kStopWait = 15s;
constexpr auto kStopPoll = 100ms;

std::string yesNo(const Deps& d, bool v) {
  return v ? texts::t(d.lang, "yes") : texts::t(d.lang, "no");
}

bool paired(const Deps& d) {
  auto token = link::readToken(d.dir());
  return token && !token->empty();
}

// A damaged token is never sent: the service would take it as revoked, and this pairing's
// chats and engine folders would be deleted. The person pairs again instead; nothing is removed.
int refuseDamagedToken(Deps& d, const Error& err) {
  d.log("앱 토큰을 쓸 수 없어 연결하지 않음: " + err.text());
  d.println(texts::t(d.lang, "desktopNotPaired"));
  return 1;
}

}  // namespace

std::vector<std::string> cleanArgs(std::vector<std::string> args) {
  std::erase_if(args, [](const std::string& a) { return a.starts_with("-psn_"); });
  return args;
}

bool newerThan(std::string_view installedVersion) {
  return consts::kVersion != "dev" && !installedVersion.empty() &&
         versions::compareVersions(consts::kVersion, installedVersion) > 0;
}

bool newerThanInstalled(const Deps& d, const std::string& appDir) {
  selfupdate::Self installer = *d.self;
  installer.names.dir = appDir;
  return newerThan(installer.installedVersion());
}

namespace {

// Containers, WSL and systems without systemd have no user service manager: the installed copy
// is started here instead, and the person learns that it will not come back at login. Failing
// the whole pairing there would leave the app unusable on such a computer.
int startWithoutAutostart(Deps& d, const std::string& installed) {
  d.log("자동 실행 등록 건너뜀: 이 컴퓨터에는 사용자 서비스 관리자가 없음");
  if (auto started = d.platform->startDetached(installed, {"run"}); !started) {
    d.log("앱 시작 실패: " + started.error().text());
    d.message(texts::t(d.lang, "installFailed"));
    return 1;
  }
  d.message(texts::t(d.lang, "noLoginStart"));
  return 0;
}

}  // namespace

int installAndStart(Deps& d) {
  auto installed = d.self->install();
  std::string path;
  if (installed) {
    path = *installed;
  } else if (installed.error().is(selfupdate::kInstalledNewer)) {
    d.log("설치 건너뜀: " + installed.error().text());
    path = d.self->installedExe();
  } else {
    d.log("설치 실패: " + installed.error().text());
    d.message(texts::t(d.lang, "installFailed"));
    return 1;
  }
  if (!d.sched->canRegister()) return startWithoutAutostart(d, path);
  if (auto enabled = d.sched->appEnable(path, d.dir()); !enabled) {
    d.log("자동 실행 등록 실패: " + enabled.error().text());
    d.message(texts::t(d.lang, "installFailed"));
    return 1;
  }
  return 0;
}

int pairAndStart(const Context& ctx, Deps& d) {
  if (auto paired = pair(ctx, d); !paired) {
    const Error& err = paired.error();
    if (err.is(link::kPairExpired)) {
      d.message(texts::t(d.lang, "pairExpired"));
    } else if (ctx.done()) {
      return 1;
    } else {
      d.log("연결 실패: " + err.text());
      d.message(err.is(kLeftFiles) ? texts::t(d.lang, "pairLeft") : texts::t(d.lang, "pairFailed"));
    }
    return 1;
  }
  bool windowTakesOver = markPaired(d);
  if (int rc = installAndStart(d); rc != 0) return rc;
  if (d.canWindow) (void)requestWindow(d.dir());
  if (!windowTakesOver) d.message(texts::t(d.lang, "paired"));
  if (!d.canWindow && d.desktopAvail)
    d.println(texts::t(d.lang, "desktopAllowHint", appCmd(d, "allow")));
  return 0;
}

int setup(const Context& ctx, Deps& d) {
  if (!paired(d)) return pairAndStart(ctx, d);
  if (appfiles::appLockHeld(d.dir()) && newerThan(d.self->installedVersion())) {
    d.log("새 판 " + std::string(consts::kVersion) + " 을 열었다. 떠 있는 옛 판을 끄고 바꾼다");
    (void)stopRunning(ctx, d);
  }
  if (int rc = installAndStart(d); rc != 0) return rc;
  if (d.canWindow) {
    (void)requestWindow(d.dir());
  } else {
    d.message(texts::t(d.lang, "alreadyPaired"));
  }
  return 0;
}

int runApp(const Context& ctx, Deps& d, bool afterUpdate) {
  const std::string dir = d.dir();
  auto stored = link::readToken(dir);
  if (!stored) return refuseDamagedToken(d, stored.error());
  if (stored->empty() && !leftEngines(d)) return 0;

  const auto giveUpAt = Clock::now() + std::chrono::seconds(30);
  auto lock = appfiles::tryAppLock(dir);
  while (afterUpdate && lock && !lock->acquired() && Clock::now() < giveUpAt) {
    // The instance that is updating is still on its way out.
    if (ctx.waitUntil(std::min(Clock::now() + std::chrono::milliseconds(250), giveUpAt))) return 0;
    lock = appfiles::tryAppLock(dir);
  }
  if (!lock) {
    d.log("앱 잠금 실패: " + lock.error().text());
    return 0;
  }
  if (!lock->acquired()) return 0;

  const long self = static_cast<long>(::getpid());
  if (auto written = appfiles::writePid(dir, self); !written)
    d.log("pid 기록 실패: " + written.error().text());
  // Every way out resets the pid file (if it is still ours), then releases the lock.
  struct Release {
    std::string dir;
    long pid;
    appfiles::AppLock& lock;
    ~Release() {
      if (appfiles::readPid(dir) == pid) (void)appfiles::writePid(dir, 0);
      lock.release();
    }
  } release{dir, self, *lock};

  cleanupLeft(ctx, d);
  auto token = link::readToken(dir);
  if (!token) return refuseDamagedToken(d, token.error());
  if (token->empty()) return 0;
  cleanupLegacy(ctx, d);
  if (d.sweepRunPrompts) d.sweepRunPrompts(d);
  return runAppObject(ctx, d, *token);
}

int status(Deps& d) {
  auto token = link::readToken(d.dir());
  d.println(texts::t(d.lang, "statusVersion", consts::kVersion));
  d.println(texts::t(d.lang, "statusPaired", yesNo(d, token && !token->empty())));
  d.println(texts::t(d.lang, "statusRunning", yesNo(d, appfiles::appLockHeld(d.dir()))));
  d.println(texts::t(d.lang, "statusAuto", yesNo(d, d.sched && d.sched->appEnabled())));
  d.println(desktopStatus(d));
  // A token file that is there but damaged: "Connected: no" alone would leave the person
  // wondering why.
  if (!token) d.println(texts::t(d.lang, "desktopNotPaired"));
  return 0;
}

bool stopRunning(const Context& ctx, Deps& d) {
  if (d.sched) (void)d.sched->appStop();
  const std::string dir = d.dir();
  if (!appfiles::appLockHeld(dir)) return true;
  // The pid file may be missing, stale or unwritable (a folder in its place); the lock's
  // holder is the app, so it is what gets the signal.
  const long pid = appfiles::appLockHolder(dir, appfiles::readPid(dir));
  if (pid > 0 && pid != static_cast<long>(::getpid())) ::kill(static_cast<pid_t>(pid), SIGTERM);
  // The app has ended when its lock is free, and not before; it may need a few seconds to
  // close its runs and the link.
  const auto until =
      Clock::now() + (d.stopWait > std::chrono::milliseconds(0) ? d.stopWait : kStopWait);
  while (appfiles::appLockHeld(dir)) {
    const auto now = Clock::now();
    if (now >= until || ctx.waitUntil(std::min(now + kStopPoll, until)))
      return !appfiles::appLockHeld(dir);
  }
  return true;
}

int stop(const Context& ctx, Deps& d) {
  if (!stopRunning(ctx, d)) {
    d.log("앱을 끄지 못함: 잠금이 풀리지 않음");
    d.println(texts::consoleText(d.lang, "stopFailed"));
    return 1;
  }
  d.println(texts::t(d.lang, "stopped"));
  return 0;
}

int uninstall(const Context& ctx, Deps& d) {
  // Removing the folder under a running app would only have it written again.
  if (int rc = stop(ctx, d); rc != 0) return rc;
  int rc = removeFromComputer(ctx, d);
  d.println(texts::t(d.lang, "uninstalled"));
  return rc;
}

int dispatch(const Context& ctx, Deps& d, const std::vector<std::string>& args) {
  const std::size_t n = args.size();
  const std::string_view first = n > 0 ? std::string_view(args[0]) : std::string_view();
  if (n == 0 || (n == 1 && first.empty())) return setup(ctx, d);
  if (n == 1) {
    if (first == "pair") return pairAndStart(ctx, d);
    if (first == "run") return runApp(ctx, d, false);
    if (first == "status") return status(d);
    if (first == "stop") return stop(ctx, d);
    if (first == "uninstall") return uninstall(ctx, d);
    if (first == "allow") return setConsentCmd(d, true);
    if (first == "deny") return setConsentCmd(d, false);
    if (first == "-v" || first == "version" || first == "--version") {
      d.println(consts::kVersion);
      return 0;
    }
  } else if (n == 2) {
    if (first == "run" && args[1] == "--after-update") return runApp(ctx, d, true);
    if (first == "terminal" && args[1] == "on") return setTerminalCmd(d, true);
    if (first == "terminal" && args[1] == "off") return setTerminalCmd(d, false);
  }
  d.println(kUsage);
  return 2;
}

}  // namespace qb
