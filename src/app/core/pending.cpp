// Stand-ins for the parts of the app this build does not carry yet. The service may still send
// their messages; each one leaves a line in the log so a missing feature is visible there.

#include <functional>
#include <string>
#include <variant>

#include "app/core/parts.hpp"

namespace qb {
namespace {

class Dropper {
 public:
  explicit Dropper(std::function<void(std::string_view)> log) : log_(std::move(log)) {}

 protected:
  void drop(std::string_view kind) const {
    if (log_) log_("받을 곳이 아직 없는 메시지라 넘김: " + std::string(kind));
  }

 private:
  std::function<void(std::string_view)> log_;
};

class PendingChatManager final : public ChatManagerPart, Dropper {
 public:
  using Dropper::Dropper;
  void onServer(const link::ServerMsg& msg) override {
    // The chat manager's only interest in `ready` is its own; without it there is nothing lost.
    if (!std::holds_alternative<link::in::Ready>(msg)) drop(link::kindOf(msg));
  }
  void down() override {}
};

class PendingPanes final : public PanesPart, Dropper {
 public:
  using Dropper::Dropper;
  void gotQuick(const link::in::Quick& msg) override { drop(msg.kKind); }
  void gotQuick(const link::in::QuickReady& msg) override { drop(msg.kKind); }
  void gotQuickSettings(const link::in::QuickSettings& msg) override { drop(msg.kKind); }
  void gotSpace(const link::in::Space& msg) override { drop(msg.t); }
  void watchQuick() override {}
  void watchSpace() override {}
};

class PendingDevices final : public DevicesPart, Dropper {
 public:
  using Dropper::Dropper;
  void gotDevices(const link::in::Devices& msg) override { drop(msg.kKind); }
  void watchDevices() override {}
};

class PendingNotify final : public NotifyPart {
 public:
  void resetNotifySwitch() override {}
};

template <class Part, class Pending>
void fill(std::shared_ptr<Part>& part, const std::function<void(std::string_view)>& log) {
  if (!part) part = std::make_shared<Pending>(log);
}

}  // namespace

void fillPending(AppParts& parts, std::function<void(std::string_view)> log) {
  fill<ChatManagerPart, PendingChatManager>(parts.chatManager, log);
  fill<PanesPart, PendingPanes>(parts.panes, log);
  fill<DevicesPart, PendingDevices>(parts.devices, log);
  if (!parts.notify) parts.notify = std::make_shared<PendingNotify>();
}

}  // namespace qb
