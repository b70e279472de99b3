#pragma once
// The self-updater: where the installed copy lives, its version, installing the running copy
// over it, replacing it with a verified download, and removing it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/os.hpp"
#include "platform/platform.hpp"

namespace qb::manifest {
class Client;
}

namespace qb::selfupdate {

// The installed copy is newer than the running one; callers keep it and count it as success.
inline constexpr Sentinel kInstalledNewer{"설치된 판이 더 새롭다"};
// The applications-folder bundle is not ours (macOS).
inline constexpr Sentinel kNotOurBundle{"우리 서명이 아닌 번들"};

struct Names {
  std::string dir;  // the app folder
  std::string macApp = "Quorbel.app";
  std::string macExec = "quorbel-app";
  std::string winExe = "QuorbelApp.exe";
  std::string linuxExe = "quorbel-app";
  std::string manifest = "/downloads/app.json";
};

// A newer bundle the person placed on the computer, taken over (macOS).
struct Adopted {
  std::string src;
  std::string version;
};

using Exec =
    std::function<Status(const std::string& program, const std::vector<std::string>& args)>;
using Out = std::function<Result<std::string>(const std::string& program,
                                              const std::vector<std::string>& args)>;

struct Self {
  Os os = Os::kLinux;
  std::string arch = "amd64";
  std::string home;
  std::function<std::string(std::string_view)> getenv;
  std::function<Result<std::string>()> exe;  // the running executable, links resolved
  // Runs a program; a failure reads "<file name>: <failure> <output trimmed>".
  Exec exec;
  // Runs a program and captures its standard output.
  Out out;
  std::shared_ptr<manifest::Client> http;  // the download client; unset: no update checks
  std::string current;                     // this build's version; empty or dev: never updates
  std::string teamId;
  // Checks a bundle's code signature for `team`; unset means the built-in one (macOS only).
  std::function<Status(const std::string& bundle, const std::string& team)> verify;
  Names names;
  std::string appsDir;  // empty: /Applications
  // The largest executable a release may carry. 50 MiB; development builds, which carry
  // sanitizers and are several times the size of a release, may be given more.
  std::int64_t maxExecutable = 50LL * 1024 * 1024;

  std::string installedExe() const;
  // The installed bundle folder (macOS).
  std::string bundlePath() const;
  bool installed() const;
  // The installed copy's version, or empty when it is missing, fails or says `dev`.
  std::string installedVersion() const;
  // Installs the running copy and returns the installed path. A newer installed copy is kept
  // and reported as kInstalledNewer, which callers count as success.
  Result<std::string> install() const;
  // The update check: fetches the signed manifest and, for a newer release, downloads it into
  // <dir>/self-work (removed again however the check ends) and puts it in place. True when a
  // newer copy was put in place; the running process keeps its old code until it restarts.
  Result<bool> update(const Context& ctx) const;
  // Takes over a newer bundle of ours that the person placed in an applications folder
  // (macOS; elsewhere nothing).
  Result<std::optional<Adopted>> adoptLocal() const;
  // Removes the .old and .new copies a replacement left behind.
  void cleanOld() const;
  // Removes the installed copy; one that is not there counts as removed.
  Status uninstall() const;
  // Removes <appsDir>/Quorbel.app when it carries our signature (macOS; elsewhere nothing).
  Status removeAppsBundle() const;

  // Copies the bundle `source` to `<bundle>.new` with ditto, clears its quarantine mark and
  // swaps it in for the installed bundle (macOS).
  Status installBundle(const std::string& source) const;
  // Unpacks the release archive `zip` into `<work>/x`, checks that it holds our signed bundle
  // and installs that (macOS).
  Status replaceBundle(const std::string& zip, const std::string& work) const;
  // The bundle's code signature checked for this build's team: `verify` when set, else the
  // system's own check (only on macOS).
  Status verifyBundle(const std::string& bundle) const;
};

// Runs a program to its end and captures its output (with standard error when `withStderr`),
// as platform::Platform::runProgram does.
using Runner = std::function<Result<platform::Ran>(
    const std::string& program, const std::vector<std::string>& args, bool withStderr)>;
// `Exec` over a runner: a start failure or an unsuccessful end is
// "<file name>: <failure> <combined output trimmed>".
Exec execWith(Runner run);
// `Out` over a runner: standard output only; a failure is "<file name>: <failure>".
Out outWith(Runner run);

}  // namespace qb::selfupdate
