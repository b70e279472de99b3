#pragma once
// What a tool hands back, and the JSON envelope every answer starts with. A tool returns its
// `data` (plus images) or a `Failure`; the server turns either into the envelope text, so the
// envelope's members and their order are decided in one place.

#include <boost/json/value.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::agentdesktop {

// Error codes. The first four are the ones callers act on; the rest name a failure precisely
// enough for a model to choose its next step.
inline constexpr std::string_view kPermDenied = "PERM_DENIED";
inline constexpr std::string_view kAppNotFound = "APP_NOT_FOUND";
inline constexpr std::string_view kPolicyDenied = "POLICY_DENIED";
inline constexpr std::string_view kActionFailed = "ACTION_FAILED";
inline constexpr std::string_view kInvalidArgs = "INVALID_ARGS";
inline constexpr std::string_view kUnknownTool = "UNKNOWN_TOOL";
inline constexpr std::string_view kStaleRef = "STALE_REF";  // a ref this engine no longer knows
inline constexpr std::string_view kElementGone = "ELEMENT_GONE";  // the ref's element left the app
inline constexpr std::string_view kNotFound = "ELEMENT_NOT_FOUND";  // nothing matched a query
inline constexpr std::string_view kWindowNotFound = "WINDOW_NOT_FOUND";
inline constexpr std::string_view kNoA11yBus = "A11Y_UNAVAILABLE";
inline constexpr std::string_view kNoDisplay = "DISPLAY_UNAVAILABLE";
inline constexpr std::string_view kTimeout = "TIMEOUT";
inline constexpr std::string_view kInternal = "INTERNAL";

// Delivery of a failed action: nothing reached the app, or it is not known whether it did.
inline constexpr std::string_view kNotDelivered = "not_delivered";
inline constexpr std::string_view kDeliveryUnknown = "unknown";

inline constexpr std::string_view kCheckSupportedAction = "supported_action";

struct Check {
  std::string check;
  std::string status;  // "pass" or "fail"
};

struct Failure {
  std::string code;
  std::string message;
  // details; empty members are left out of the envelope
  std::string cause;
  std::string check;
  std::string effect;
  bool foregroundEffect = false;
  std::optional<bool> physicalDeliveryStarted;
  std::vector<Check> checks;
  std::string delivery{kNotDelivered};
};

// A failure with a code and a message, not delivered.
Failure fail(std::string_view code, std::string message);
// An element or app that lacks what the action needs: ACTION_FAILED with the check
// `supported_action` failed.
Failure unsupported(std::string message);

struct Image {
  std::string mimeType;  // "image/png"
  std::string bytes;     // raw bytes; the server encodes them
};

struct Answer {
  boost::json::value data;  // the tool's answer: an object in every tool of ours
  std::vector<Image> images;
};

using Outcome = std::expected<Answer, Failure>;

// The envelope: version, ok, command, data, then on failure error {code, message, details}
// and disposition {delivery}.
std::string envelopeText(std::string_view command, const Outcome& outcome);

}  // namespace qb::agentdesktop
