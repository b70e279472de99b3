#include "desktop/call/envelope.hpp"

#include <boost/json/parse.hpp>

#include "base/json_read.hpp"
#include "desktop/call/json_limits.hpp"

namespace qb::desktop {

std::optional<boost::json::object> envelopeObject(const std::vector<Content>& items) {
  if (items.empty() || items.front().type != "text") return std::nullopt;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(items.front().text, ec, {}, jsonOptions());
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

Envelope readEnvelope(const boost::json::object& o) {
  // A member of the wrong type reads as absent: `f.ok` is never consulted.
  base::JsonFields f;
  Envelope env;
  if (const auto* v = o.if_contains("version")) env.version = *v;
  env.ok = f.boolean(&o, "ok");
  env.command = f.str(&o, "command");
  if (const auto* v = o.if_contains("data")) env.data = *v;

  const boost::json::object* err = f.obj(&o, "error");
  if (err != nullptr) {
    EnvelopeError e;
    e.code = f.str(err, "code");
    e.message = f.str(err, "message");
    if (const boost::json::object* d = f.obj(err, "details")) {
      EnvelopeDetails& det = e.details;
      det.cause = f.str(d, "cause");
      det.check = f.str(d, "check");
      det.effect = f.str(d, "effect");
      det.foregroundEffect = f.boolean(d, "foreground_effect");
      f.read(d, "physical_delivery_started", det.physicalDeliveryStarted);
      if (const boost::json::array* checks = f.arr(d, "checks")) {
        for (const boost::json::value& c : *checks) {
          if (!c.is_object()) continue;
          det.checks.push_back({std::string(f.str(&c.get_object(), "check")),
                                std::string(f.str(&c.get_object(), "status"))});
        }
      }
    }
    env.error = std::move(e);
  }
  // Engines put the disposition beside the error or inside it; either counts.
  const boost::json::object* disp = f.obj(&o, "disposition");
  if (disp == nullptr) disp = f.obj(err, "disposition");
  env.delivery = f.str(disp, "delivery");
  return env;
}

std::optional<Envelope> readEnvelope(const std::vector<Content>& items) {
  const auto o = envelopeObject(items);
  if (!o) return std::nullopt;
  return readEnvelope(*o);
}

}  // namespace qb::desktop
