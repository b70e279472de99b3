#pragma once
// A foreground command: run it to its end or its deadline, collect its output with fixed
// memory, and say whether it stopped to ask for a password.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "terminal/caplog.hpp"
#include "terminal/proc.hpp"
#include "terminal/shell.hpp"

namespace qb::terminal {

struct RunOut {
  int exitCode = -1;  // -1 when the process did not exit on its own or failed to start
  std::string output;
  std::int64_t ms = 0;
  std::string cwd;
  bool timedOut = false;
  bool truncated = false;
  std::string logPath;  // empty when no log was written
  bool needsPassword = false;
};

struct RunTimings {
  std::chrono::milliseconds defaultTimeout{std::chrono::seconds(120)};
  std::chrono::milliseconds maxTimeout{std::chrono::seconds(600)};
  std::chrono::milliseconds grace{3000};  // per kill attempt
  Bounds bounds;                          // for the output copy after the exit
  LogLimits logLimits;                    // of the spill log
};

// The run's deadline: the default for a timeout of 0 or less, else the timeout up to the cap.
std::chrono::milliseconds runDeadline(std::chrono::milliseconds timeout, const RunTimings& t = {});

// A failed command whose output shows sudo (or another program) asking for a password.
bool needsPassword(int exitCode, std::string_view output);

// Checks the request (errors `kCommandTooLong`, `kBadCwd`), then runs it with `env` scrubbed.
// A shell that cannot start is a result (exit -1, "could not start the shell: ..."), not an
// error. `ctx` ending stops the command; that is not reported as a time-out. When `ctx` has
// already ended, nothing starts and the result is that of a command stopped at once.
Result<RunOut> run(const Context& ctx, const Shell& sh, const std::vector<std::string>& env,
                   const RunReq& req, const RunTimings& t = {});

}  // namespace qb::terminal
