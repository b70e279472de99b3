#pragma once
// The self-updater: where the installed copy lives, its version, installing and removing it.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/os.hpp"

namespace qb::selfupdate {

// The installed copy is newer than the running one; callers keep it and count it as success.
inline constexpr Sentinel kInstalledNewer{"설치된 판이 더 새롭다"};
// The applications-folder bundle is not ours (macOS).
inline constexpr Sentinel kNotOurBundle{"우리 서명이 아닌 번들"};

struct Names {
  std::string dir;
  std::string macApp = "Quorbel.app";
  std::string macExec = "quorbel-app";
  std::string winExe = "QuorbelApp.exe";
  std::string linuxExe = "quorbel-app";
  std::string manifest = "/downloads/app.json";
};

struct Self {
  Os os = Os::kLinux;
  std::string arch = "amd64";
  std::string home;
  std::function<std::string(std::string_view)> getenv;
  std::function<Result<std::string>()> exe;
  // Runs a program and captures its standard output.
  std::function<Result<std::string>(const std::string& program,
                                    const std::vector<std::string>& args)>
      out;
  std::string current;
  std::string teamId;
  Names names;

  std::string installedExe() const;
  bool installed() const;
  // The installed copy's version, or empty when it is missing, fails or says `dev`.
  std::string installedVersion() const;
  Result<std::string> install() const;
  Status uninstall() const;
  Status removeAppsBundle() const;
};

}  // namespace qb::selfupdate
