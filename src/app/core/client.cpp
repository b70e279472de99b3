// The product's app: built on the real link client and run by `quorbel-app run`.

#include <memory>
#include <string>

#include "app/core/app.hpp"
#include "app/core/device_identity.hpp"
#include "appfiles/log.hpp"

namespace qb {
std::unique_ptr<app> newApp(const Context& ctx, deps d, const std::string& token) {
  // Before anything can be logged, so no line ever carries the token.
  appfiles::AddSecret(token);
  // Both are read once: a host renamed while the app runs keeps its name until the next start.
  const std::string name = deviceName(d);
  const std::string machine = machineId(d);
  return newAppWith(ctx, std::move(d), [&](app& a) {
    auto l = std::make_shared<link::Client>();
    link::Client& c = *l;
    c.URL = link::wsURL(a.d.api);
    c.Token = token;
    c.Version = a.version;
    c.OS = std::string(platform::osName(a.d.os));
    c.Name = name;
    c.Machine = machine;
    c.OnMessage = [&a](const link::ServerMsg& msg) { a.onMessage(msg); };
    c.OnDown = [&a] { a.down(); };
    c.Log = [&a](std::string_view text) { a.d.log(text); };
    c.MinBackoff = a.d.minBackoff;
    return l;
  });
}

int runAppObject(const Context& ctx, deps& d, const std::string& token) {
  auto a = newApp(ctx, d, token);
  if (d.window) return d.window(*a);
  return a->loop();
}

}  // namespace qb
