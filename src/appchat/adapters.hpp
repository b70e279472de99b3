#pragma once
// The real link client and run driver behind the chat manager's interfaces. Kept apart from
// ports.hpp so that only the app, which links the link library, compiles them.

#include "agent/runner.hpp"
#include "appchat/ports.hpp"
#include "link/client.hpp"

namespace qb::appchat {

// The real link client behind ChatLink; the client must outlive it.
class ClientLink final : public ChatLink {
 public:
  explicit ClientLink(link::Client& c) : c_(c) {}
  Status SendRunToken(std::string_view runId, const std::vector<std::string>& active, std::string_view chat,
                      const std::vector<link::RunFile>& files, const std::optional<link::RunTarget>& target,
                      std::string_view engine) override {
    return c_.SendRunToken(runId, active, chat, files, target, engine);
  }
  Status SendRunEnd(std::string_view runId, const std::optional<link::RunUsage>& usage) override {
    return c_.SendRunEnd(runId, usage);
  }
  Status SendChatPut(const boost::json::value& put) override { return c_.SendChatPut(put); }
  Status SendChatDel(std::string_view chatId) override { return c_.SendChatDel(chatId); }

 private:
  link::Client& c_;
};

// The real run driver behind ChatRunner; the driver must outlive it.
class DriverRunner final : public ChatRunner {
 public:
  explicit DriverRunner(agent::Runner& r) : r_(r) {}
  void Run(const Context& ctx, const agent::Spec& spec, agent::Sink& sink) override { r_.Run(ctx, spec, sink); }
  void Stop(const std::string& runId) override { r_.Stop(runId); }
  void StopAll() override { r_.StopAll(); }

 private:
  agent::Runner& r_;
};

}  // namespace qb::appchat
