/*
 * Turns an engine action reply into a JSON object, writing `ok` always and every other field only
 * when it is set, and builds refusals.
 */
#include "app/chat/action_reply.hpp"

#include <boost/json/array.hpp>

namespace qb {

boost::json::object toJson(const AppActionReply& r) {
  boost::json::object o;
  o["ok"] = r.ok;
  if (!r.state.empty()) o["state"] = r.state;
  if (!r.rows.empty()) {
    boost::json::array rows;
    rows.reserve(r.rows.size());
    for (const auto& row : r.rows) rows.push_back(agent::toJson(row));
    o["rows"] = std::move(rows);
  }
  if (!r.version.empty()) o["version"] = r.version;
  if (!r.error.empty()) o["error"] = r.error;
  if (!r.command.empty()) o["command"] = r.command;
  if (!r.updateError.empty()) o["updateError"] = r.updateError;
  if (r.signingIn) o["signingIn"] = true;
  return o;
}

// A refusal keeps `ok` false and every other field empty, so its JSON holds only `ok` and `error`.
AppActionReply refusal(std::string error) {
  AppActionReply r;
  r.error = std::move(error);
  return r;
}

}  // namespace qb
