/*
 * Chooses the autostart entry path for the operating system and wraps it in a scheduler that only
 * reports whether that entry exists. Enabling returns an error on every path, while stopping and
 * disabling succeed without doing anything.
 */
#include "autostart/scheduler.hpp"

#include <sys/stat.h>

namespace qb::autostart {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Registration itself (writing the unit or agent and driving the service manager) is not in
// this build yet; the registrar reports that plainly instead of pretending.
class FileScheduler final : public Scheduler {
 public:
  FileScheduler(std::string os, std::string entry) : os_(std::move(os)), entry_(std::move(entry)) {}
  Status appEnable(const std::string&, const std::string&) override {
    // An empty entry means makeScheduler knows no autostart path for this system, for example on
    // Windows.
    if (entry_.empty()) return fail("자동 실행을 지원하지 않는 운영체제 " + os_);
    return fail("자동 실행 등록은 이 판에 아직 없다");
  }
  Status appStop() override { return {}; }
  Status appDisable() override { return {}; }
  // Counts as enabled whenever anything exists at the path, whatever its contents. stat follows
  // links, so a dangling link reads as not enabled.
  bool appEnabled() override { return !entry_.empty() && exists(entry_); }

 private:
  std::string os_;
  std::string entry_;
};

}  // namespace

std::string unitPath(std::string_view home,
                     const std::function<std::string(std::string_view)>& getenv) {
  // A null lookup or an empty XDG_CONFIG_HOME falls back to ~/.config, giving
  // ~/.config/systemd/user/quorbel-app.service.
  std::string config = getenv ? getenv("XDG_CONFIG_HOME") : std::string();
  if (config.empty()) config = std::string(home) + "/.config";
  return config + "/systemd/user/quorbel-app.service";
}

std::unique_ptr<Scheduler> makeScheduler(Os os, std::string_view home,
                                         std::function<std::string(std::string_view)> getenv) {
  std::string entry;
  // Systems other than Linux and macOS leave the entry empty.
  if (os == Os::kLinux) entry = unitPath(home, getenv);
  if (os == Os::kDarwin) entry = std::string(home) + "/Library/LaunchAgents/com.quorbel.app.plist";
  return std::make_unique<FileScheduler>(std::string(platform::osName(os)), std::move(entry));
}

}  // namespace qb::autostart
