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
  std::string Dir;
  std::string MacApp = "Quorbel.app";
  std::string MacExec = "quorbel-app";
  std::string WinExe = "QuorbelApp.exe";
  std::string LinuxExe = "quorbel-app";
  std::string Manifest = "/downloads/app.json";
};

struct Self {
  Os OS = Os::linux;
  std::string Arch = "amd64";
  std::string Home;
  std::function<std::string(std::string_view)> Getenv;
  std::function<Result<std::string>()> Exe;
  // Runs a program and captures its standard output.
  std::function<Result<std::string>(const std::string& program, const std::vector<std::string>& args)> Out;
  std::string Current;
  std::string TeamID;
  Names names;

  std::string InstalledExe() const;
  bool Installed() const;
  // The installed copy's version, or empty when it is missing, fails or says `dev`.
  std::string InstalledVersion() const;
  Result<std::string> Install() const;
  Status Uninstall() const;
  Status RemoveAppsBundle() const;
};

}  // namespace qb::selfupdate
