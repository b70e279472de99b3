#pragma once
// Autostart registration: the app starts at logon.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/os.hpp"

namespace qb::autostart {

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Registers the installed executable and starts it now.
  virtual Status appEnable(const std::string& executable, const std::string& appDir) = 0;
  // Ends the current run of the app.
  virtual Status appStop() = 0;
  virtual Status appDisable() = 0;
  virtual bool appEnabled() = 0;
};

std::unique_ptr<Scheduler> makeScheduler(Os os, std::string_view home,
                                         std::function<std::string(std::string_view)> getenv);

// Where the Linux user service's unit file lives.
std::string unitPath(std::string_view home,
                     const std::function<std::string(std::string_view)>& getenv);

}  // namespace qb::autostart
