#pragma once
// The computer-control service's consent and grant state inside the running app. It holds the
// person's answer and the grants in memory, is the only writer of their files within the app,
// and publishes a control-state record whenever something in it changes.
//
// Locks: `mu_` guards the state; `pubMu_` serialises publishing so states reach OnState one at a
// time and in order; `consentMu_` keeps the consent file and the stored record in step. Order:
// consentMu_ or pubMu_ before mu_, never the other way. No hook runs under mu_.

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "desktop/consent.hpp"
#include "platform/os.hpp"

namespace qb::desktop {

inline constexpr std::string_view kDefaultEngineVersion = "1.4.0";

// The control state sent to the service (`desktop_state`) and read by the window.
struct State {
  bool allowed = false;
  std::string perm = "unknown";               // macOS accessibility: unknown, granted or denied
  std::string screen = "unknown";             // macOS screen recording, same values
  std::string engine = "missing";             // missing, ready or failed
  std::string engineVersion;                  // omitted when empty
  std::map<std::string, std::string> grants;  // known grant → on/off; omitted when empty
  bool terminal = false;

  bool operator==(const State&) const = default;
};

// JSON members in the order allowed, perm, screen, engine, engineVersion, grants, terminal.
boost::json::object toJSON(const State& s);

struct Config {
  Os os = Os::kLinux;
  std::string dir;         // the app folder
  bool available = false;  // an engine exists for this computer
  std::string version;     // engine version reported in the state; empty means the default
};

// Steps that belong to the engine session, the permission guide and the recorder. Each runs
// after the state mutex is released; unset means there is nothing of that kind yet.
struct Steps {
  // Consent withdrawn: close the permission guide's stop signal.
  std::function<void()> closeGuide;
  // Consent withdrawn: gently stop the engine the service has just forgotten.
  std::function<void()> stopEngine;
  // Consent withdrawn: halt the recorder, when one is configured.
  std::function<void()> haltRecorder;
  // Grant `physical` turned off: kill the current engine's real-input twin.
  std::function<void()> killPhysical;
  // macOS, consent standing and an engine available: the permission steps of activation.
  std::function<void(bool announce)> macPermissions;
};

class Service {
 public:
  // Loads the consent and grants files from cfg.Dir.
  explicit Service(Config cfg);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  desktop::Consent consent() const;
  bool allowed() const;
  // Saves the answer, then stores it; on withdrawal every running action is stopped. A write
  // error is returned and nothing changes.
  Status setAllowed(bool allow);
  // "unknown grant" for names other than the known ones. The file is rewritten even when the
  // value is unchanged; a write error leaves the grants as they were.
  Status setGrant(std::string_view name, bool on);
  bool terminalOn() const;
  // Every known grant → "on" or "off".
  std::map<std::string, std::string> grants() const;
  // Re-reads the grants file every `interval` until `ctx` is done (the `terminal on|off`
  // command writes it from another process).
  void watchGrants(const Context& ctx, std::chrono::milliseconds interval);
  // One re-read of the grants file, as WatchGrants does each interval.
  void reloadGrants();

  desktop::State state() const;
  // Publishes the current state even when it equals the last one (a new link session).
  void sendState();
  // After consent is given, or at start when it stands.
  void activate(bool announce);

  // The last engine start or locate failed; shown as engine "failed".
  void setFailed(bool failed);

  // What storing permission states changed.
  struct PermChange {
    bool granted = false;  // accessibility or screen recording became "granted"
    bool lost = false;     // accessibility went from "granted" to "denied" while allowed and open
  };
  // macOS permission states ("unknown", "granted", "denied"); an empty text leaves one as it is.
  // Publishes nothing: the caller acts on the change, then publishes.
  PermChange storePerms(std::string_view perm, std::string_view screen);
  std::string perm() const;
  std::string screen() const;
  bool isClosed() const;
  // Publishes the state when it differs from the last one sent.
  void publishChange() { changed(); }
  // App shutdown: grant re-reads stop having effect.
  void close();
  // Bumped on every withdrawal, so an engine start that began before it is thrown away.
  std::uint64_t generation() const;

  // Hooks the app sets once, right after building the service and before any use.
  // OnState runs under the publishing mutex: it must not publish again (SendState, or anything
  // that ends in a state change) from inside.
  std::function<void(const desktop::State&)> onState;
  std::function<void()> onGranted;
  std::function<void()> onTerminalOff;
  Steps steps;

 private:
  // Publishes State() unless `always` is false and it equals the last state published.
  void publish(bool always);
  void changed() { publish(false); }
  // Called after mu_ is released, for grants that went from not "off" to "off".
  void grantsWentOff(bool physical, bool terminal);
  desktop::State stateLocked() const;
  std::string grantLocked(std::string_view name) const;

  const Config cfg_;

  mutable std::mutex mu_;
  desktop::Consent consent_;
  std::map<std::string, std::string> grants_;
  std::string perm_ = "unknown";
  std::string screen_ = "unknown";
  bool failed_ = false;
  bool closed_ = false;
  bool guideClosed_ = false;
  std::uint64_t gen_ = 0;

  std::mutex consentMu_;

  std::mutex pubMu_;
  std::optional<desktop::State> sent_;
};

}  // namespace qb::desktop
