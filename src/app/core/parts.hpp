#pragma once
// The pieces the app object routes to. Each is a small interface so the app can be built and
// tested before (and apart from) the subsystem behind it; `pendingParts` gives stand-ins that
// log a message they cannot handle and drop it.

#include <functional>
#include <memory>
#include <string_view>

#include "app/core/deps.hpp"
#include "link/messages.hpp"

namespace qb {

// Keeps the chats and talks to the service about them.
class ChatManagerPart {
 public:
  virtual ~ChatManagerPart() = default;
  // ready, chat_gone, chat_put_ack and run_token_ack.
  virtual void onServer(const link::ServerMsg& msg) = 0;
  // The ready session ended.
  virtual void down() = 0;
};

// Coordinates engines and chats for the side panel and the service's app actions.
class ChatSidePart {
 public:
  virtual ~ChatSidePart() = default;
  virtual void panelSend(const link::in::PanelSend& msg) = 0;
  virtual void panelStop(const link::in::PanelStop& msg) = 0;
  // Called on a task of its own, so it may take long.
  virtual void appAction(const link::in::AppAction& msg) = 0;
  virtual void serverReady() = 0;
  virtual void shutdown() = 0;
  virtual bool busy() = 0;
};

// The computer-control service's tool calls (the app's consent actions are its own).
class ComputerPart {
 public:
  virtual ~ComputerPart() = default;
  virtual void desktopCall(const link::in::DesktopCall& msg) = 0;
  // Publishes the current state to the service whatever was sent before.
  virtual void sendState() = 0;
  // Once per app, on a task of its own, when the link first comes up.
  virtual void desktopStart() = 0;
  virtual bool busy() = 0;
  virtual void close() = 0;
};

// The terminal service.
class TerminalPart {
 public:
  virtual ~TerminalPart() = default;
  virtual void terminalCall(const link::in::TerminalCall& msg) = 0;
  virtual bool busy() = 0;
  // `update` when the app restarts into a new copy, `quit` otherwise.
  virtual void close(std::string_view reason) = 0;
  virtual void stopAllFor(std::string_view reason) = 0;
  // The one-time notice that agents may run terminal commands, once control and the terminal
  // grant are both on; `silent` records it without showing anything.
  virtual void terminalNotice(bool silent) = 0;
};

// The window's quick-automation and space panes.
class PanesPart {
 public:
  virtual ~PanesPart() = default;
  virtual void gotQuick(const link::in::Quick& msg) = 0;
  virtual void gotQuick(const link::in::QuickReady& msg) = 0;
  virtual void gotQuickSettings(const link::in::QuickSettings& msg) = 0;
  virtual void gotSpace(const link::in::Space& msg) = 0;
  virtual void watchQuick() = 0;
  virtual void watchSpace() = 0;
};

// The account's browsers and computers shown in the window.
class DevicesPart {
 public:
  virtual ~DevicesPart() = default;
  virtual void gotDevices(const link::in::Devices& msg) = 0;
  virtual void watchDevices() = 0;
};

// The service's notification switch.
class NotifyPart {
 public:
  virtual ~NotifyPart() = default;
  virtual void resetNotifySwitch() = 0;
};

struct AppParts {
  std::shared_ptr<ChatManagerPart> chatManager;
  std::shared_ptr<ChatSidePart> chat;
  std::shared_ptr<ComputerPart> computer;
  std::shared_ptr<TerminalPart> terminal;
  std::shared_ptr<PanesPart> panes;
  std::shared_ptr<DevicesPart> devices;
  std::shared_ptr<NotifyPart> notify;
};

// Fills every part left unset, except the computer, terminal and chat side parts
// (app::newComputer, app::newTerminal and app::newChatSide fill those), with
// a stand-in that logs each message it is handed (one line, with the kind) and drops it; its
// other operations do nothing and it is never busy.
void fillPending(AppParts& parts, std::function<void(std::string_view)> log);

}  // namespace qb
