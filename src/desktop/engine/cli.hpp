#pragma once
// One-shot engine commands (`agent-desktop session start`, `permissions`, ...) and the engine
// sessions they open and end. A session ties the engine's runs together (one cursor overlay,
// one trace); it is optional, so every failure here is the caller's to ignore.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qb::desktop {

// Time a session command may take.
inline constexpr std::chrono::milliseconds kSessionCommandTimeout{5000};
// Time `permissions` may take.
inline constexpr std::chrono::milliseconds kPermissionsTimeout{20000};

// Runs `<path> <args...>` in `dir` (made 0755 when missing) with `env` as its whole
// environment; its standard output, or the error of a start failure, a failing exit, or the
// deadline (the child is then killed).
Result<std::string> runCliFor(std::chrono::milliseconds timeout, const std::string& path,
                              const std::string& dir, const std::vector<std::string>& env,
                              const std::vector<std::string>& args);

// Whether `id` can name a session: a letter or digit, then up to 127 of letters, digits, '_',
// '.' and '-'.
bool validSessionId(std::string_view id);

// The id in a `session start` answer: {"ok": true, "data": {"session_id": <valid id>}}.
std::optional<std::string> decodeSessionStart(std::string_view answer);
// Whether the session.json `text` of the folder `name` is a session never ended: it holds
// `id` equal to `name` and `ended_at` absent, null or empty.
bool openSessionFile(std::string_view name, std::string_view text);

// `session start --cursor --no-trace`, then the cursor overlay for it (its outcome ignored);
// the new session's id.
Result<std::string> openSession(const std::string& path, const std::string& dir,
                                const std::vector<std::string>& env);
// `session end --session <id>`.
Status endSession(const std::string& path, const std::string& dir,
                  const std::vector<std::string>& env, const std::string& id);

// Sessions under `home` (the engine's AGENT_DESKTOP_HOME) that were never ended: a folder of
// `sessions` named by a valid id whose session.json holds that id and no `ended_at`. Sorted.
std::vector<std::string> staleSessions(const std::string& home);

}  // namespace qb::desktop
