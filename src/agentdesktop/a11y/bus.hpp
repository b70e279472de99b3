#pragma once
// The accessibility bus (AT-SPI). Owned by the World; used only on the worker thread.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "agentdesktop/answer.hpp"

namespace qb::agentdesktop::a11y {

// An application registered on the bus.
struct AppInfo {
  std::string name;     // the toolkit's name for it ("mousepad", "gtk-testapp")
  int pid = 0;          // 0 when the bus would not say
  std::string busName;  // its unique bus name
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

 private:
  Bus();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::agentdesktop::a11y
