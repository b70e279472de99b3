// The product's app: built on the real link client and run by `quorbel-app run`.

#include <memory>
#include <string>

#include "app/core/app.hpp"
#include "app/core/device_identity.hpp"
#include "appfiles/log.hpp"

namespace qb {
std::unique_ptr<App> newApp(const Context& ctx, Deps d, const std::string& token) {
  // Before anything can be logged, so no line ever carries the token.
  appfiles::addSecret(token);
  // Both are read once: a host renamed while the app runs keeps its name until the next start.
  const std::string name = deviceName(d);
  const std::string machine = machineId(d);
  return newAppWith(ctx, std::move(d), [&](App& a) {
    auto l = std::make_shared<link::Client>();
    link::Client& c = *l;
    c.url = link::wsURL(a.d.api);
    c.token = token;
    c.version = a.version;
    c.os = std::string(platform::osName(a.d.os));
    c.name = name;
    c.machine = machine;
    c.onMessage = [&a](const link::ServerMsg& msg) { a.onMessage(msg); };
    c.onDown = [&a] { a.down(); };
    c.log = [&a](std::string_view text) { a.d.log(text); };
    c.minBackoff = a.d.minBackoff;
    return l;
  });
}

int runAppObject(const Context& ctx, Deps& d, const std::string& token) {
  auto a = newApp(ctx, d, token);
  if (d.window) return d.window(*a);
  return a->loop();
}

}  // namespace qb
