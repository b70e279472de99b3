#pragma once
// The shell that runs command lines, and the checks a request passes before anything starts.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/os.hpp"

namespace qb::terminal {

struct Shell {
  std::string path;               // the executable
  std::vector<std::string> args;  // placed before the command text
};

// Chosen once per service. Windows: pwsh.exe when `lookPath` finds it, else powershell.exe.
// Elsewhere: $SHELL (trimmed), else /bin/zsh on macOS and /bin/bash otherwise.
Shell pickShell(Os os, const std::function<std::string(std::string_view)>& getenv,
                const std::function<std::optional<std::string>(std::string_view)>& lookPath);

// The command text handed to the shell; PowerShell is told to write UTF-8 first.
std::string shellCommand(const Shell& sh, std::string_view command);

struct RunReq {
  std::string command;
  std::string cwd;                       // absolute folder
  std::chrono::milliseconds timeout{0};  // 0 or less: the default
  std::string logDir;                    // folder for spill logs; empty: no spill
  bool noStderr = false;                 // drop standard error
};

inline constexpr std::size_t kMaxCommandChars = 8000;

// The two ways a request is refused; the error text is the message shown to the caller.
inline constexpr Sentinel kCommandTooLong{"command is longer than 8000 characters"};
inline constexpr Sentinel kBadCwd{"cwd must be an absolute path to an existing folder"};

// Length counted in code points; `cwd` must be absolute and name an existing folder.
Status checkReq(const RunReq& req);

}  // namespace qb::terminal
