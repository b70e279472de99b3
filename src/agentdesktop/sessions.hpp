#pragma once
// Engine sessions on disk: <home>/sessions/<id>/session.json with `id`, `started_at` and
// `ended_at` (null while open). The app ends sessions a crash left open by reading these.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qb::agentdesktop {

// Whether `id` may name a session (and so a folder): ^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$.
bool validSessionId(std::string_view id);

struct SessionStart {
  bool cursor = false;
  bool trace = true;
};

// Creates a new open session and returns its id.
Result<std::string> startSession(const std::filesystem::path& home, SessionStart options);
// Marks the session ended; ending an ended session again changes nothing.
Status endSession(const std::filesystem::path& home, std::string_view id);
// Records the overlay colours asked for (shown by nothing on Linux: no pointer moves).
Status setOverlay(const std::filesystem::path& home, std::string_view id, bool enabled,
                  std::string_view fill, std::string_view rim, std::string_view accent);

}  // namespace qb::agentdesktop
