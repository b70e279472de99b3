/*
 * Reads macOS permission state by running the engine's "permissions" command and stores it in the
 * shared Service, which publishes each change. When access is missing, a guide task opens the
 * engine's guide and polls until accessibility is granted, the guide times out or it is cancelled.
 * After that it may wait for screen recording and fire onGranted once. gate and permDenied turn
 * missing permissions into refusals and start the guide. mu_ guards the guide flags, the id, the
 * throttle times and closed_, and close cancels and joins every guide task.
 */
#include "desktop/perms/perms.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cctype>
#include <optional>
#include <utility>

#include "base/durations.hpp"
#include "base/json_read.hpp"
#include "desktop/call/envelope.hpp"
#include "desktop/engine/engines.hpp"
#include "desktop/service.hpp"

namespace qb::desktop {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace json = boost::json;

// Bounds each run of the command, the blocking guide run included.
constexpr auto kPermissionsTimeout = 20s;

PermsConfig withDefaults(PermsConfig c) {
  // Defaults: poll every 3 s, keep a guide open for 10 min, and start an unforced guide at most
  // every 2 min.
  c.pollEvery = base::orDefault(c.pollEvery, std::chrono::milliseconds(3s));
  c.guideFor = base::orDefault(c.guideFor, std::chrono::milliseconds(10min));
  c.guideEvery = base::orDefault(c.guideEvery, std::chrono::milliseconds(2min));
  return c;
}

bool containsNoCase(std::string_view text, std::string_view word) {
  auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
  // Per-byte lower-casing on both sides makes the search ASCII case-insensitive.
  return std::ranges::search(text, word, {}, lower, lower).begin() != text.end();
}

// "granted" when the member says so; `absent` when there is no state at all.
std::string stateOf(const json::object* data, std::string_view key, std::string_view absent) {
  base::JsonFields f;
  const json::object* o = f.obj(data, key);
  const std::string_view s = f.str(o, "state");
  if (!o || (s.empty() && !f.ok)) return std::string(absent);
  if (s.empty()) return std::string(absent);
  // Any state other than "granted" reads as "denied": "not_determined" gives "denied".
  return s == "granted" ? "granted" : "denied";
}

}  // namespace

Result<PermStates> decodePermissions(std::string_view out) {
  boost::system::error_code ec;
  json::value v = json::parse(out, ec);
  if (ec || !v.is_object()) return fail("권한 결과를 읽지 못했습니다");
  base::JsonFields f;
  const json::object* data = f.obj(&v.as_object(), "data");
  PermStates s;
  s.perm = stateOf(data, "accessibility", "");
  // Accessibility must be present; a missing screen-recording state becomes "unknown" instead.
  if (s.perm.empty()) return fail("권한 결과에 손쉬운 사용이 없습니다");
  s.screen = stateOf(data, "screen_recording", "unknown");
  return s;
}

Perms::Perms(PermsConfig cfg, Service& state, Engines& engines)
    : cfg_(withDefaults(std::move(cfg))), state_(state), engines_(engines) {}

Perms::~Perms() { close(); }

Result<PermStates> Perms::readPerms() {
  // A missing engine fails with its path error before anything is run.
  if (auto path = engines_.enginePath(); !path) return fail(path.error());
  auto out = engines_.runCli(kPermissionsTimeout, {"permissions"});
  if (!out) return fail(out.error());
  return decodePermissions(*out);
}

Status Perms::check() {
  auto read = readPerms();
  if (!read) return fail(read.error());
  setPerms(read->perm, read->screen);
  return {};
}

Status Perms::checkPerms() {
  // Nothing is read while the service does not allow computer control, and that still counts as
  // success.
  if (!state_.allowed()) return {};
  return probePerms();
}

Status Perms::probePerms() {
  if (!cfg_.available || !isMac()) return {};
  return check();
}

void Perms::setPerms(std::string_view perm, std::string_view screen) {
  const Service::PermChange c = state_.storePerms(perm, screen);
  // New grants apply only to new processes: the next call starts a fresh engine.
  if (c.granted) {
    // The retired engine is the current one only; later calls start a new engine process.
    if (auto eng = engines_.forgetCurrent()) engines_.retire(eng, false);
  }
  state_.publishChange();
  // onPermLost runs after publishing, and only when storePerms reports a loss.
  if (c.lost && onPermLost) onPermLost();
}

void Perms::setScreenDenied() { setPerms("", "denied"); }

bool Perms::guideOpen() const {
  std::lock_guard lock(mu_);
  return guideOpen_;
}

void Perms::startGuide(bool force) {
  Context stop;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // No guide after close, and never two at once.
    if (closed_ || state_.isClosed() || guideOpen_) return;
    const auto now = Steady::now();
    // Unforced starts are throttled by guideEvery; the first start always passes because
    // lastGuide_ is still the zero time point.
    if (!force && lastGuide_ != Steady::time_point{} && now - lastGuide_ < cfg_.guideEvery) return;
    guideOpen_ = true;
    lastGuide_ = now;
    guideStop_ = Context::background().withCancel();
    stop = guideStop_;
    // The new id lets an older task see that it no longer owns the open guide.
    id = ++guideId_;
  }
  state_.publishChange();
  (void)guides_.spawn([this, stop, id] { guideTask(stop, id); });
}

void Perms::guideTask(const Context& stop, std::uint64_t id) {
  const auto deadline = Steady::now() + cfg_.guideFor;
  // Decided before the guide runs: onGranted is armed only when something was missing at the
  // start.
  const bool armed = state_.perm() != "granted" || state_.screen() == "denied";
  if (armed) {
    std::lock_guard lock(mu_);
    connectArmed_ = true;
  }
  (void)engines_.runCli(kPermissionsTimeout, {"permissions", "--guide"});
  auto endGuide = [&] {
    std::lock_guard lock(mu_);
    if (guideId_ != id || !guideOpen_) return false;
    guideOpen_ = false;
    return true;
  };
  while (Steady::now() < deadline) {
    // Cancellation returns at once; closeGuide has already cleared the flags.
    if (stop.waitFor(cfg_.pollEvery)) return;
    (void)check();
    // Only accessibility ends the guide early; the screen state is waited on afterwards.
    if (state_.perm() != "granted") continue;
    const bool current = endGuide();
    state_.publishChange();
    if (current && armed && state_.onGranted && waitScreen(stop, deadline)) {
      bool fire = false;
      {
        std::lock_guard lock(mu_);
        // The exchange consumes the arming, so onGranted fires at most once per arming, and not at
        // all after closeGuide cleared it.
        fire = std::exchange(connectArmed_, false);
      }
      if (fire) state_.onGranted();
    }
    return;
  }
  if (endGuide()) state_.publishChange();
}

bool Perms::waitScreen(const Context& stop, Steady::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    // Only one screen wait runs at a time; a second caller gets false at once.
    if (screenWait_) return false;
    screenWait_ = true;
  }
  bool ok = false;
  for (;;) {
    if (state_.screen() != "denied") {
      ok = true;
      break;
    }
    // Gives up when control is no longer allowed, the service closed, the deadline passed or the
    // stop context was cancelled.
    if (!state_.allowed() || state_.isClosed() || Steady::now() >= deadline) break;
    if (stop.waitFor(cfg_.pollEvery)) break;
    (void)check();
  }
  std::lock_guard lock(mu_);
  screenWait_ = false;
  return ok;
}

void Perms::openPage(std::string_view page) {
  if (!cfg_.openSettings) return;
  if (auto opened = cfg_.openSettings(std::string(page)); !opened && cfg_.log)
    cfg_.log("설정 화면을 열지 못함: " + opened.error().text());
}

void Perms::activate(bool announce) {
  if (!check()) {
    // Published even on failure.
    state_.publishChange();
    return;
  }
  const bool ax = state_.perm() == "granted";
  if (ax && state_.screen() != "denied") {
    if (announce && state_.onGranted) state_.onGranted();
    return;
  }
  if (!announce) return;
  // Opens the page for the missing permission (accessibility first) and forces a guide past the
  // throttle.
  openPage(ax ? kScreenPage : kAxPage);
  startGuide(true);
}

void Perms::openGuideFor(std::string_view which) {
  if (!state_.allowed() || !cfg_.available || !isMac()) return;
  std::string_view page;
  if (which == "ax") {
    page = kAxPage;
  } else if (which == "screen") {
    page = kScreenPage;
  } else {
    // Any other value picks the page for whichever permission is still missing, accessibility
    // first.
    page = state_.perm() == "granted" ? kScreenPage : kAxPage;
  }
  openPage(page);
  if (which == "ax" && state_.perm() == "granted") return;
  // Screen "unknown" still starts a guide; only "granted" skips it.
  if (which == "screen" && state_.screen() == "granted") return;
  startGuide(true);
}

std::string Perms::resetPerm(std::string_view which) {
  // Returns "" when a reset and guide began, otherwise "bad", "unsupported", "unknown", "granted"
  // or "failed: " with the error text.
  if (which != "ax" && which != "screen") return "bad";
  if (!state_.allowed() || !cfg_.available || !isMac() || !cfg_.resetPerm) return "unsupported";
  auto read = readPerms();
  if (!read) return "unknown";
  const std::string& now = which == "ax" ? read->perm : read->screen;
  if (now == "denied") {
    if (auto reset = cfg_.resetPerm(which == "ax" ? "Accessibility" : "ScreenCapture"); !reset)
      return "failed: " + reset.error().text();
    openPage(which == "ax" ? kAxPage : kScreenPage);
    startGuide(true);
    return {};
  }
  if (now == "granted") {
    // Already granted: the fresh states are stored, which may retire the engine.
    setPerms(read->perm, read->screen);
    return "granted";
  }
  return "unknown";
}

void Perms::screenNeeded() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || state_.isClosed()) return;
    const auto now = Steady::now();
    // Throttled like unforced guides; the first request always passes.
    if (lastScreenAsk_ != Steady::time_point{} && now - lastScreenAsk_ < cfg_.guideEvery) return;
    lastScreenAsk_ = now;
  }
  state_.publishChange();
  if (onScreenNeeded) onScreenNeeded();
}

CallResult Perms::gate(std::string_view tool) {
  if (!isMac()) return {};
  bool checked = false;
  // A stored grant is trusted without running the command; checked spares a second run below.
  if (state_.perm() != "granted") {
    if (!check()) return CallResult::refuse(kEngineFailed, "could not check permissions");
    checked = true;
    if (state_.perm() != "granted") {
      startGuide(false);
      return CallResult::refuse(kPermDenied, kAxText);
    }
  }
  // Capture tools need screen recording "granted": "unknown" is refused too.
  if ((tool == "desktop_screenshot" || tool == "desktop_record") && state_.screen() != "granted") {
    if (!checked && !check())
      return CallResult::refuse(kEngineFailed, "could not check permissions");
    if (state_.screen() != "granted") return CallResult::refuse(kScreenDenied, kScreenText);
  }
  return {};
}

CallResult Perms::permDenied(std::string_view tool, const std::vector<Content>& items) {
  const std::optional<Envelope> env = readEnvelope(items);
  const std::string message = env && env->error ? env->error->message : std::string();
  // A screenshot failure whose message mentions "screen" is blamed on screen recording alone.
  if (tool == "desktop_screenshot" && containsNoCase(message, "screen")) {
    setPerms("", "denied");
    return CallResult::refuse(kScreenDenied, kScreenText);
  }
  if (auto read = readPerms(); read && read->perm != "granted") startGuide(false);
  // Accessibility is stored as denied even when the fresh read said granted.
  setPerms("denied", "");
  return CallResult::refuse(kPermDenied, kAxText);
}

void Perms::closeGuide() {
  Context stop;
  {
    std::lock_guard lock(mu_);
    stop = guideStop_;
    guideOpen_ = false;
    connectArmed_ = false;
  }
  // Cancelled outside the lock; a waiting guide task wakes and returns.
  stop.cancel();
}

void Perms::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  closeGuide();
  guides_.requestStop();
  // Waits for running guide tasks; a second close returns early through closed_.
  guides_.join();
}

}  // namespace qb::desktop
