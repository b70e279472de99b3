#include "desktop/service.hpp"

#include <boost/json.hpp>
#include <utility>

#include "base/timefmt.hpp"
#include "desktop/grants.hpp"

namespace qb::desktop {
namespace json = boost::json;

namespace {

bool isOff(const std::map<std::string, std::string>& grants, const std::string& name) {
  auto it = grants.find(name);
  return it != grants.end() && it->second == "off";
}

}  // namespace

json::object toJSON(const State& s) {
  json::object o;
  o["allowed"] = s.Allowed;
  o["perm"] = s.Perm;
  o["screen"] = s.Screen;
  o["engine"] = s.Engine;
  if (!s.EngineVersion.empty()) o["engineVersion"] = s.EngineVersion;
  if (!s.Grants.empty()) {
    json::object g;
    for (std::string_view name : kGrantNames) {
      if (auto it = s.Grants.find(std::string(name)); it != s.Grants.end()) g[name] = it->second;
    }
    o["grants"] = std::move(g);
  }
  o["terminal"] = s.Terminal;
  return o;
}

Service::Service(Config cfg)
    : cfg_([&] {
        if (cfg.Version.empty()) cfg.Version = std::string(kDefaultEngineVersion);
        return std::move(cfg);
      }()),
      consent_(LoadConsent(cfg_.Dir)),
      grants_(LoadGrants(cfg_.Dir)) {}

desktop::Consent Service::Consent() const {
  std::lock_guard lock(mu_);
  return consent_;
}

bool Service::Allowed() const {
  std::lock_guard lock(mu_);
  return consent_.Choice == "allowed";
}

Status Service::SetAllowed(bool allow) {
  const desktop::Consent next{.Choice = allow ? "allowed" : "later", .At = base::nowRFC3339(), .Paired = false};
  {
    // Held across the write and the store, so two answers given at once leave the file and the
    // memory agreeing on the later one (and never share the temporary file).
    std::lock_guard write(consentMu_);
    if (auto saved = SaveConsent(cfg_.Dir, next.Choice, next.At, next.Paired); !saved) return saved;
    std::lock_guard lock(mu_);
    consent_ = next;
    if (!allow) {
      // An engine start in progress compares this and throws its engine away.
      ++gen_;
      guideClosed_ = true;
    }
  }
  if (!allow) {
    if (steps.closeGuide) steps.closeGuide();
    if (steps.stopEngine) steps.stopEngine();
    if (steps.haltRecorder) steps.haltRecorder();
    if (OnTerminalOff) OnTerminalOff();
  }
  changed();
  return {};
}

Status Service::SetGrant(std::string_view name, bool on) {
  if (!knownGrant(name)) return fail("unknown grant");
  {
    std::lock_guard lock(mu_);
    auto next = grants_;
    next[std::string(name)] = on ? "on" : "off";
    // Under the state mutex, so this process never has two writers of the file and a re-read
    // never installs a copy older than what was just written.
    if (auto saved = SaveGrants(cfg_.Dir, next); !saved) return saved;
    grants_ = std::move(next);
  }
  if (!on) grantsWentOff(name == "physical", name == "terminal");
  changed();
  return {};
}

void Service::ReloadGrants() {
  bool physicalOff = false;
  bool terminalOff = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    auto fresh = LoadGrants(cfg_.Dir);
    if (fresh == grants_) return;
    physicalOff = !isOff(grants_, "physical") && isOff(fresh, "physical");
    terminalOff = !isOff(grants_, "terminal") && isOff(fresh, "terminal");
    grants_ = std::move(fresh);
  }
  grantsWentOff(physicalOff, terminalOff);
  changed();
}

void Service::WatchGrants(const Context& ctx, std::chrono::milliseconds interval) {
  if (interval <= std::chrono::milliseconds::zero()) interval = std::chrono::seconds(1);
  while (!ctx.wait_for(interval)) ReloadGrants();
}

void Service::grantsWentOff(bool physical, bool terminal) {
  if (physical && steps.killPhysical) steps.killPhysical();
  if (terminal && OnTerminalOff) OnTerminalOff();
}

bool Service::TerminalOn() const {
  std::lock_guard lock(mu_);
  return grantLocked("terminal") != "off";
}

std::map<std::string, std::string> Service::Grants() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  for (std::string_view name : kGrantNames) out[std::string(name)] = grantLocked(name);
  return out;
}

std::string Service::grantLocked(std::string_view name) const {
  auto it = grants_.find(std::string(name));
  return it != grants_.end() && it->second == "off" ? "off" : "on";
}

desktop::State Service::State() const {
  std::lock_guard lock(mu_);
  return stateLocked();
}

desktop::State Service::stateLocked() const {
  desktop::State s;
  s.Allowed = consent_.Choice == "allowed";
  s.EngineVersion = cfg_.Version;
  s.Terminal = grantLocked("terminal") != "off";
  if (cfg_.Available) {
    s.Engine = failed_ ? "failed" : "ready";
    for (std::string_view name : kGrantNames) s.Grants[std::string(name)] = grantLocked(name);
    const bool mac = cfg_.OS == Os::darwin;
    s.Perm = mac ? perm_ : "granted";
    s.Screen = mac ? screen_ : "granted";
  }
  return s;
}

void Service::publish(bool always) {
  std::lock_guard lock(pubMu_);
  desktop::State now = State();
  if (!always && sent_ && *sent_ == now) return;
  sent_ = now;
  if (OnState) OnState(now);
}

void Service::SendState() { publish(true); }

void Service::Activate(bool announce) {
  bool standing = false;
  {
    std::lock_guard lock(mu_);
    standing = consent_.Choice == "allowed" && cfg_.Available;
  }
  if (standing && cfg_.OS == Os::darwin && steps.macPermissions) {
    steps.macPermissions(announce);
    return;
  }
  changed();
  if (standing && announce && (cfg_.OS == Os::windows || cfg_.OS == Os::linux) && OnGranted) OnGranted();
}

void Service::SetFailed(bool failed) {
  {
    std::lock_guard lock(mu_);
    if (failed_ == failed) return;
    failed_ = failed;
  }
  changed();
}

void Service::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

std::uint64_t Service::Generation() const {
  std::lock_guard lock(mu_);
  return gen_;
}

}  // namespace qb::desktop
