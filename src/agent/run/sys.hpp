#pragma once
// System access for engine processes: where to look for an engine, the environment its child
// gets, and short commands with a deadline. Copied by value into every user; holds no state.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/proc.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/platform.hpp"

namespace qb::agent {

struct Paths;

// What `find` needs to know of a file.
using FileInfo = platform::FileInfo;

// The engines' view of the system: its rules by `OS`, the environment and file checks of
// `Platform` (absent: an empty environment and no files), and how engines are started.
struct Sys {
  Os os = Os::kLinux;
  std::string home;  // the user's home folder
  std::shared_ptr<platform::Platform> platform;
  SpawnFn spawn;  // absent = agent::Spawn
  bool hooked = false;

  std::string getenv(std::string_view name) const;
  std::vector<std::string> environ() const;
  std::optional<FileInfo> stat(const std::string& path) const;

  // The engine search path: PATH, then the folders where installers put engines.
  std::vector<std::string> searchDirs() const;
  // The first executable candidate for `name` on the search path; empty when there is none.
  std::string find(std::string_view name) const;
  // The app's environment without the engines' own switches (the vendors' credential and
  // provider switches stay), PATH = the executable's folder and the search path, then `extra`.
  std::vector<std::string> childEnv(std::string_view exe,
                                    const std::vector<std::string>& extra) const;
  // `<path> --version` under a 30 s deadline, parsed; empty on any failure.
  std::string version(const Context& ctx, const std::string& path,
                      const std::vector<std::string>& extra) const;
  // Registers the app's MCP server in the app's Codex folder unless the marker says it is.
  Status codexSetup(const Context& ctx, const Paths& paths, const std::string& codexPath,
                    const std::string& mcpURL) const;

  // `spawn` when set, else agent::Spawn.
  SpawnFn spawner() const;
};

// Result of a short command. `err` is set on a start failure (code -1), when `ctx` ended (the
// text read so far, -1) or on another wait failure (-1); an exit with a status is no error.
struct ShortResult {
  std::string out;   // standard output, at most kShortMax bytes
  int code = 0;      // exit code
  Status err;        // see above
  std::string tail;  // the kept end of standard error
};

inline constexpr std::size_t kShortMax = 1 << 20;

// Runs one short command. When `ctx` ends first, the command's process group is killed.
ShortResult runShort(const Context& ctx, const SpawnFn& spawn, const std::string& path,
                     const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& dir, const std::string& stdinText,
                     std::shared_ptr<InputStream> input);

// The first field longer than 2 bytes that starts with a digit and holds a "."; empty when
// there is none. Fields are runs of printable ASCII; any other byte separates them.
std::string parseVersion(std::string_view out);

}  // namespace qb::agent
