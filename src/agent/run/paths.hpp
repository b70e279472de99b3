#pragma once
// The engines' private folders inside the app folder and the files the app keeps there: the
// system prompt, per-run prompt files carrying the service's memo, and the MCP configuration
// that makes the app's server the engines' only tool source.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace qb::agent {

struct Paths {
  std::string root;    // <app folder>/engines; also holds the Codex probe files
  std::string claude;  // CLAUDE_CONFIG_DIR of every claude command
  std::string codex;   // CODEX_HOME of every codex command; holds .quorbel-mcp-url
  std::string work;    // working folder of every engine run, login and update
  std::string prompt;  // the system prompt file; its folder holds the run-*.md files
  std::string mcp;     // the MCP configuration given to claude

  // Creates Root, Claude, Codex, Work and the prompt folder (0700), in that order.
  Status ensureDirs() const;
  // EnsureDirs, then the system prompt and the MCP configuration for `mcpURL`, each written
  // only when its content differs.
  Status ensure(std::string_view mcpURL) const;
  // Removes every run-*.md file left in the prompt folder. The error's text is only the
  // system's message (errnoText), so it is safe to log.
  Status sweepRunPrompts() const;
};

// The layout rooted at <appDir>/engines.
Paths newPaths(std::string_view appDir);
// The same layout for any root.
Paths layout(std::string_view root);

// Writes `bytes` to `path` (0600) unless it already holds exactly them. Safe when several
// writers race: each writes its own temporary file and renames it into place, and a writer
// whose own attempt failed still succeeds when the file now holds the wanted bytes.
Status writeIfChanged(const std::string& path, std::string_view bytes);

// A newly created file, open for writing.
struct TempFile {
  base::UniqueFd fd;
  std::string path;
};
// Creates a new file (exclusively, 0600) in `dir`, named by `pattern` with its "*" replaced
// by a random part.
using TempFileFn =
    std::function<Result<TempFile>(const std::string& dir, std::string_view pattern)>;
Result<TempFile> createTemp(const std::string& dir, std::string_view pattern);

// Writes a per-run prompt file: the system prompt without its trailing line feeds, one blank
// line, then `memo`. Returns its path. When writing fails the file is removed again and only
// the error comes back. `tempFile` absent = createTemp.
Result<std::string> writeRunPrompt(std::string_view memo, const TempFileFn& tempFile,
                                   const Paths& paths);
// Removes a per-run prompt file, retrying briefly (a scanner may hold it on some systems); a
// file already gone counts as removed.
Status removeRunPrompt(const std::string& path);

// The system prompt the engines are given (Korean, eight paragraphs, one final line feed).
std::string_view systemPrompt();
// The MCP configuration for claude with `mcpURL` as the server's address; the run token is
// left as ${QUORBEL_RUN_TOKEN} for claude to fill in from its environment.
std::string mcpConfig(std::string_view mcpURL);

}  // namespace qb::agent
