#pragma once
// The desktop call log: one JSON line per tool call in `desktop-calls.log` in the app folder,
// oldest first, the last 500 kept, so the person can see what the agent did on the computer.

#include <string>

#include "desktop/call/result.hpp"

namespace qb::desktop {

inline constexpr std::size_t kCallLogLines = 500;
inline constexpr const char* kCallLogName = "desktop-calls.log";

struct CallLogEntry {
  std::string at;  // RFC 3339
  std::string tool;
  std::string app;  // omitted when empty
  bool ok = false;
  std::string error;    // omitted when empty
  bool headed = false;  // omitted when false
};

// The `error` a result is logged with: the refusal's code; for an answer the engine marked as
// an error, "engine" or "engine:" and the engine's code cut to 40 bytes; else empty.
std::string logError(const CallResult& r);

// The entry as one JSON line, without the line end.
std::string callLogLine(const CallLogEntry& e);

// Appends the entry to the log in `dir`, keeping the last 500 lines. Serialised across the
// whole process; errors are ignored (the log must never stop a call).
void appendCallLog(const std::string& dir, const CallLogEntry& e);

}  // namespace qb::desktop
