// Routing of the service's messages. Runs on the link's reading thread, so every handler
// either returns soon or starts its own task.

#include <string_view>
#include <variant>

#include "app/core/app.hpp"
#include "base/overloaded.hpp"
#include "versions/versions.hpp"

namespace qb {
void App::onMessage(const link::ServerMsg& msg) {
  namespace in = link::in;
  const auto toChats = [&](const auto&) { parts.chatManager->onServer(msg); };
  std::visit(
      base::Overloaded{
          [&](const in::Ready& m) {
            {
              std::lock_guard lock(mu);
              email = m.userEmail;
            }
            parts.notify->resetNotifySwitch();
            setOnline(true);
            linkUp();
            parts.devices->watchDevices();
            parts.panes->watchQuick();
            parts.panes->watchSpace();
            parts.chatManager->onServer(msg);
            parts.chat->serverReady();
            versionCheck(m.latestVersion);
          },
          [&](const in::Latest& m) { versionCheck(m.version); },
          [&](const in::Devices& m) { parts.devices->gotDevices(m); },
          [&](const in::ChatGone& m) { toChats(m); },
          [&](const in::ChatPutAck& m) { toChats(m); },
          [&](const in::RunTokenAck& m) { toChats(m); },
          [&](const in::PanelSend& m) { parts.chat->panelSend(m); },
          [&](const in::PanelStop& m) { parts.chat->panelStop(m); },
          [&](const in::AppAction& m) { spawn([this, copy = m] { parts.chat->appAction(copy); }); },
          [&](const in::DesktopCall& m) { parts.computer->desktopCall(m); },
          [&](const in::TerminalCall& m) { parts.terminal->terminalCall(m); },
          [&](const in::Quick& m) { parts.panes->gotQuick(m); },
          [&](const in::QuickReady& m) { parts.panes->gotQuick(m); },
          [&](const in::QuickSettings& m) { parts.panes->gotQuickSettings(m); },
          [&](const in::Space& m) { parts.panes->gotSpace(m); },
          [&](const in::Retired& m) { d.log("옛 메시지라 넘김: " + m.t); },
          // The link keeps these to itself; others are not this app's to handle.
          [](const in::Pong&) {},
          [](const in::Revoked&) {},
          [](const in::Unknown&) {},
      },
      msg);
}

// Wakes the update loop for a newer version. A wake-up already waiting carries the news, so a
// second one is dropped rather than queued.
void App::versionCheck(std::string_view text) {
  if (text.empty() || version == "dev") return;
  if (versions::compareVersions(text, version) <= 0) return;
  nudgeVersion(std::string(text));
}

void App::down() {
  linkDown();
  parts.chatManager->down();
  setOnline(false);
}

}  // namespace qb
