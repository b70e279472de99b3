/*
 * Carries out the switches a person sets from a terminal: allow and deny write the
 * computer-control consent file, and terminal on and off write the terminal grant. Each passes the
 * same gates first: computer control present, no window, a terminal when turning on, and a stored
 * non-empty pairing token. A running app is found through its lock. For consent, the marker file
 * `desktop-consent-changed` is written so the running app sees the new answer; when no app is
 * running, that is only reported. desktopStatus and markPaired read and seed the same consent
 * file.
 */
#include "app/cli/control_cmds.hpp"

#include <algorithm>
#include <cctype>

#include "app/core/typed_command.hpp"
#include "appfiles/lock.hpp"
#include "base/files.hpp"
#include "desktop/consent.hpp"
#include "desktop/grants.hpp"
#include "link/token.hpp"
#include "texts/messages.hpp"

namespace qb {
namespace {

// Turning a permission on needs a person at a terminal, so piped or scripted input is refused by
// the commands below.
bool interactive(const Deps& d) { return d.platform->stdinIsTerminal(); }

// Compares the sizes first so std::equal never reads past b; the casts to unsigned char keep
// std::tolower defined for bytes above 127.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Picks one of four states, checked in this order: no computer control, consent stored as
// `allowed`, a window that offers the switch, and otherwise off, with a hint naming the `allow`
// command.
std::string desktopStatus(const Deps& d) {
  std::string state;
  if (!d.desktopAvail) {
    state = texts::t(d.lang, "desktopStateNone");
  } else if (desktop::loadConsent(d.dir()).choice == "allowed") {
    state = texts::t(d.lang, "desktopStateOn");
  } else if (d.canWindow) {
    state = texts::t(d.lang, "desktopStateOffWindow");
  } else {
    state = texts::t(d.lang, "desktopStateOff", appCmd(d, "allow"));
  }
  return texts::t(d.lang, "statusDesktop", state);
}

// Saves an empty answer marked as a fresh pairing. Returns false when there is no computer control
// or the save fails.
bool markPaired(const Deps& d) {
  if (!d.desktopAvail) return false;
  if (auto saved = desktop::saveConsent(d.dir(), "", "", true); !saved) {
    d.log("컴퓨터 조작 대답 기록 실패: " + saved.error().text());
    return false;
  }
  return d.canWindow;
}

int setConsentCmd(Deps& d, bool allow) {
  if (!d.desktopAvail) {
    d.println(texts::t(d.lang, "desktopUnavailable"));
    return 1;
  }
  // Only allowing is gated here: it is refused when a window exists (the window asks instead) or
  // when there is no terminal. Deny passes, so it also works from scripts.
  if (allow) {
    if (d.canWindow) {
      d.println(texts::t(d.lang, "desktopAllowInWindow"));
      return 1;
    }
    if (!interactive(d)) {
      d.log("터미널이 아닌 곳에서 quorbel-app allow 를 받아 거절했다");
      d.println(texts::t(d.lang, "desktopAllowNeedsTTY", appCmd(d, "allow")));
      return 1;
    }
  }
  const std::string dir = d.dir();
  if (auto token = link::readToken(dir); !token || token->empty()) {
    d.println(texts::t(d.lang, "desktopNotPaired"));
    return 1;
  }
  // A deny is stored as the answer `later`.
  if (auto saved = desktop::saveConsent(dir, allow ? "allowed" : "later", "", false); !saved) {
    d.log("컴퓨터 조작 대답 기록 실패: " + saved.error().text());
    d.println(saved.error().text());
    return 1;
  }
  if (allow) {
    d.log("터미널에서 컴퓨터 조작을 켰다 (quorbel-app allow)");
    d.println(texts::t(d.lang, "desktopAllowed", appCmd(d, "deny")));
    // Wayland sessions get an extra note; the comparison ignores case, so `Wayland` also matches.
    if (d.os == Os::kLinux && equalsIgnoreCase(d.getenv("XDG_SESSION_TYPE"), "wayland")) {
      d.println(texts::t(d.lang, "desktopWayland"));
    }
  } else {
    d.log("터미널에서 컴퓨터 조작을 껐다 (quorbel-app deny)");
    d.println(d.canWindow ? texts::t(d.lang, "desktopDeniedWindow")
                          : texts::t(d.lang, "desktopDenied", appCmd(d, "allow")));
  }
  // The marker has empty content, because only its presence matters. A failed write is ignored,
  // since the answer itself is already saved.
  if (appfiles::appLockHeld(dir)) {
    (void)base::writeAtomic(dir + "/desktop-consent-changed", "", 0600);
  } else {
    d.println(texts::t(d.lang, "desktopNotRunning"));
  }
  return 0;
}

int setTerminalCmd(Deps& d, bool on) {
  if (d.canWindow) {
    d.println(texts::t(d.lang, "terminalInWindow"));
    return 1;
  }
  if (on && !interactive(d)) {
    d.log("터미널이 아닌 곳에서 quorbel-app terminal on 을 받아 거절했다");
    d.println(texts::t(d.lang, "terminalOnNeedsTTY", appCmd(d, "terminal on")));
    // This refusal exits with 2, while the other refusals exit with 1.
    return 2;
  }
  const std::string dir = d.dir();
  if (auto token = link::readToken(dir); !token || token->empty()) {
    d.println(texts::t(d.lang, "desktopNotPaired"));
    return 1;
  }
  if (auto saved = desktop::saveGrant(dir, "terminal", on); !saved) {
    d.log("터미널 명령 실행 대답 기록 실패: " + saved.error().text());
    d.println(saved.error().text());
    return 1;
  }
  if (on) {
    d.log("터미널에서 터미널 명령 실행을 켰다 (quorbel-app terminal on)");
    d.println(texts::t(d.lang, "terminalOn", appCmd(d, "terminal off")));
  } else {
    d.log("터미널에서 터미널 명령 실행을 껐다 (quorbel-app terminal off)");
    d.println(texts::t(d.lang, "terminalOff", appCmd(d, "terminal on")));
  }
  // Unlike consent, the grant writes no marker file for a running app.
  if (!appfiles::appLockHeld(dir)) d.println(texts::t(d.lang, "desktopNotRunning"));
  return 0;
}

}  // namespace qb
