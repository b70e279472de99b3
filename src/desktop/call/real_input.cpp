// Real keyboard and mouse input: it goes only to the app that was asked for, only once that app
// is verifiably in front and nobody is typing, and the window that was in front before is put
// back afterwards. Screen points are checked against the window they must land in.

#include <algorithm>
#include <charconv>
#include <thread>

#include "base/strings.hpp"
#include "base/text.hpp"
#include "desktop/call/finish.hpp"
#include "desktop/call/listing.hpp"
#include "desktop/call/pipeline.hpp"
#include "desktop/call/pipeline_parts.hpp"
#include "desktop/gates/names.hpp"

namespace qb::desktop {
namespace {

using base::cutBytes;
using base::trimAsciiSpace;

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace json = boost::json;

constexpr std::string_view kIdleUnreadable =
    "could not check whether someone is using the keyboard or mouse, so no keys were sent";
constexpr auto kOwnInputGrace = 300ms;
constexpr int kFrontLooks = 4;

// Shortest decimal form of a number ("8", "1.2", "-3.5").
std::string shortNum(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

std::string seconds(std::chrono::milliseconds d) {
  return shortNum(static_cast<double>(d.count()) / 1000.0) + " s";
}

std::string pointText(const std::pair<double, double>& p) {
  return shortNum(p.first) + "," + shortNum(p.second);
}

bool isPromptOwner(const platform::FrontInfo& f) {
  return std::ranges::any_of(f.owners, [](const std::string& o) { return promptApp(o); });
}

}  // namespace

bool Pipeline::ownInput(Steady::time_point at) const {
  std::lock_guard lock(mu_);
  if (ownFrom_ == Steady::time_point{}) return false;
  return at >= ownFrom_ && at <= ownTo_ + kOwnInputGrace;
}

CallResult Pipeline::waitHuman() {
  if (!cfg_.ops.humanIdle) return {};
  const auto deadline = Steady::now() + cfg_.humanWait;
  for (;;) {
    auto idle = cfg_.ops.humanIdle();
    const auto now = Steady::now();
    if (!idle) return CallResult::refuse(kEngineFailed, kIdleUnreadable);
    if (ownInput(now - *idle) || *idle >= cfg_.humanQuiet) return {};
    if (now >= deadline) {
      return CallResult::refuse(
          kToolDenied,
          "someone is typing or clicking on this computer right now, so no keys were sent; try "
          "again in a moment (waited " +
              seconds(cfg_.humanWait) + " for a " + seconds(cfg_.humanQuiet) + " pause)");
    }
    const auto missing = cfg_.humanQuiet - *idle;
    const auto nap = std::min<Steady::duration>(
        deadline - now, std::max<Steady::duration>(cfg_.humanPoll, missing));
    std::this_thread::sleep_for(nap);
  }
}

Result<ToolAnswer> Pipeline::sendReal(const std::shared_ptr<Engine>& target, std::string_view tool,
                                      const json::object& args, std::chrono::milliseconds timeout) {
  const auto from = Steady::now();
  auto answer = target->callTool(tool, args, timeout);
  std::lock_guard lock(mu_);
  ownFrom_ = from;
  ownTo_ = Steady::now();
  return answer;
}

CallResult Pipeline::keyGate(const std::shared_ptr<Engine>& eng,
                             const std::shared_ptr<Engine>& target, const Request& req,
                             std::chrono::milliseconds timeout, std::unique_ptr<Held>& held) {
  const std::string app = req.app.empty() ? req.refApp : req.app;
  if (app.empty()) return CallResult::refuse(kAppRequired, "real keys need the app they go to");
  if (!cfg_.ops.front)
    return CallResult::refuse(kToolDenied, "real keys are not available in this build");
  if (CallResult h = waitHuman(); !h.empty()) return h;

  held = std::make_unique<Held>();
  held->target = app;
  held->start = Steady::now();
  held->refocus = target;
  held->timeout = timeout;
  if (cfg_.ops.activate) {
    if (auto f = cfg_.ops.front()) {
      held->previous = *f;
      if (cfg_.os == Os::kWindows && f->pid > 0) {
        if (auto all = eng->callTool("desktop_list_windows", json::object{}, timeout);
            all && !all->isError) {
          for (const WindowInfo& w :
               listedWindows(all->content).value_or(std::vector<WindowInfo>{})) {
            if (w.pid == f->pid && w.focused) {
              held->previous->windowId = w.id;
              held->previous->app = w.appName;
              break;
            }
          }
        }
      }
    }
  }

  // Bring the target to the front.
  const bool headed = req.headed;
  json::object focus{{"app", app}};
  if (!req.windowId.empty()) focus["window_id"] = req.windowId;
  auto focusOnce = [&]() -> Result<ToolAnswer> {
    if (headed && cfg_.os == Os::kWindows)
      return sendReal(target, "desktop_focus_window", focus, timeout);
    return (headed ? target : eng)->callTool("desktop_focus_window", focus, timeout);
  };
  auto transport = [&](const Error& e) {
    return transportErr(eng, headed && target != eng ? target : nullptr, e);
  };
  auto focused = focusOnce();
  if (!focused) return transport(focused.error());
  if (focused->isError) {
    auto launched =
        (headed ? target : eng)
            ->callTool("desktop_launch", json::object{{"app", app}, {"activate", true}}, timeout);
    if (!launched) return transport(launched.error());
    if (launched->isError)
      return finishOn(eng, "desktop_focus_window", req, std::move(*focused), false);
    if (!req.windowId.empty()) {
      auto again = focusOnce();
      if (!again) return transport(again.error());
      if (again->isError)
        return finishOn(eng, "desktop_focus_window", req, std::move(*again), false);
    }
  }

  auto listed = eng->callTool("desktop_list_windows", json::object{{"app", app}}, timeout);
  if (!listed) return engines_.engineErr(eng, listed.error());
  const auto windows = listed->isError ? std::nullopt : listedWindows(listed->content);
  if (!windows) return CallResult::refuse(kEngineFailed, "could not read the windows of the app");
  for (const WindowInfo& w : *windows) {
    if (w.pid <= 0) continue;
    if (!req.windowId.empty() && w.id != req.windowId) continue;
    held->pids.push_back(w.pid);
  }
  if (held->pids.empty()) {
    return CallResult::refuse(kToolDenied,
                              "that app has no window on screen, so no keys were sent; open one "
                              "first (desktop_app launch)");
  }
  std::string frontName;
  for (int look = 0; look < kFrontLooks; ++look) {
    if (look > 0) std::this_thread::sleep_for(cfg_.frontPoll);
    auto f = cfg_.ops.front();
    if (!f) {
      return CallResult::refuse(kEngineFailed,
                                "could not check which app is in front, so no keys were sent");
    }
    if (isPromptOwner(*f)) {
      return CallResult::refuse(kBlockedApp,
                                "a macOS permission prompt is on screen, so no keys were sent; "
                                "try again after it is answered");
    }
    if (held->targetHas(f->pid)) return heldCheck(*held);
    frontName = f->name;
  }
  return CallResult::refuse(
      kToolDenied,
      (frontName.empty() ? std::string("another app") : std::string(cutBytes(frontName, 60))) +
          " stayed in front instead of " + std::string(cutBytes(app, 60)) +
          ", so no keys were sent. Try again");
}

CallResult Pipeline::heldCheck(const Held& held) {
  if (!cfg_.ops.humanIdle) return {};
  auto idle = cfg_.ops.humanIdle();
  if (!idle) return CallResult::refuse(kEngineFailed, kIdleUnreadable);
  const auto last = Steady::now() - *idle;
  if (!ownInput(last) && last > held.start) {
    return CallResult::refuse(
        kToolDenied,
        "someone is typing or clicking on this computer right now, so no keys were sent; try "
        "again in a moment (a key or click came in while " +
            std::string(cutBytes(held.target, 60)) + " was being brought to the front)");
  }
  return {};
}

void Pipeline::heldDone(Held& held) {
  if (!held.previous) return;
  const platform::FrontInfo& prev = *held.previous;
  if (!cfg_.ops.activate && prev.windowId.empty()) return;
  if (prev.pid < 1 || held.targetHas(prev.pid)) return;
  if (promptApp(prev.name) || promptApp(prev.bundleId)) return;
  if (!cfg_.ops.front) return;
  auto f = cfg_.ops.front();
  // The person moved on: leave their choice alone.
  if (!f || !held.targetHas(f->pid)) return;
  if (!prev.windowId.empty() && held.refocus) {
    json::object args{{"window_id", prev.windowId}};
    if (!prev.app.empty()) args["app"] = prev.app;
    auto back = held.refocus->callTool("desktop_focus_window", args, held.timeout);
    if (back && !back->isError) {
      if (auto now = cfg_.ops.front(); now && now->pid == prev.pid) return;
    }
  }
  if (cfg_.ops.activate) (void)cfg_.ops.activate(prev);
}

CallResult Pipeline::pointerGate(const std::shared_ptr<Engine>& eng,
                                 const std::shared_ptr<Engine>& target, const Request& req,
                                 std::chrono::milliseconds timeout) {
  if (cfg_.os != Os::kDarwin) {
    return CallResult::refuse(
        kToolDenied,
        "screen coordinates work on macOS only for now; use a ref from desktop_snapshot");
  }
  if (!cfg_.ops.pointAt)
    return CallResult::refuse(kToolDenied, "screen coordinates are not available in this build");
  auto listed = eng->callTool("desktop_list_windows", json::object{{"app", req.app}}, timeout);
  if (!listed) return engines_.engineErr(eng, listed.error());
  std::optional<WindowInfo> win;
  for (const WindowInfo& w : listedWindows(listed->content).value_or(std::vector<WindowInfo>{}))
    if (w.id == req.windowId) win = w;
  if (!win) {
    return CallResult::refuse(
        kUnknownRef,
        "window_id is not a window of this app. Use only ids from desktop_list_windows");
  }
  if (blocked(win->appName) || promptApp(win->appName))
    return CallResult::refuse(kBlockedApp, "this window belongs to a blocked app");
  if (!win->visible || !win->bounds || win->pid < 1) {
    return CallResult::refuse(kToolDenied,
                              "that window is not on screen; bring it up with desktop_app launch "
                              "(activate) or desktop_focus_window, then list the windows again");
  }
  const Bounds& b = *win->bounds;
  for (const auto& p : req.points) {
    if (p.first < b.x || p.first >= b.x + b.width || p.second < b.y || p.second >= b.y + b.height) {
      return CallResult::refuse(
          kToolDenied, "the point " + pointText(p) + " is outside that window (x " + shortNum(b.x) +
                           "~" + shortNum(b.x + b.width) + ", y " + shortNum(b.y) + "~" +
                           shortNum(b.y + b.height) + ", screen points)");
    }
  }
  const bool physical = req.headed && target != eng;
  auto focused =
      (physical ? target : eng)
          ->callTool("desktop_focus_window",
                     json::object{{"app", req.app}, {"window_id", req.windowId}}, timeout);
  if (!focused) return transportErr(eng, physical ? target : nullptr, focused.error());
  if (focused->isError)
    return finishOn(eng, "desktop_focus_window", req, std::move(*focused), false);
  for (const auto& p : req.points) {
    auto owner = cfg_.ops.pointAt(p.first, p.second);
    if (!owner)
      return CallResult::refuse(kEngineFailed,
                                "could not check what is on screen at " + pointText(p));
    if (blocked(owner->owner) || promptApp(owner->owner))
      return CallResult::refuse(kBlockedApp, "a blocked app's window is on top at " + pointText(p));
    if (owner->pid != win->pid) {
      return CallResult::refuse(
          kToolDenied,
          (owner->owner.empty() ? std::string("another window")
                                : "a window of " + std::string(cutBytes(owner->owner, 60))) +
              " is on top at " + pointText(p) + "; act on a ref from desktop_snapshot instead");
    }
  }
  return {};
}

CallResult Pipeline::realInputFallback(const std::shared_ptr<Engine>& eng, std::string_view tool,
                                       Request& req, std::chrono::milliseconds timeout) {
  Request physical = req;
  physical.grant = "physical";
  if (CallResult g = grantCheck(physical); !g.empty()) return g;
  auto [phys, failed] = engines_.physicalEngine(eng);
  if (!phys) return failed;
  req.headed = true;
  HeldGuard front(*this);
  if (CallResult g = keyGate(eng, phys, req, timeout, front.held); !g.empty()) return g;
  auto answer = sendReal(phys, tool, engineArgs(req), timeout);
  if (!answer) return engines_.physicalErr(eng, phys, answer.error());
  CallResult r = finishOn(eng, tool, req, std::move(*answer), false);
  if (r.ok) r.via = "physical";
  return r;
}

CallResult Pipeline::focusFallback(const std::shared_ptr<Engine>& eng, std::string_view tool,
                                   const Request& req, std::chrono::milliseconds timeout) {
  if (CallResult h = waitHuman(); !h.empty()) return h;
  auto [phys, failed] = engines_.physicalEngine(eng);
  if (!phys) return failed;
  const json::object args = engineArgs(req);
  auto answer = cfg_.os == Os::kWindows ? sendReal(phys, tool, args, timeout)
                                        : phys->callTool(tool, args, timeout);
  if (!answer) return engines_.physicalErr(eng, phys, answer.error());
  CallResult r = finishOn(eng, tool, req, std::move(*answer), false);
  if (r.ok) r.via = "physical";
  return r;
}

}  // namespace qb::desktop
