#pragma once
// Windows batch shims (npm, pnpm and WinGet install engines as `.cmd` files). Such a file is
// run through cmd.exe, whose parsing would otherwise reinterpret quotes, `%` and `^` in the
// arguments. Each item therefore travels in an environment variable of its own and the
// command line only names the variables: cmd.exe expands `%VAR%` once and never re-reads the
// value, so `%` and quotes in a value stay as they are. Line breaks and NUL cannot survive
// cmd.exe at all and are refused.
//
// Pure functions: the rules are chosen by the OS name and tested on every system.

#include <string>
#include <string_view>
#include <vector>

#include "agent/run/cmd.hpp"
#include "base/error.hpp"
#include "platform/os.hpp"

namespace qb::agent {

// The error of an item that cmd.exe cannot be given.
inline constexpr Sentinel kBadBatchArg{"cmd 스크립트에 넘길 수 없는 인자"};

// True when the text after the path's last "." (and after its last "/" or "\") is "cmd" or
// "bat", in any case.
bool isBatch(std::string_view path);

// The item quoted for cmd.exe's and the C runtime's argument split: every double quote is
// doubled, and so are the backslashes right before it and at the end.
std::string batchQuote(std::string_view item);

struct BatchLine {
  std::string line;              // `/d /e:ON /v:OFF /s /c "..."`
  std::vector<std::string> env;  // QUORBEL_BAT_<i>=<quoted item> for each non-empty item
};
// The cmd.exe line for `items` (the batch path first).
BatchLine batchLine(const std::vector<std::string>& items);

// A command as it is handed to the operating system.
struct Prepared {
  std::string path;               // the program
  std::vector<std::string> args;  // its arguments (when `rawLine` is empty)
  std::vector<std::string> env;   // its whole environment; empty = the app's
  std::string rawLine;            // Windows only: the whole command line, used as it is
};

// `cmd` as it is started on `os`: a batch shim on Windows becomes cmd.exe under
// `systemRoot` (C:\Windows when empty) with the line of `batchLine` and, as its environment,
// `cmd.Env` (or `appEnv` when that is empty) plus the item variables. Anything else is
// passed through. Fails with `kBadBatchArg` before anything is started.
Result<Prepared> prepBatch(Os os, const Cmd& cmd, const std::vector<std::string>& appEnv,
                           std::string_view systemRoot);

// One argument quoted by the usual Windows rules (as CommandLineToArgvW reads it back).
std::string windowsArg(std::string_view arg);

}  // namespace qb::agent
