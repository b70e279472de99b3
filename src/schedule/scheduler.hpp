#pragma once
// Autostart registration: the installed copy runs as `quorbel-app run` whenever the user is
// logged on, through the system's own facility (Task Scheduler, launch agents, user services).
// Every system program goes through `exec`, so tests see and script each call.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/os.hpp"
#include "platform/platform.hpp"

namespace qb::schedule {

inline constexpr std::string_view kTaskName = "Quorbel App";
inline constexpr std::string_view kAgentLabel = "com.quorbel.app";
inline constexpr std::string_view kUnitName = "quorbel-app.service";

using Exec =
    std::function<Status(const std::string& program, const std::vector<std::string>& args)>;

struct Scheduler {
  Os os = Os::kLinux;
  std::string home;
  std::function<std::string(std::string_view)> getenv;
  // Runs a program and waits; a failure reads "<file name> <args>: <failure> <output, 300 bytes>".
  Exec exec;
  int uid = -1;      // the macOS launch domain's user id; -1 where there is none
  std::string user;  // the account name as the system reports it; empty when unreadable
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Prefix of the system folders canRegister looks at; empty on a real system (tests set it).
  std::string root;

  // Registers `executable run` and starts it now.
  Status appEnable(const std::string& executable, const std::string& appDir) const;
  // Ends the current run of the app.
  Status appStop() const;
  Status appDisable() const;
  bool appEnabled() const;

  // Whether registering can work here. Linux: a user service manager answers (systemd is the
  // init system and the user's manager has its socket); containers, WSL and systems without
  // systemd have none. Elsewhere true.
  bool canRegister() const;

  // Where the registration lives: the unit file (Linux) or the agent file (macOS).
  std::string unitPath() const;
  std::string agentPath() const;
  // schtasks.exe under %SystemRoot% (C:\Windows when unset).
  std::string schtasks() const;
};

// The registrar for this system, home and environment; reads the user's name and id once.
Scheduler newScheduler(Os os, std::string home,
                       std::function<std::string(std::string_view)> getenv);

// The documents, exactly as they are written.
std::string unitText(const std::string& executable);
std::string agentPlist(const std::string& executable, const std::string& appDir);
// The task document as text (before its UTF-16LE encoding) and as the bytes written.
std::string taskXml(const std::string& executable, const std::string& user);
std::string utf16leWithBom(std::string_view utf8);

// Runs a program to its end and reports what it printed (standard output and error together).
using Runner = std::function<Result<platform::Ran>(const std::string& program,
                                                   const std::vector<std::string>& args)>;

// The `Exec` over `run`: success when the program exits with 0; otherwise an error reading
// "<file name> <args joined by blanks>: <exit status or start error> <output>", the output
// trimmed and cut to 300 bytes without splitting a character.
Exec execWith(Runner run);

}  // namespace qb::schedule
