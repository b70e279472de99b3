#pragma once
// Recording stand-ins for the parts and the link of the app object.

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/core/app.hpp"
#include "base/inbox.hpp"
#include "base/overloaded.hpp"
#include "link/client.hpp"
#include "link/messages.hpp"
#include "support/calls.hpp"

namespace qb::test {

// The member that tells one message of a kind from another: its id, or what stands for one.
inline std::string tagOf(const link::ServerMsg& msg) {
  namespace in = link::in;
  return std::visit(base::Overloaded{
                        [](const in::Ready& m) { return m.bootId; },
                        [](const in::Latest& m) { return m.version; },
                        [](const in::Devices& m) {
                          return m.browsers.empty() ? std::string() : m.browsers.front().id;
                        },
                        [](const in::PanelSend& m) { return m.reqId; },
                        [](const in::PanelStop& m) { return m.chatId; },
                        [](const in::ChatGone& m) { return m.chatId; },
                        [](const in::ChatPutAck& m) { return m.reqId; },
                        [](const in::RunTokenAck& m) { return m.runId; },
                        [](const in::QuickSettings& m) { return std::to_string(m.rev); },
                        [](const auto& m) -> std::string {
                          if constexpr (requires { m.id; }) {
                            return m.id;
                          } else if constexpr (requires { m.raw; }) {
                            boost::system::error_code ec;
                            const boost::json::value v = boost::json::parse(m.raw, ec);
                            const boost::json::value* id =
                                !ec && v.is_object() ? v.get_object().if_contains("id") : nullptr;
                            return id && id->is_string() ? std::string(id->get_string())
                                                         : std::string();
                          } else {
                            return {};
                          }
                        },
                    },
                    msg);
}

inline std::string said(std::string_view call, const link::ServerMsg& m) {
  return std::string(call) + " " + std::string(link::kindOf(m)) + " " + tagOf(m);
}

struct FakeChatManager final : ChatManagerPart {
  explicit FakeChatManager(Calls& c) : calls(c) {}
  void onServer(const link::ServerMsg& m) override { calls.add(said("chatManager.OnServer", m)); }
  void down() override { calls.add("chatManager.Down"); }
  Calls& calls;
};

struct FakeChatSide final : ChatSidePart {
  explicit FakeChatSide(Calls& c) : calls(c) {}
  void panelSend(const link::in::PanelSend& m) override { calls.add(said("chat.panelSend", m)); }
  void panelStop(const link::in::PanelStop& m) override { calls.add(said("chat.panelStop", m)); }
  void appAction(const link::in::AppAction& m) override {
    calls.add(said("chat.appAction", m) +
              (std::this_thread::get_id() == reader ? " on-reader" : ""));
  }
  void serverReady() override { calls.add("chat.serverReady"); }
  void shutdown() override { calls.add("chat.shutdown"); }
  bool busy() override { return isBusy; }
  Calls& calls;
  std::thread::id reader = std::this_thread::get_id();
  std::atomic<bool> isBusy{false};
};

struct FakeComputer final : ComputerPart {
  explicit FakeComputer(Calls& c) : calls(c) {}
  void desktopCall(const link::in::DesktopCall& m) override {
    calls.add(said("computer.desktopCall", m));
  }
  void sendState() override { calls.add("computer.SendState"); }
  // Runs on a task of its own, so it is counted rather than put in the ordered record.
  void desktopStart() override { ++starts; }
  bool busy() override { return isBusy; }
  void close() override { calls.add("computer.close"); }
  Calls& calls;
  std::atomic<int> starts{0};
  std::atomic<bool> isBusy{false};
};

struct FakeTerminal final : TerminalPart {
  explicit FakeTerminal(Calls& c) : calls(c) {}
  void terminalCall(const link::in::TerminalCall& m) override {
    calls.add(said("terminal.terminalCall", m));
  }
  bool busy() override { return isBusy; }
  void close(std::string_view reason) override {
    calls.add("terminal.close " + std::string(reason));
  }
  void stopAllFor(std::string_view reason) override {
    calls.add("terminal.StopAllFor " + std::string(reason));
  }
  void terminalNotice(bool silent) override {
    calls.add(std::string("terminal.terminalNotice ") + (silent ? "silent" : "shown"));
  }
  Calls& calls;
  std::atomic<bool> isBusy{false};
};

struct FakePanes final : PanesPart {
  explicit FakePanes(Calls& c) : calls(c) {}
  void gotQuick(const link::in::Quick& m) override { calls.add(said("panes.gotQuick", m)); }
  void gotQuick(const link::in::QuickReady& m) override { calls.add(said("panes.gotQuick", m)); }
  void gotQuickSettings(const link::in::QuickSettings& m) override {
    calls.add(said("panes.gotQuickSettings", m));
  }
  void gotSpace(const link::in::Space& m) override { calls.add(said("panes.gotSpace", m)); }
  void watchQuick() override { calls.add("panes.watchQuick"); }
  void watchSpace() override { calls.add("panes.watchSpace"); }
  Calls& calls;
};

struct FakeDevices final : DevicesPart {
  explicit FakeDevices(Calls& c) : calls(c) {}
  void gotDevices(const link::in::Devices& m) override { calls.add(said("devices.gotDevices", m)); }
  void watchDevices() override { calls.add("devices.watchDevices"); }
  Calls& calls;
};

struct FakeNotify final : NotifyPart {
  explicit FakeNotify(Calls& c) : calls(c) {}
  void resetNotifySwitch() override { calls.add("notify.resetNotifySwitch"); }
  Calls& calls;
};

// A link that runs until its context is done or the test ends it with a result.
class FakeLink final : public link::Link {
 public:
  Error run(const Context& ctx) override {
    ++runs;
    auto ended = ends_.pop(ctx);
    if (ended) return *ended;
    return ctx.err().value_or(Error("ended"));
  }
  // Each kind into its own record; the chat side's messages and the results framed as the link
  // writes them, so member order is what goes on the wire.
  Status send(const link::OutMsg& msg) override {
    if (std::holds_alternative<link::out::Unpair>(msg)) {
      ++unpairs;
      if (!unpairResult) return unpairResult;
      if (answerUnpair) (void)ends_.tryPush(Error::of(link::kRevoked));
      return {};
    }
    if (const auto* state = std::get_if<link::out::DesktopState>(&msg)) {
      states.add(boost::json::serialize(state->state));
      return {};
    }
    auto frame = link::encode(msg);
    if (!frame) return fail(frame.error());
    if (std::holds_alternative<link::out::TerminalResult>(msg)) {
      terminalResults.add(*frame);
      return terminalResult;
    }
    sent.add(std::move(*frame));
    return {};
  }
  void end(Error e) { (void)ends_.tryPush(std::move(e)); }

  Calls sent;  // every chat-side message, as the message text

  Calls states;           // every desktop_state sent, as JSON text
  Calls terminalResults;  // every terminal_result, as the message text
  Status terminalResult;  // what sending one answers

  std::atomic<int> runs{0}, unpairs{0};
  Status unpairResult;
  bool answerUnpair = false;

 private:
  base::Inbox<Error> ends_{1};
};

// The parts every app test records rather than runs: chat manager, chat side, panes, devices
// and notifications. Tests add the computer and terminal parts they want as fakes.
inline void recordOtherParts(AppParts& parts, Calls& calls) {
  parts.chatManager = std::make_shared<FakeChatManager>(calls);
  parts.chat = std::make_shared<FakeChatSide>(calls);
  parts.panes = std::make_shared<FakePanes>(calls);
  parts.devices = std::make_shared<FakeDevices>(calls);
  parts.notify = std::make_shared<FakeNotify>(calls);
}

}  // namespace qb::test
