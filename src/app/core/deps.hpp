#pragma once
// The dependency record: every access to the outside world a command or the app needs.
// Code reads these from here, never from globals; the operating system is one platform object
// that tests replace with a fake.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/os.hpp"
#include "platform/platform.hpp"
#include "shell/toolkit.hpp"

namespace qb {

namespace link {
class HttpClient;
}
namespace schedule {
struct Scheduler;
}
namespace selfupdate {
struct Self;
}
struct App;

struct Deps {
  Os os = platform::kHostOs;
  std::string home;  // empty when it cannot be read
  std::string lang;  // ko or en
  std::string api;   // the service's API base URL, no trailing slash
  // Every question to the operating system: environment, console, browser, device identity,
  // desktop hooks. Copies of the record share it.
  std::shared_ptr<platform::Platform> platform;
  std::shared_ptr<link::HttpClient> http;
  std::shared_ptr<schedule::Scheduler> sched;
  std::shared_ptr<selfupdate::Self> self;
  std::function<int(App&)> window;
  // Starts the desktop's window toolkit for the window shell; unset where there is none.
  shell::Opener openShell;
  // Development builds: a folder served as the window's page in place of the carried one.
  std::string windowUI;
  bool canWindow = true;
  // Computer control: whether this build carries an engine for this computer, where it is
  // unpacked, and what else the desktop offers it. Unset hooks mean "not on this system".
  bool desktopAvail = false;
  std::function<Result<std::string>()> desktopLocate;
  std::vector<std::string> desktopEnv;
  std::function<std::vector<std::string>()> desktopSessionEnv;
  std::function<Status(const std::string& page)> desktopSettings;
  std::function<Status(const std::string& service)> desktopReset;
  std::shared_ptr<platform::Clipboard> desktopClip;
  // Finds the screen-recording helper; unset where there is none.
  std::function<Result<std::string>()> recLocate;
  std::vector<std::string> recEnv;
  std::chrono::milliseconds permSlow{0};
  bool noEngineModels = false;
  std::string appDir;
  // Set once the app folder is being deleted; log writes stop. Shared so copies of the record
  // agree on it.
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  // Log writes hold it shared; deleting the app folder holds it exclusively.
  std::shared_ptr<std::shared_mutex> logMu = std::make_shared<std::shared_mutex>();
  std::chrono::milliseconds pollEvery{0};
  std::chrono::milliseconds minBackoff{0};
  std::chrono::milliseconds pairClean{0};
  std::chrono::milliseconds stopWait{0};     // how long `stop` waits for the app to end; 0: 15 s
  std::chrono::milliseconds engineStall{0};  // an engine's silence limit; 0: the driver's own
  std::chrono::milliseconds desktopCallTimeout{0};  // one computer-control call; 0: 60 s
  std::chrono::milliseconds updateBusyRetry{0};     // the update check's retry while busy; 0: 5 min

  // Hooks filled by the engine code: sign an engine out of a configuration folder, and sweep
  // stale per-run prompt files. Unset means there is nothing to do.
  std::function<void(const Context&, const std::string& folder)> logoutClaude;
  std::function<void(const Context&, const std::string& folder)> logoutCodex;
  std::function<void(const Deps&)> sweepRunPrompts;
  // A preset answer to the computer-control question; empty in the product.
  std::string testConsent;

  // The app folder: appDir when set, else the system's default.
  std::string dir() const;
  std::string getenv(std::string_view name) const { return platform->getenv(name); }
  // Writes the text to standard output as it is.
  void out(std::string_view text) const { platform->writeOut(text); }
  // Shows one text to the person through the console front end.
  void message(std::string_view text) const { platform->message(lang, text); }
  // Writes the text and a line feed to standard output.
  void println(std::string_view text) const;
  // Appends one line to the app log unless the app folder is being deleted.
  void log(std::string_view text) const;
};

// The record for the running executable on `platform`.
Deps newDeps(std::shared_ptr<platform::Platform> platform, std::string home);
// The same for the executable at `executable` (empty: unknown).
Deps newDepsAt(std::shared_ptr<platform::Platform> platform, std::string home,
               std::string executable);

}  // namespace qb
