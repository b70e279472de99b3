#include "agentdesktop/answer.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>

#include "agentdesktop/version.hpp"
#include "base/text.hpp"

namespace qb::agentdesktop {

namespace json = boost::json;

Failure fail(std::string_view code, std::string message) {
  Failure f;
  f.code = code;
  f.message = std::move(message);
  return f;
}

Failure unsupported(std::string message) {
  Failure f = fail(kActionFailed, std::move(message));
  f.check = kCheckSupportedAction;
  f.checks.push_back({std::string(kCheckSupportedAction), "fail"});
  return f;
}

namespace {

json::object detailsOf(const Failure& f) {
  json::object d;
  if (!f.cause.empty()) d["cause"] = f.cause;
  if (!f.check.empty()) d["check"] = f.check;
  if (!f.effect.empty()) d["effect"] = f.effect;
  if (f.foregroundEffect) d["foreground_effect"] = true;
  if (f.physicalDeliveryStarted) d["physical_delivery_started"] = *f.physicalDeliveryStarted;
  if (!f.checks.empty()) {
    json::array checks;
    for (const Check& c : f.checks)
      checks.push_back(json::object{{"check", c.check}, {"status", c.status}});
    d["checks"] = std::move(checks);
  }
  return d;
}

// Readies an answer for its reader. Names and texts come from other programs (window titles,
// desktop entries, accessible names) and need not be UTF-8, and one bad string must not make
// the whole answer unreadable. Whole numbers are written as integers: "100" reads better than
// the serializer's "1E2".
void tidy(json::value& v) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (v.is_string()) {
    if (!base::validUtf8(v.get_string())) v = base::toValidUtf8(v.get_string());
  } else if (v.is_double()) {
    const double d = v.get_double();
    if (d == std::floor(d) && std::fabs(d) < kExact) v = static_cast<std::int64_t>(d);
  } else if (v.is_array()) {
    for (json::value& e : v.get_array()) tidy(e);
  } else if (v.is_object()) {
    for (auto& kv : v.get_object()) tidy(kv.value());
  }
}

}  // namespace

std::string envelopeText(std::string_view command, const Outcome& outcome) {
  json::object env;
  env["version"] = kEngineVersion;
  env["ok"] = outcome.has_value();
  env["command"] = command;
  if (outcome) {
    env["data"] = outcome->data;
    tidy(env["data"]);
    return json::serialize(env);
  }
  const Failure& f = outcome.error();
  env["data"] = nullptr;
  env["error"] = json::object{{"code", f.code}, {"message", f.message}, {"details", detailsOf(f)}};
  env["disposition"] = json::object{{"delivery", f.delivery}};
  tidy(env["error"]);
  return json::serialize(env);
}

}  // namespace qb::agentdesktop
