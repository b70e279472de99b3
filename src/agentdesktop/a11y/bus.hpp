#pragma once
// The accessibility bus (AT-SPI). Owned by the World; used only on the worker thread.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agentdesktop/answer.hpp"

using DBusConnection = struct DBusConnection;

namespace qb::agentdesktop::a11y {

// An application registered on the bus.
struct AppInfo {
  std::string name;      // the toolkit's name for it ("mousepad", "gtk-testapp")
  int pid = 0;           // 0 when the bus would not say
  std::string busName;   // its unique bus name
  std::string exe;       // /proc/<pid>/comm, empty when unreadable
  std::string bundleId;  // the desktop entry it was launched from, when the launcher said
};

class Bus {
 public:
  // A11Y_UNAVAILABLE, with what was missing, when there is no accessibility bus.
  static std::expected<std::unique_ptr<Bus>, Failure> connect();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // False once the connection broke; the World then connects again.
  bool alive() const;

  std::expected<std::vector<AppInfo>, Failure> apps();

  // The app `query` names (by shown name, desktop entry id or program name); the newest one
  // when several match. APP_NOT_FOUND when none does.
  std::expected<AppInfo, Failure> findApp(std::string_view query);
  // Whether the app with this unique bus name is still on the bus.
  bool hasApp(std::string_view busName);

  // The connection to the accessibility bus, for bulk requests.
  DBusConnection* connection() const;

 private:
  Bus();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// APP_NOT_FOUND for a name no app on the bus answers to.
Failure appNotFound(std::string_view query);

}  // namespace qb::agentdesktop::a11y
