#pragma once
// The dependency record: every access to the outside world a command or the app needs.
// Code reads these from here, never from globals, so each piece can be given another
// implementation in tests.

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

namespace qb {

namespace link {
class HttpClient;
}
namespace schedule {
class Scheduler;
}
namespace selfupdate {
struct Self;
}
namespace agent {
struct Cmd;
class Proc;
}  // namespace agent
namespace desktop {
class Clipboard;
struct PointOwner;
struct FrontWindow;
}  // namespace desktop
struct app;

using Getenv = std::function<std::string(std::string_view)>;
using Writer = std::function<void(std::string_view)>;

struct deps {
  std::string osName;  // windows, darwin or linux
  std::string home;    // empty when it cannot be read
  Getenv getenv;
  std::function<std::vector<std::string>()> environ;
  std::string lang;  // ko or en
  std::string api;   // the service's API base URL, no trailing slash
  Writer out;        // standard output ("stdout" is a macro on some systems)
  std::shared_ptr<link::HttpClient> http;
  std::shared_ptr<schedule::Scheduler> sched;
  std::shared_ptr<selfupdate::Self> self;
  std::function<Result<std::unique_ptr<agent::Proc>>(const agent::Cmd&)> spawn;
  std::function<Status(const std::string& url)> open;
  std::function<void(std::string_view)> message;
  std::function<std::string()> deviceName;
  std::function<std::string()> machineID;
  std::function<std::string()> inviteCode;
  std::function<Status(const std::string& executable)> restart;
  std::function<int(app&)> window;
  std::string windowUI;
  bool canWindow = true;
  bool desktopAvail = false;
  std::function<Result<std::string>()> desktopLocate;
  std::vector<std::string> desktopEnv;
  std::function<std::vector<std::string>()> desktopSessionEnv;
  std::function<bool()> stdinTTY;
  std::function<Status(const std::string& name)> desktopSettings;
  std::function<Status(const std::string& name)> desktopReset;
  std::shared_ptr<desktop::Clipboard> desktopClip;
  std::function<Result<desktop::PointOwner>(int x, int y)> desktopPointAt;
  std::function<Result<desktop::FrontWindow>()> desktopFront;
  std::function<Result<std::chrono::milliseconds>()> desktopHumanIdle;
  std::function<Status(const desktop::FrontWindow&)> desktopActivate;
  std::function<Result<std::string>()> recLocate;
  std::vector<std::string> recEnv;
  std::chrono::milliseconds permSlow{0};
  std::function<void(std::string_view)> notify;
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
  std::chrono::milliseconds stopWait{0};  // how long `stop` waits for the app to end; 0: 15 s
  std::chrono::milliseconds engineStall{0};  // an engine's silence limit; 0: the driver's own

  // Hooks filled by the engine code: sign an engine out of a configuration folder, and sweep
  // stale per-run prompt files. Unset means there is nothing to do.
  std::function<void(const Context&, const std::string& folder)> logoutClaude;
  std::function<void(const Context&, const std::string& folder)> logoutCodex;
  std::function<void(const deps&)> sweepRunPrompts;
  // A preset answer to the computer-control question; empty in the product.
  std::string testConsent;

  // The app folder: appDir when set, else the system's default.
  std::string dir() const;
  // Writes the text and a line feed to standard output.
  void println(std::string_view text) const;
  // Appends one line to the app log unless the app folder is being deleted.
  void log(std::string_view text) const;
};

// The record for the running executable.
deps newDeps(std::string os, std::string home, Getenv getenv);
deps newDepsAt(std::string os, std::string home, Getenv getenv, std::string executable);
// Fills the platform hooks for computer control (Windows and macOS only).
void prodHooks(deps& d);

// The path of the running executable with links resolved; empty if unknown.
std::string executablePath();

}  // namespace qb
