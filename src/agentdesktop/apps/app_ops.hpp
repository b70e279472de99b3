#pragma once
// Listing, starting and closing apps. The operations see the desktop through `AppDesktop`, so
// the World serves them in the engine and a scripted desktop serves them in tests.

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "agentdesktop/answer.hpp"
#include "agentdesktop/apps/running.hpp"

namespace qb::agentdesktop {

class AppDesktop {
 public:
  virtual ~AppDesktop() = default;
  virtual std::expected<DesktopView, Failure> look() = 0;
  virtual std::expected<void, Failure> activate(std::uint32_t xid,
                                                std::chrono::milliseconds wait) = 0;
  virtual std::expected<void, Failure> close(std::uint32_t xid) = 0;
};

class WorldDesktop final : public AppDesktop {
 public:
  explicit WorldDesktop(World& world) : world_(world) {}
  std::expected<DesktopView, Failure> look() override;
  std::expected<void, Failure> activate(std::uint32_t xid, std::chrono::milliseconds wait) override;
  std::expected<void, Failure> close(std::uint32_t xid) override;

 private:
  World& world_;
};

struct AppSettings {
  std::vector<std::string> dirs;  // the applications folders, most important first
  std::string pathList;           // PATH, for Exec and TryExec programs
  std::vector<std::string> env;   // the environment an app is started with
  std::string home;               // its working folder
  ProcessLookup lookup = readProcessNames;
  std::chrono::milliseconds step{100};  // between looks for a launched app's window
  std::chrono::milliseconds activateWait{3000};
  std::chrono::milliseconds quitWait{5000};  // for an app asked to close

  // The engine's own: its environment, PATH and HOME.
  static AppSettings fromEngine();
};

// desktop_list_apps {app?}
Outcome listApps(AppDesktop& desktop, const AppSettings& settings, const boost::json::object& args);
// desktop_launch {app, activate, timeout}
Outcome launchApp(AppDesktop& desktop, const AppSettings& settings,
                  const boost::json::object& args);
// desktop_close_app {app}
Outcome closeApp(AppDesktop& desktop, const AppSettings& settings, const boost::json::object& args);

}  // namespace qb::agentdesktop
