#pragma once
// One event of an engine run, the token counts that come with its end, and the codes a run
// can fail with. The chat folds these events into its items; the window and the service see
// them as JSON.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb::agent {

// Event types.
inline constexpr std::string_view kTextDelta = "text_delta";
inline constexpr std::string_view kToolStart = "tool_start";
inline constexpr std::string_view kToolEnd = "tool_end";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kError = "error";

// Final error codes of a run.
inline constexpr std::string_view kCliMissing = "cli_missing";
inline constexpr std::string_view kCliLoggedOut = "cli_logged_out";
inline constexpr std::string_view kCliRateLimited = "cli_rate_limited";
inline constexpr std::string_view kModelUnavailable = "model_unavailable";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kGuardFailed = "guard_failed";
inline constexpr std::string_view kProbeFailed = "probe_failed";
inline constexpr std::string_view kInternal = "internal";

// Token counts of a run.
struct Usage {
  std::int64_t in = 0;   // input tokens
  std::int64_t cw = 0;   // cache-creation input tokens
  std::int64_t cr = 0;   // cache-read input tokens
  std::int64_t out = 0;  // output tokens
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct Event {
  std::string type;
  std::string text;
  std::string name;
  std::string summary;
  std::optional<bool> ok;
  std::string code;
  std::string detail;
  bool finished = false;       // `done` only; not serialised
  std::optional<Usage> usage;  // final events only; not serialised
  friend bool operator==(const Event&, const Event&) = default;
};

// The event's JSON form: `type`, then `text`, `name`, `summary`, `ok`, `code`, `detail`, each
// left out when empty (or, for `ok`, absent).
boost::json::object toJson(const Event& e);

}  // namespace qb::agent
