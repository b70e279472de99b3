#pragma once
// The JSON envelope an engine puts in the first text item of every answer. Read leniently:
// members it does not know are ignored and a member of the wrong type reads as absent, since
// the engine may grow and the app must still tell a failure's kind.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/call/result.hpp"

namespace qb::desktop {

// Engine error codes the app acts on.
inline constexpr std::string_view kEnginePermDenied = "PERM_DENIED";
inline constexpr std::string_view kEngineAppNotFound = "APP_NOT_FOUND";
inline constexpr std::string_view kEnginePolicyDenied = "POLICY_DENIED";
inline constexpr std::string_view kEngineActionFailed = "ACTION_FAILED";

struct EnvelopeCheck {
  std::string check;
  std::string status;
};

struct EnvelopeDetails {
  std::string cause;
  std::string check;
  std::string effect;
  bool foregroundEffect = false;
  std::optional<bool> physicalDeliveryStarted;  // absent unless the engine said
  std::vector<EnvelopeCheck> checks;
};

struct EnvelopeError {
  std::string code;
  std::string message;
  EnvelopeDetails details;
};

struct Envelope {
  boost::json::value version;  // null when absent
  bool ok = false;
  std::string command;
  boost::json::value data;             // null when absent
  std::optional<EnvelopeError> error;  // set when the envelope holds an error object
  std::string delivery;                // disposition.delivery
};

// The first item's text parsed as a JSON object, when the first item is text and holds one.
std::optional<boost::json::object> envelopeObject(const std::vector<Content>& items);

// The envelope read from a parsed object.
Envelope readEnvelope(const boost::json::object& o);
// The envelope of an answer, or nullopt when its first item holds none.
std::optional<Envelope> readEnvelope(const std::vector<Content>& items);

}  // namespace qb::desktop
