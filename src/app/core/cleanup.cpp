/*
 * Removes the app's data from the computer in stages: it signs the engines out, deletes the engine
 * and chat data, deletes the entries named in kLegacyNames, and finally deletes the whole data
 * folder. Engine data left after unpairing (token gone, folders still present) is cleaned by
 * whichever process holds the app lock, and clearLeft waits for that cleanup before a new pairing.
 * Presence and folder checks use symlink_status, so a symlink is never taken for the folder it
 * points at.
 */
#include "app/core/cleanup.hpp"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <thread>

#include "appfiles/lock.hpp"
#include "appfiles/pid.hpp"
#include "link/token.hpp"
#include "schedule/scheduler.hpp"
#include "selfupdate/self.hpp"

namespace qb {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 9> kLegacyNames = {"claude",           "codex",
                                                          "prompts",          "work",
                                                          "mcp.json",         "codex-probe.json",
                                                          "probe-canary.txt", "login-browser.sh",
                                                          "login-urls.txt"};
constexpr std::array<std::string_view, 2> kEngineData = {"engines", "chats"};

// A symlink to a folder gives false, so sign-out never runs in a folder reached through a link.
bool isRealDir(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && fs::is_directory(st);
}

// Also true for a dangling symlink, so such entries are still removed.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Signs both engines out of the layout rooted at `root`, where their folders are real.
void signOutAt(const Context& ctx, const Deps& d, const fs::path& root) {
  // Each logout hook is optional; a null hook skips that engine.
  if (d.logoutClaude && isRealDir(root / "claude")) d.logoutClaude(ctx, (root / "claude").string());
  if (d.logoutCodex && isRealDir(root / "codex")) d.logoutCodex(ctx, (root / "codex").string());
}

Status removeTree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace

// Holds *d.logMu for the whole removal and sets *d.gone before the first attempt. It makes up to
// 10 attempts, 20 ms apart, so at most 180 ms of waiting, and returns the last error if all of
// them fail.
Status removeDataDir(const Deps& d, const std::string& dir) {
  std::unique_lock hold(*d.logMu);
  d.gone->store(true);
  Status last;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    last = removeTree(dir);
    if (last) return {};
  }
  return last;
}

// Signs out inside `engines` before deleting it. A failed removal is logged, and the next name is
// still tried.
void cleanupEngines(const Context& ctx, const Deps& d) {
  fs::path dir = d.dir();
  signOutAt(ctx, d, dir / "engines");
  for (std::string_view name : kEngineData) {
    if (!present(dir / name)) continue;
    if (auto r = removeTree(dir / name); !r) {
      d.log("앱 안 채팅 정리 실패: " + std::string(name) + ": " + r.error().text());
    }
  }
}

// Works like cleanupEngines, but at the data folder root and over kLegacyNames.
void cleanupLegacy(const Context& ctx, const Deps& d) {
  fs::path dir = d.dir();
  signOutAt(ctx, d, dir);
  for (std::string_view name : kLegacyNames) {
    if (!present(dir / name)) continue;
    if (auto r = removeTree(dir / name); !r) {
      d.log("옛 실행 자리 정리 실패: " + std::string(name) + ": " + r.error().text());
    }
  }
}

// Data counts as left only when the token is gone; while a token exists, the folders belong to a
// paired app.
bool leftEngines(const Deps& d) {
  fs::path dir = d.dir();
  if (!link::tokenGone(dir)) return false;
  for (std::string_view name : kEngineData) {
    if (present(dir / name)) return true;
  }
  return false;
}

void cleanupLeft(const Context& ctx, const Deps& d) {
  if (!leftEngines(d)) return;
  if (d.sweepRunPrompts) d.sweepRunPrompts(d);
  cleanupEngines(ctx, d);
}

// When data is left, tries every 100 ms to take the app lock, for pairClean or 10 s when that is
// unset. The lock holder writes pid 0 and cleans; while another app holds the lock, this loop only
// waits. Cancellation of the caller's ctx is reported first; kLeftFiles is returned when data is
// still present afterwards.
Status clearLeft(const Context& ctx, const Deps& d) {
  if (leftEngines(d)) {
    auto wait = d.pairClean > std::chrono::milliseconds(0) ? d.pairClean : std::chrono::seconds(10);
    Context limited = ctx.withTimeout(wait);
    const std::string dir = d.dir();
    while (!limited.done() && leftEngines(d)) {
      auto lock = appfiles::tryAppLock(dir);
      if (lock && lock->acquired()) {
        (void)appfiles::writePid(dir, 0);
        cleanupLeft(ctx, d);
        break;
      }
      limited.waitFor(std::chrono::milliseconds(100));
    }
  }
  if (ctx.done()) return std::unexpected(*ctx.err());
  if (leftEngines(d)) return fail(kLeftFiles);
  return {};
}

// Each step runs even after earlier failures. Failures of uninstall, of the bundle removal (other
// than kNotOurBundle) and of token clearing make the result 1; autostart and engine cleanup
// failures are only logged.
int removeFromComputer(const Context& ctx, Deps& d) {
  bool failed = false;
  if (auto r = d.sched->appDisable(); !r) d.log("자동 실행 해제 실패: " + r.error().text());
  cleanupLegacy(ctx, d);
  cleanupEngines(ctx, d);
  if (auto r = d.self->uninstall(); !r) {
    d.log("사본 삭제 실패: " + r.error().text());
    failed = true;
  }
  if (auto r = d.self->removeAppsBundle(); !r) {
    d.log("응용 프로그램 폴더: " + r.error().text());
    if (!r.error().is(selfupdate::kNotOurBundle)) failed = true;
  }
  const std::string dir = d.dir();
  if (auto r = link::clearToken(dir); !r) failed = true;

  // Never remove a folder without a name of its own, nor the home folder itself.
  namespace fs = std::filesystem;
  // Example: `/home/u/data/` normalizes with an empty filename, so parent_path gives
  // `/home/u/data`, whose filename is `data`. It stays removable unless it equals home, which is
  // compared both with and without a trailing slash. `/` has no filename and is never removed.
  fs::path folder = fs::path(dir).lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  const bool removable = !folder.filename().empty() &&
                         folder != fs::path(d.home).lexically_normal() &&
                         folder != fs::path(d.home + "/").lexically_normal().parent_path();
  if (removable) {
    // On Windows, a failed removal of the data folder does not by itself return 1.
    if (auto r = removeDataDir(d, dir); !r && d.os != Os::kWindows) return 1;
  }
  return failed ? 1 : 0;
}

}  // namespace qb
