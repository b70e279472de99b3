// The product's app: built on the real link client and run by `quorbel-app run`.

#include <memory>
#include <string>

#include "app/app.hpp"
#include "app/commands.hpp"
#include "app/device_identity.hpp"
#include "state/log.hpp"

namespace qb {
namespace {

class clientLink final : public appLink {
 public:
  Error Run(const Context& ctx) override { return client.Run(ctx); }
  Status SendUnpair() override { return client.SendUnpair(); }
  Status SendDesktopState(const boost::json::value& state) override { return client.SendDesktopState(state); }
  Status SendTerminalResult(std::string_view id, const boost::json::value& result) override {
    return client.SendTerminalResult(id, result);
  }
  Status SendRunToken(std::string_view runId, const std::vector<std::string>& active, std::string_view chat,
                      const std::vector<link::RunFile>& files, const std::optional<link::RunTarget>& target,
                      std::string_view engine) override {
    return client.SendRunToken(runId, active, chat, files, target, engine);
  }
  Status SendRunEnd(std::string_view runId, const std::optional<link::RunUsage>& usage) override {
    return client.SendRunEnd(runId, usage);
  }
  Status SendChatPut(const boost::json::value& put) override { return client.SendChatPut(put); }
  Status SendChatDel(std::string_view chatId) override { return client.SendChatDel(chatId); }
  Status SendPanelAck(std::string_view reqId, bool ok, std::string_view error) override {
    return client.SendPanelAck(reqId, ok, error);
  }
  Status SendEngines(
      const std::vector<std::pair<std::string, std::string>>& engines,
      const std::optional<std::vector<std::pair<std::string, std::vector<link::EngineModel>>>>& models) override {
    return models ? client.SendEngines(engines, *models) : client.SendEnginesState(engines);
  }
  Status SendAppActionResult(std::string_view id, const boost::json::value& reply) override {
    return client.SendAppActionResult(id, reply);
  }

  link::Client client;
};

}  // namespace

std::unique_ptr<app> newApp(const Context& ctx, deps d, const std::string& token) {
  // Before anything can be logged, so no line ever carries the token.
  state::AddSecret(token);
  // Both are read once: a host renamed while the app runs keeps its name until the next start.
  const std::string name = deviceName(d);
  const std::string machine = machineId(d);
  return newAppWith(ctx, std::move(d), [&](app& a) {
    auto l = std::make_shared<clientLink>();
    link::Client& c = l->client;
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
