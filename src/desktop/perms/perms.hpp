#pragma once
// The system permissions computer control needs on macOS (Accessibility and Screen Recording):
// read through the engine, kept in the control state, guarded before calls that cannot work,
// guided (the engine's own guide and the settings page) and watched until granted. On other
// systems every check succeeds and permissions read "granted".
//
// Locks: `mu_` guards the guide's fields; it is never held while running the engine, a hook or
// a settings page.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/tasks.hpp"
#include "desktop/call/result.hpp"
#include "platform/os.hpp"

namespace qb::desktop {

class Service;
class Engines;

inline constexpr std::string_view kAxPage = "Privacy_Accessibility";
inline constexpr std::string_view kScreenPage = "Privacy_ScreenCapture";
inline constexpr std::string_view kAxText = "Quorbel has to be turned on in macOS Accessibility";
inline constexpr std::string_view kScreenText =
    "Quorbel has to be turned on in macOS Screen Recording";

// What the engine's `permissions` command says.
struct PermStates {
  std::string perm;    // "granted" or "denied"
  std::string screen;  // "granted", "denied" or "unknown"
};

// The states in a `permissions` answer.
Result<PermStates> decodePermissions(std::string_view out);

struct PermsConfig {
  Os os = Os::kLinux;
  bool available = false;
  std::chrono::milliseconds pollEvery{0};   // 3 s
  std::chrono::milliseconds guideFor{0};    // 10 min
  std::chrono::milliseconds guideEvery{0};  // 2 min
  std::function<Status(const std::string& page)> openSettings;
  std::function<Status(const std::string& service)> resetPerm;
  std::function<void(std::string_view)> log;
};

class Perms {
 public:
  Perms(PermsConfig cfg, Service& state, Engines& engines);
  ~Perms();  // close()
  Perms(const Perms&) = delete;
  Perms& operator=(const Perms&) = delete;

  // Reads and stores the permissions when consent is "allowed", an engine exists and this is
  // macOS; success otherwise.
  Status checkPerms();
  // The same without the consent condition.
  Status probePerms();
  bool guideOpen() const;
  void openGuide() { openGuideFor(""); }
  // "ax", "screen", or "" for whichever is missing.
  void openGuideFor(std::string_view which);
  // "" on success, else "bad", "unsupported", "unknown", "granted" or "failed: <error>".
  std::string resetPerm(std::string_view which);
  // Asks the person for Screen Recording, at most once per guide spacing.
  void screenNeeded();
  void setScreenDenied();

  // Before every call on macOS; empty when the call may go on.
  CallResult gate(std::string_view tool);
  // An engine's PERM_DENIED answer on macOS.
  CallResult permDenied(std::string_view tool, const std::vector<Content>& items);
  // Consent stands and an engine exists (macOS): check, then announce or guide.
  void activate(bool announce);
  // Consent withdrawn or app closing: running guides stop.
  void closeGuide();
  void close();

  std::function<void()> onPermLost;
  std::function<void()> onScreenNeeded;

 private:
  Result<PermStates> readPerms();
  Status check();
  void setPerms(std::string_view perm, std::string_view screen);
  void startGuide(bool force);
  void guideTask(const Context& stop, std::uint64_t id);
  bool waitScreen(const Context& stop, std::chrono::steady_clock::time_point deadline);
  void openPage(std::string_view page);
  bool isMac() const { return cfg_.os == Os::kDarwin; }

  const PermsConfig cfg_;
  Service& state_;
  Engines& engines_;

  mutable std::mutex mu_;
  bool guideOpen_ = false;
  bool closed_ = false;
  Context guideStop_;
  std::uint64_t guideId_ = 0;
  std::chrono::steady_clock::time_point lastGuide_{};
  std::chrono::steady_clock::time_point lastScreenAsk_{};
  bool screenWait_ = false;
  bool connectArmed_ = false;
  base::TaskGroup guides_;
};

}  // namespace qb::desktop
