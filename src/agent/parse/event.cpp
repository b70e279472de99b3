/*
 * Builds an event's JSON object: `type` always, the other texts and `ok` only when set, while
 * `finished` and `usage` never go out.
 */
#include "agent/parse/event.hpp"

namespace qb::agent {

boost::json::object toJson(const Event& e) {
  boost::json::object o;
  o["type"] = e.type;
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  text("text", e.text);
  text("name", e.name);
  text("summary", e.summary);
  if (e.ok) o["ok"] = *e.ok;
  text("code", e.code);
  text("detail", e.detail);
  return o;
}

}  // namespace qb::agent
