/*
 * Keeps the person's consent, the grants and the macOS permission states in memory under `mu_`,
 * loaded from the app folder at construction. Changes are written to their file first and stored
 * only when the write succeeds. The hooks and steps they trigger then run after `mu_` is released.
 * Each change ends in `changed()`, which publishes the state through `pubMu_` only when it differs
 * from the last one sent. `watchGrants` polls the grants file through `reloadGrants`, so writes
 * from another process take effect here too.
 */
#include "desktop/service.hpp"

#include <boost/json.hpp>
#include <utility>

#include "base/timefmt.hpp"
#include "desktop/grants.hpp"

namespace qb::desktop {
namespace json = boost::json;

namespace {

// A name missing from the map counts as not "off", so a grant absent from the file reads as on.
bool isOff(const std::map<std::string, std::string>& grants, const std::string& name) {
  auto it = grants.find(name);
  return it != grants.end() && it->second == "off";
}

}  // namespace

json::object toJSON(const State& s) {
  json::object o;
  o["allowed"] = s.allowed;
  o["perm"] = s.perm;
  o["screen"] = s.screen;
  o["engine"] = s.engine;
  if (!s.engineVersion.empty()) o["engineVersion"] = s.engineVersion;
  if (!s.grants.empty()) {
    json::object g;
    // Only known grants are emitted, in `kGrantNames` order; any other name in the map is dropped
    // from the JSON.
    for (std::string_view name : kGrantNames) {
      if (auto it = s.grants.find(std::string(name)); it != s.grants.end()) g[name] = it->second;
    }
    o["grants"] = std::move(g);
  }
  o["terminal"] = s.terminal;
  return o;
}

Service::Service(Config cfg)
    : cfg_([&] {
        // The default version is filled in before `cfg_` exists; the members below read `cfg_.dir`
        // because `cfg` has already been moved from by then.
        if (cfg.version.empty()) cfg.version = std::string(kDefaultEngineVersion);
        return std::move(cfg);
      }()),
      consent_(loadConsent(cfg_.dir)),
      grants_(loadGrants(cfg_.dir)) {}

desktop::Consent Service::consent() const {
  std::lock_guard lock(mu_);
  return consent_;
}

bool Service::allowed() const {
  std::lock_guard lock(mu_);
  return consent_.choice == "allowed";
}

Status Service::setAllowed(bool allow) {
  const desktop::Consent next{
      .choice = allow ? "allowed" : "later", .at = base::nowRFC3339(), .paired = false};
  {
    // Held across the write and the store, so two answers given at once leave the file and the
    // memory agreeing on the later one (and never share the temporary file).
    std::lock_guard write(consentMu_);
    // On a failed save, the return leaves memory, the generation and the guide flag untouched.
    if (auto saved = saveConsent(cfg_.dir, next.choice, next.at, next.paired); !saved) return saved;
    std::lock_guard lock(mu_);
    consent_ = next;
    if (!allow) {
      // An engine start in progress compares this and throws its engine away.
      ++gen_;
      guideClosed_ = true;
    }
  }
  // Runs after both locks are released, in the order guide, engine, recorder, terminal hook; each
  // step may take its own locks.
  if (!allow) {
    if (steps.closeGuide) steps.closeGuide();
    if (steps.stopEngine) steps.stopEngine();
    if (steps.haltRecorder) steps.haltRecorder();
    if (onTerminalOff) onTerminalOff();
  }
  changed();
  return {};
}

Status Service::setGrant(std::string_view name, bool on) {
  // Rejected before any lock or file write.
  if (!knownGrant(name)) return fail("unknown grant");
  {
    std::lock_guard lock(mu_);
    auto next = grants_;
    next[std::string(name)] = on ? "on" : "off";
    // Under the state mutex, so this process never has two writers of the file and a re-read
    // never installs a copy older than what was just written.
    if (auto saved = saveGrants(cfg_.dir, next); !saved) return saved;
    grants_ = std::move(next);
  }
  // Unlike `reloadGrants`, this fires on every "off" request, even when the grant was already off.
  if (!on) grantsWentOff(name == "physical", name == "terminal");
  changed();
  return {};
}

void Service::reloadGrants() {
  bool physicalOff = false;
  bool terminalOff = false;
  {
    std::lock_guard lock(mu_);
    // After `close()`, re-reads change nothing and publish nothing.
    if (closed_) return;
    auto fresh = loadGrants(cfg_.dir);
    // An identical file gives no hooks and no publish.
    if (fresh == grants_) return;
    // Only transitions count: a missing entry (on) becoming "off" sets the flag, while "off"
    // staying "off" does not.
    physicalOff = !isOff(grants_, "physical") && isOff(fresh, "physical");
    terminalOff = !isOff(grants_, "terminal") && isOff(fresh, "terminal");
    grants_ = std::move(fresh);
  }
  grantsWentOff(physicalOff, terminalOff);
  changed();
}

void Service::watchGrants(const Context& ctx, std::chrono::milliseconds interval) {
  // A zero or negative interval would spin, so it falls back to one second.
  if (interval <= std::chrono::milliseconds::zero()) interval = std::chrono::seconds(1);
  while (!ctx.waitFor(interval)) reloadGrants();
}

void Service::grantsWentOff(bool physical, bool terminal) {
  if (physical && steps.killPhysical) steps.killPhysical();
  if (terminal && onTerminalOff) onTerminalOff();
}

bool Service::terminalOn() const {
  std::lock_guard lock(mu_);
  return grantLocked("terminal") != "off";
}

std::map<std::string, std::string> Service::grants() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  for (std::string_view name : kGrantNames) out[std::string(name)] = grantLocked(name);
  return out;
}

std::string Service::grantLocked(std::string_view name) const {
  auto it = grants_.find(std::string(name));
  // Any value other than exactly "off" reads as "on".
  return it != grants_.end() && it->second == "off" ? "off" : "on";
}

desktop::State Service::state() const {
  std::lock_guard lock(mu_);
  return stateLocked();
}

desktop::State Service::stateLocked() const {
  desktop::State s;
  s.allowed = consent_.choice == "allowed";
  s.engineVersion = cfg_.version;
  s.terminal = grantLocked("terminal") != "off";
  // Without an engine, engine stays "missing", grants stay empty and perm and screen stay
  // "unknown"; off macOS both read "granted".
  if (cfg_.available) {
    s.engine = failed_ ? "failed" : "ready";
    for (std::string_view name : kGrantNames) s.grants[std::string(name)] = grantLocked(name);
    const bool mac = cfg_.os == Os::kDarwin;
    s.perm = mac ? perm_ : "granted";
    s.screen = mac ? screen_ : "granted";
  }
  return s;
}

void Service::publish(bool always) {
  std::lock_guard lock(pubMu_);
  // `state()` takes `mu_` while `pubMu_` is held, which follows the lock order pubMu_ before mu_.
  desktop::State now = state();
  if (!always && sent_ && *sent_ == now) return;
  sent_ = now;
  if (onState) onState(now);
}

void Service::sendState() { publish(true); }

void Service::activate(bool announce) {
  bool standing = false;
  {
    std::lock_guard lock(mu_);
    standing = consent_.choice == "allowed" && cfg_.available;
  }
  // On macOS the permission steps own the publish and the announcement, so nothing is published
  // here. Without that hook, macOS falls through to a plain publish with no `onGranted`.
  if (standing && cfg_.os == Os::kDarwin && steps.macPermissions) {
    steps.macPermissions(announce);
    return;
  }
  changed();
  if (standing && announce && (cfg_.os == Os::kWindows || cfg_.os == Os::kLinux) && onGranted)
    onGranted();
}

void Service::setFailed(bool failed) {
  {
    std::lock_guard lock(mu_);
    // An unchanged flag publishes nothing.
    if (failed_ == failed) return;
    failed_ = failed;
  }
  changed();
}

Service::PermChange Service::storePerms(std::string_view perm, std::string_view screen) {
  std::lock_guard lock(mu_);
  PermChange c;
  if (!perm.empty()) {
    // Example: perm_ "granted" and perm "denied" while allowed and open gives lost=true; perm_
    // "unknown" going to "denied" gives neither flag.
    c.granted = perm == "granted" && perm_ != "granted";
    c.lost = perm_ == "granted" && perm == "denied" && consent_.choice == "allowed" && !closed_;
    perm_ = std::string(perm);
  }
  if (!screen.empty()) {
    c.granted = c.granted || (screen == "granted" && screen_ != "granted");
    screen_ = std::string(screen);
  }
  return c;
}

std::string Service::perm() const {
  std::lock_guard lock(mu_);
  return perm_;
}

std::string Service::screen() const {
  std::lock_guard lock(mu_);
  return screen_;
}

bool Service::isClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Service::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

std::uint64_t Service::generation() const {
  std::lock_guard lock(mu_);
  return gen_;
}

}  // namespace qb::desktop
