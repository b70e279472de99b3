#pragma once
// What every computer-control call ends with, refusal or answer, as the service sends it back
// (`desktop_result`). Refusals carry a stable code and an English message written for the
// calling agent.

#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qb::desktop {

// Stable error codes.
inline constexpr std::string_view kToolDenied = "tool_denied";
inline constexpr std::string_view kNotAllowed = "not_allowed";
inline constexpr std::string_view kEngineMissing = "engine_missing";
inline constexpr std::string_view kGuideOpen = "guide_open";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kEngineFailed = "engine_failed";
inline constexpr std::string_view kUnknownRef = "unknown_ref";
inline constexpr std::string_view kBlockedApp = "blocked_app";
inline constexpr std::string_view kAppRequired = "app_required";
inline constexpr std::string_view kGrantNeeded = "grant_needed";
inline constexpr std::string_view kGrantBlocked = "grant_blocked";
inline constexpr std::string_view kPermDenied = "perm_denied";
inline constexpr std::string_view kScreenDenied = "screen_denied";

// One content item: "text" (text) or "image" (data in base64, mimeType).
struct Content {
  std::string type;
  std::string text;
  std::string data;
  std::string mimeType;

  bool operator==(const Content&) const = default;
};

struct CallResult {
  bool ok = false;
  std::vector<Content> content;
  bool isError = false;
  std::string error;    // the code of a refusal
  std::string message;  // omitted when empty
  std::string code;     // not sent: the engine's own error code, for the call log
  std::string via;      // "physical" or "background"; omitted when empty

  // A refusal; `message` may be empty.
  static CallResult refuse(std::string_view code, std::string_view message = {}) {
    CallResult r;
    r.error = std::string(code);
    r.message = std::string(message);
    return r;
  }
  // The empty record: "go on" for steps that may refuse.
  bool empty() const { return !ok && error.empty() && message.empty(); }
};

// Text and base64 bytes of every item, the measure the size cap applies to.
std::size_t contentSize(const std::vector<Content>& items);

// `{type, text}` or `{type, data, mimeType}`.
boost::json::object toJSON(const Content& c);
// With `ok` true: ok, content, isError (when true), via (when set); else ok, error, message
// (when set). The members follow whatever the caller already put in `into` (`t` and `id`).
void appendJSON(const CallResult& r, boost::json::object& into);

}  // namespace qb::desktop
