#pragma once
// Starting an installed app for the person, and watching apps end.
//
// An app the engine starts belongs to the person, not to the engine: it must outlive the
// engine and never be ended by it. So it is started through an intermediate process that
// exits at once (the app is then nobody's child here and is reaped by the system), in a
// session of its own, with its standard descriptors on /dev/null (a pipe to the engine would
// stall the app once full, or end it with SIGPIPE once the engine has gone), every signal at
// its default and no descriptor of the engine's but 0..2.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace qb::agentdesktop {

struct AppCommand {
  std::string path;               // absolute path of the program
  std::vector<std::string> argv;  // argv[0] first
  std::vector<std::string> env;   // the whole environment (NAME=value)
  std::string dir;                // working folder
};

// The app's pid once it runs. Fails, with nothing left running, when the program could not be
// executed (the reason from exec) or the processes could not be made.
Result<pid_t> startApp(const AppCommand& command);

// The engine's environment for an app it starts, less the engine's own variables.
std::vector<std::string> appEnvironment();

// Waits until every process of `pids` has ended or `within` passed, watching each through a
// pidfd (no polling). Returns the pids still running.
std::vector<pid_t> waitForExit(std::span<const pid_t> pids, std::chrono::milliseconds within);

// Whether the process still runs (a zombie counts as ended).
bool processRuns(pid_t pid);

}  // namespace qb::agentdesktop
