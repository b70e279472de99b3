#pragma once
// The pieces the app object routes to. Each is a small interface so the app can be built and
// tested before (and apart from) the subsystem behind it; `pendingParts` gives stand-ins that
// log a message they cannot handle and drop it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/deps.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "link/client.hpp"

namespace qb {

// What the app itself needs of the link; the real one wraps a link::Client.
class appLink {
 public:
  virtual ~appLink() = default;
  // Runs sessions until `ctx` is done, or the service revokes or replaces this app.
  virtual Error Run(const Context& ctx) = 0;
  virtual Status SendUnpair() = 0;
  // `desktop_state` with the computer-control state record.
  virtual Status SendDesktopState(const boost::json::value& state) = 0;
  // `terminal_result` answering the terminal call `id`.
  virtual Status SendTerminalResult(std::string_view id, const boost::json::value& result) = 0;

  // The chat side's messages.
  virtual Status SendRunToken(std::string_view runId, const std::vector<std::string>& active, std::string_view chat,
                              const std::vector<link::RunFile>& files, const std::optional<link::RunTarget>& target,
                              std::string_view engine) = 0;
  virtual Status SendRunEnd(std::string_view runId, const std::optional<link::RunUsage>& usage) = 0;
  virtual Status SendChatPut(const boost::json::value& put) = 0;
  virtual Status SendChatDel(std::string_view chatId) = 0;
  virtual Status SendPanelAck(std::string_view reqId, bool ok, std::string_view error) = 0;
  // `engines_state`; `models` is left out of the message when nullopt.
  virtual Status SendEngines(
      const std::vector<std::pair<std::string, std::string>>& engines,
      const std::optional<std::vector<std::pair<std::string, std::vector<link::EngineModel>>>>& models) = 0;
  virtual Status SendAppActionResult(std::string_view id, const boost::json::value& reply) = 0;
};

// Keeps the chats and talks to the service about them.
class chatManagerPart {
 public:
  virtual ~chatManagerPart() = default;
  // ready, chat_gone, chat_put_ack and run_token_ack.
  virtual void OnServer(const link::ServerMsg& msg) = 0;
  // The ready session ended.
  virtual void Down() = 0;
};

// Coordinates engines and chats for the side panel and the service's app actions.
class chatSidePart {
 public:
  virtual ~chatSidePart() = default;
  virtual void panelSend(const link::ServerMsg& msg) = 0;
  virtual void panelStop(const link::ServerMsg& msg) = 0;
  // Called on a task of its own, so it may take long.
  virtual void appAction(const link::ServerMsg& msg) = 0;
  virtual void serverReady() = 0;
  virtual void shutdown() = 0;
  virtual bool busy() = 0;
};

// The computer-control service's tool calls (the app's consent actions are its own).
class computerPart {
 public:
  virtual ~computerPart() = default;
  virtual void desktopCall(const link::ServerMsg& msg) = 0;
  // Publishes the current state to the service whatever was sent before.
  virtual void SendState() = 0;
  // Once per app, on a task of its own, when the link first comes up.
  virtual void desktopStart() = 0;
  virtual bool busy() = 0;
  virtual void close() = 0;
};

// The terminal service.
class terminalPart {
 public:
  virtual ~terminalPart() = default;
  virtual void terminalCall(const link::ServerMsg& msg) = 0;
  virtual bool busy() = 0;
  // `update` when the app restarts into a new copy, `quit` otherwise.
  virtual void close(std::string_view reason) = 0;
  virtual void StopAllFor(std::string_view reason) = 0;
  // The one-time notice that agents may run terminal commands, once control and the terminal
  // grant are both on; `silent` records it without showing anything.
  virtual void terminalNotice(bool silent) = 0;
};

// The window's quick-automation and space panes.
class panesPart {
 public:
  virtual ~panesPart() = default;
  virtual void gotQuick(const link::ServerMsg& msg) = 0;
  virtual void gotQuickSettings(const link::ServerMsg& msg) = 0;
  virtual void gotSpace(const link::ServerMsg& msg) = 0;
  virtual void watchQuick() = 0;
  virtual void watchSpace() = 0;
};

// The account's browsers and computers shown in the window.
class devicesPart {
 public:
  virtual ~devicesPart() = default;
  virtual void gotDevices(const link::ServerMsg& msg) = 0;
  virtual void watchDevices() = 0;
};

// The service's notification switch.
class notifyPart {
 public:
  virtual ~notifyPart() = default;
  virtual void resetNotifySwitch() = 0;
};

struct appParts {
  std::shared_ptr<chatManagerPart> chatManager;
  std::shared_ptr<chatSidePart> chat;
  std::shared_ptr<computerPart> computer;
  std::shared_ptr<terminalPart> terminal;
  std::shared_ptr<panesPart> panes;
  std::shared_ptr<devicesPart> devices;
  std::shared_ptr<notifyPart> notify;
};

// Fills every part left unset, except the computer, terminal and chat side parts
// (app::newComputer, app::newTerminal and app::newChatSide fill those), with
// a stand-in that logs each message it is handed (one line, with the kind) and drops it; its
// other operations do nothing and it is never busy.
void fillPending(appParts& parts, std::function<void(std::string_view)> log);

}  // namespace qb
