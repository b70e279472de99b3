#pragma once
// The answer to the service's `app_action` (engine status and engine update), also the outcome
// of an engine update pressed in the window.

#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "agent/check/checker.hpp"

namespace qb {

// JSON keys in this order: `ok`, then `state`, `rows`, `version`, `error`, `command`,
// `updateError` (each left out when empty) and `signingIn` (left out when false).
struct AppActionReply {
  bool ok = false;
  std::string state;  // queued, running, done
  std::vector<agent::Row> rows;
  std::string version;
  std::string error;    // unsupported, busy, rate_limited, no_cli, timeout, failed, internal
  std::string command;  // what a person can run by hand
  std::string updateError;
  bool signingIn = false;

  friend bool operator==(const AppActionReply&, const AppActionReply&) = default;
};

boost::json::object toJson(const AppActionReply& r);

// A refusal: `ok` false with the error word.
AppActionReply refusal(std::string error);

}  // namespace qb
