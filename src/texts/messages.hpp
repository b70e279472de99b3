#pragma once
// Texts for people, in Korean and English, looked up by key; language detection; and the
// console front end through which commands show a text.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os.hpp"

namespace qb::texts {

inline constexpr std::size_t kKeyCount = 53;

inline constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "pairOpen",
    "paired",
    "alreadyPaired",
    "pairExpired",
    "pairFailed",
    "pairLeft",
    "installFailed",
    "noLoginStart",
    "statusVersion",
    "statusPaired",
    "statusRunning",
    "statusAuto",
    "yes",
    "no",
    "stopped",
    "uninstalled",
    "trayOffline",
    "trayOnline",
    "trayOnlineAs",
    "trayOpen",
    "trayDashboard",
    "trayQuit",
    "closeHint",
    "desktopConnected",
    "trayDesktop",
    "trayDesktopPerm",
    "traySetup",
    "desktopPermLost",
    "runDone",
    "runStopped",
    "runUntitled",
    "recordScreenOff",
    "statusDesktop",
    "desktopStateOn",
    "desktopStateOff",
    "desktopStateOffWindow",
    "desktopAllowInWindow",
    "desktopAllowNeedsTTY",
    "desktopStateNone",
    "desktopAllowed",
    "desktopDenied",
    "desktopDeniedWindow",
    "desktopNotPaired",
    "desktopUnavailable",
    "desktopNotRunning",
    "desktopAllowHint",
    "desktopWayland",
    "terminalOn",
    "terminalOff",
    "terminalOnNeedsTTY",
    "terminalInWindow",
    "terminalNotice",
    "terminalNoticeNoWindow",
};

// A message key checked at compile time: a misspelt key does not build.
class Key {
 public:
  consteval Key(const char* name) : index_(find(name)) {}  // NOLINT: implicit on purpose
  std::size_t index() const { return index_; }

 private:
  static consteval std::size_t find(std::string_view name) {
    for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
      if (kKeyNames[i] == name) return i;
    }
    throw "unknown message key";  // a compile-time error when reached in a constant expression
  }
  std::size_t index_;
};

// The message table lookup. `lang` other than "ko" gives English. Texts with `%s` take exactly
// one argument.
std::string t(std::string_view lang, Key key);
std::string t(std::string_view lang, Key key, std::string_view arg);
// The same for a key known only at run time; a missing key gives the empty text.
std::string tByName(std::string_view lang, std::string_view key);

// The small table of console texts (`pressEnter`, `stopFailed`); a missing key gives the key
// itself.
std::string consoleText(std::string_view lang, std::string_view key);

// Replaces each `%s` of `format` with the next argument, in order.
std::string format(std::string_view format, std::initializer_list<std::string_view> args);

// `ko` when the lower-cased text is at least two characters and begins with "ko", else `en`.
std::string langOf(std::string_view text);

// System reads used by DetectLang on Windows and macOS; tests pass fakes.
struct LangHooks {
  // The user's default UI language id; nullopt when the system function cannot be found.
  std::function<std::optional<unsigned>()> windowsUILanguage;
  // The output of `/usr/bin/defaults read -g AppleLanguages`; nullopt when it could not run.
  std::function<std::optional<std::string>()> appleLanguages;
};

std::string detectLang(Os os, const std::function<std::string(std::string_view)>& getenv,
                       const LangHooks& hooks = {});

// The console front end. `ask` and `wait` are true only when the process allocated a console
// of its own, so a message stays readable until the person presses Enter.
class Console {
 public:
  using Writer = std::function<void(std::string_view)>;
  using LineReader = std::function<bool(std::string&)>;  // false at end of input

  Console(std::string lang, Writer out, LineReader in, bool allocated)
      : l_(std::move(lang)),
        out_(std::move(out)),
        in_(std::move(in)),
        ask_(allocated),
        wait_(allocated) {}

  void message(std::string_view text) const;
  void close() const;
  bool ask() const { return ask_; }

 private:
  std::string l_;
  Writer out_;
  LineReader in_;
  bool ask_;
  bool wait_;
};

}  // namespace qb::texts
