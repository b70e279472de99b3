/*
 * Builds the app folder and the updater folder for each operating system from a home folder and an
 * injected environment lookup. Windows uses LOCALAPPDATA, macOS uses Application Support under the
 * home folder, and every other system uses XDG_DATA_HOME; each falls back to a fixed path under
 * the home folder when the variable is empty. appDirFor lets an installed Linux executable keep
 * its own folder.
 */
#include "appfiles/dirs.hpp"

#include <filesystem>

namespace qb::appfiles {
namespace {

// A null lookup behaves like an unset variable, so every caller falls back to the home-based
// default.
std::string env(const Getenv& getenv, std::string_view name) {
  return getenv ? getenv(name) : std::string();
}

std::string winLocal(std::string_view home, const Getenv& getenv) {
  std::string local = env(getenv, "LOCALAPPDATA");
  if (local.empty()) local = std::string(home) + "\\AppData\\Local";
  return local;
}

std::string xdgData(std::string_view home, const Getenv& getenv) {
  std::string data = env(getenv, "XDG_DATA_HOME");
  if (data.empty()) data = std::string(home) + "/.local/share";
  return data;
}

}  // namespace

std::string appDir(Os os, std::string_view home, const Getenv& getenv) {
  if (os == Os::kWindows) return winLocal(home, getenv) + "\\Quorbel\\App";
  if (os == Os::kDarwin) return std::string(home) + "/Library/Application Support/Quorbel/App";
  // Reached for Linux and for any Os value other than Windows or macOS.
  return xdgData(home, getenv) + "/quorbel/app";
}

std::string dataDir(Os os, std::string_view home, const Getenv& getenv) {
  if (os == Os::kWindows) return winLocal(home, getenv) + "\\Quorbel\\Updater";
  if (os == Os::kDarwin) return std::string(home) + "/Library/Application Support/Quorbel";
  return xdgData(home, getenv) + "/quorbel/updater";
}

std::string appDirFor(Os os, std::string_view home, const Getenv& getenv,
                      std::string_view executable) {
  // An empty executable path skips the check and goes straight to the default folder.
  if (os == Os::kLinux && !executable.empty()) {
    // lexically_normal collapses `.` and `..` without touching the disk or following links, so
    // /opt/quorbel/app/../app/quorbel-app still matches and yields /opt/quorbel/app.
    std::filesystem::path exe = std::filesystem::path(executable).lexically_normal();
    std::filesystem::path folder = exe.parent_path();
    if (exe.is_absolute() && exe.filename() == "quorbel-app" && folder.filename() == "app" &&
        folder.parent_path().filename() == "quorbel") {
      return folder.string();
    }
  }
  // A relative path or any other layout falls back to the environment-based folder.
  return appDir(os, home, getenv);
}

}  // namespace qb::appfiles
