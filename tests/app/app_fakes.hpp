#pragma once
// Recording stand-ins for the parts and the link of the app object.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "app/app.hpp"
#include "base/inbox.hpp"
#include "link/frames.hpp"
#include "support/calls.hpp"

namespace qb::test {

// The parts' calls are recorded as "part.method kind id", in arrival order.
inline std::string said(std::string_view call, const link::ServerMsg& m) {
  return std::string(call) + " " + m.T + " " + m.ID;
}

struct FakeChatManager final : chatManagerPart {
  explicit FakeChatManager(Calls& c) : calls(c) {}
  void OnServer(const link::ServerMsg& m) override { calls.add(said("chatManager.OnServer", m)); }
  void Down() override { calls.add("chatManager.Down"); }
  Calls& calls;
};

struct FakeChatSide final : chatSidePart {
  explicit FakeChatSide(Calls& c) : calls(c) {}
  void panelSend(const link::ServerMsg& m) override { calls.add(said("chat.panelSend", m)); }
  void panelStop(const link::ServerMsg& m) override { calls.add(said("chat.panelStop", m)); }
  void appAction(const link::ServerMsg& m) override {
    calls.add(said("chat.appAction", m) + (std::this_thread::get_id() == reader ? " on-reader" : ""));
  }
  void serverReady() override { calls.add("chat.serverReady"); }
  void shutdown() override { calls.add("chat.shutdown"); }
  bool busy() override { return isBusy; }
  Calls& calls;
  std::thread::id reader = std::this_thread::get_id();
  std::atomic<bool> isBusy{false};
};

struct FakeComputer final : computerPart {
  explicit FakeComputer(Calls& c) : calls(c) {}
  void desktopCall(const link::ServerMsg& m) override { calls.add(said("computer.desktopCall", m)); }
  void SendState() override { calls.add("computer.SendState"); }
  // Runs on a task of its own, so it is counted rather than put in the ordered record.
  void desktopStart() override { ++starts; }
  bool busy() override { return isBusy; }
  void close() override { calls.add("computer.close"); }
  Calls& calls;
  std::atomic<int> starts{0};
  std::atomic<bool> isBusy{false};
};

struct FakeTerminal final : terminalPart {
  explicit FakeTerminal(Calls& c) : calls(c) {}
  void terminalCall(const link::ServerMsg& m) override { calls.add(said("terminal.terminalCall", m)); }
  bool busy() override { return isBusy; }
  void close(std::string_view reason) override { calls.add("terminal.close " + std::string(reason)); }
  void StopAllFor(std::string_view reason) override { calls.add("terminal.StopAllFor " + std::string(reason)); }
  void terminalNotice(bool silent) override {
    calls.add(std::string("terminal.terminalNotice ") + (silent ? "silent" : "shown"));
  }
  Calls& calls;
  std::atomic<bool> isBusy{false};
};

struct FakePanes final : panesPart {
  explicit FakePanes(Calls& c) : calls(c) {}
  void gotQuick(const link::ServerMsg& m) override { calls.add(said("panes.gotQuick", m)); }
  void gotQuickSettings(const link::ServerMsg& m) override { calls.add(said("panes.gotQuickSettings", m)); }
  void gotSpace(const link::ServerMsg& m) override { calls.add(said("panes.gotSpace", m)); }
  void watchQuick() override { calls.add("panes.watchQuick"); }
  void watchSpace() override { calls.add("panes.watchSpace"); }
  Calls& calls;
};

struct FakeDevices final : devicesPart {
  explicit FakeDevices(Calls& c) : calls(c) {}
  void gotDevices(const link::ServerMsg& m) override { calls.add(said("devices.gotDevices", m)); }
  void watchDevices() override { calls.add("devices.watchDevices"); }
  Calls& calls;
};

struct FakeNotify final : notifyPart {
  explicit FakeNotify(Calls& c) : calls(c) {}
  void resetNotifySwitch() override { calls.add("notify.resetNotifySwitch"); }
  Calls& calls;
};

// A link that runs until its context is done or the test ends it with a result.
class FakeLink final : public appLink {
 public:
  Error Run(const Context& ctx) override {
    ++runs;
    auto ended = ends_.pop(ctx);
    if (ended) return *ended;
    return ctx.err().value_or(Error("ended"));
  }
  Status SendUnpair() override {
    ++unpairs;
    if (!unpairResult) return unpairResult;
    if (answerUnpair) (void)ends_.try_push(Error::of(link::kRevoked));
    return {};
  }
  Status SendDesktopState(const boost::json::value& state) override {
    states.add(boost::json::serialize(state));
    return {};
  }
  // Framed as the link writes it, so member order is what goes on the wire.
  Status SendTerminalResult(std::string_view id, const boost::json::value& result) override {
    auto frame = link::frames::Object("terminal_result", id, result);
    if (!frame) return fail(frame.error());
    terminalResults.add(*frame);
    return terminalResult;
  }
  // The chat side's messages, framed as the link writes them, into `sent`.
  Status SendRunToken(std::string_view runId, const std::vector<std::string>& active, std::string_view chat,
                      const std::vector<link::RunFile>& files, const std::optional<link::RunTarget>& target,
                      std::string_view engine) override {
    return record(link::frames::RunToken(runId, active, chat, files, target, engine));
  }
  Status SendRunEnd(std::string_view runId, const std::optional<link::RunUsage>& usage) override {
    return record(link::frames::RunEnd(runId, usage));
  }
  Status SendChatPut(const boost::json::value& put) override {
    auto frame = link::frames::Object("chat_put", std::nullopt, put);
    if (!frame) return fail(frame.error());
    return record(*frame);
  }
  Status SendChatDel(std::string_view chatId) override { return record(link::frames::ChatDel(chatId)); }
  Status SendPanelAck(std::string_view reqId, bool ok, std::string_view error) override {
    return record(link::frames::PanelAck(reqId, ok, error));
  }
  Status SendEngines(
      const std::vector<std::pair<std::string, std::string>>& engines,
      const std::optional<std::vector<std::pair<std::string, std::vector<link::EngineModel>>>>& models) override {
    return record(link::frames::Engines(engines, models ? &*models : nullptr));
  }
  Status SendAppActionResult(std::string_view id, const boost::json::value& reply) override {
    auto frame = link::frames::Object("app_action_result", id, reply);
    if (!frame) return fail(frame.error());
    return record(*frame);
  }
  void end(Error e) { (void)ends_.try_push(std::move(e)); }

  Calls sent;  // every chat-side message, as the message text

  Calls states;  // every desktop_state sent, as JSON text
  Calls terminalResults;  // every terminal_result, as the message text
  Status terminalResult;  // what sending one answers

  std::atomic<int> runs{0}, unpairs{0};
  Status unpairResult;
  bool answerUnpair = false;

 private:
  Status record(std::string frame) {
    sent.add(std::move(frame));
    return {};
  }
  base::Inbox<Error> ends_{1};
};

// The parts every app test records rather than runs: chat manager, chat side, panes, devices
// and notifications. Tests add the computer and terminal parts they want as fakes.
inline void recordOtherParts(appParts& parts, Calls& calls) {
  parts.chatManager = std::make_shared<FakeChatManager>(calls);
  parts.chat = std::make_shared<FakeChatSide>(calls);
  parts.panes = std::make_shared<FakePanes>(calls);
  parts.devices = std::make_shared<FakeDevices>(calls);
  parts.notify = std::make_shared<FakeNotify>(calls);
}

}  // namespace qb::test
