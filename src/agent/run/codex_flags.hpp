#pragma once
// The command line of a Codex run. It shuts off every Codex feature that could act on the
// computer, so the app's MCP tools are all Codex has.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb::agent {

// Codex features turned off for every run, in the order they are passed.
inline constexpr std::string_view kCodexDisabled[] = {
    "shell_tool",   "unified_exec",   "view_image", "browser_use",      "browser_use_external",
    "computer_use", "apps",           "plugins",    "image_generation", "hooks",
    "goals",        "in_app_browser", "sleep_tool", "tool_suggest",     "remote_plugin",
    "multi_agent",  "multi_agent_v2"};

// Flags shared by new and continued runs; `systemPrompt` becomes Codex's developer
// instructions.
std::vector<std::string> codexFlags(std::string_view systemPrompt);

// The whole argument list of `codex`: a new conversation in `workDir` when `conversation` is
// empty, else a continuation of it. `images` are ready `--image=<file>` arguments. The prompt
// is read from standard input.
std::vector<std::string> codexArgs(std::string_view conversation, std::string_view model,
                                   std::span<const std::string> images, std::string_view workDir,
                                   std::string_view systemPrompt);

// `text` as a double-quoted string of a `-c key=value` override: quote and backslash escaped,
// line feeds as \n, other control characters escaped, everything else as it is.
std::string codexQuote(std::string_view text);

}  // namespace qb::agent
