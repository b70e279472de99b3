#include "desktop/call/pipeline.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <utility>

#include "base/durations.hpp"
#include "base/strings.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"
#include "desktop/call/call_log.hpp"
#include "desktop/call/envelope.hpp"
#include "desktop/call/finish.hpp"
#include "desktop/call/listing.hpp"
#include "desktop/call/pipeline_parts.hpp"
#include "desktop/gates/names.hpp"
#include "desktop/gates/prompt.hpp"
#include "desktop/gates/signals.hpp"
#include "desktop/perms/perms.hpp"
#include "desktop/service.hpp"

namespace qb::desktop {
namespace {

using base::cutBytes;
using base::trimAsciiSpace;

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace json = boost::json;

PipelineConfig withDefaults(PipelineConfig c) {
  c.callTimeout = base::orDefault(c.callTimeout, std::chrono::milliseconds(60s));
  c.waitSlack = base::orDefault(c.waitSlack, std::chrono::milliseconds(5s));
  c.frontPoll = base::orDefault(c.frontPoll, std::chrono::milliseconds(150ms));
  c.humanQuiet = base::orDefault(c.humanQuiet, std::chrono::milliseconds(1200ms));
  c.humanWait = base::orDefault(c.humanWait, std::chrono::milliseconds(8s));
  c.humanPoll = base::orDefault(c.humanPoll, std::chrono::milliseconds(250ms));
  c.pasteSettle = base::orDefault(c.pasteSettle, std::chrono::milliseconds(700ms));
  if (!c.now) c.now = [] { return std::chrono::system_clock::now(); };
  return c;
}

constexpr std::string_view kNotListed = "this tool is not on the allowed list";
constexpr std::string_view kPhysicalOnlyMacWin =
    "real keyboard and mouse input works on macOS and Windows only; use the accessibility actions "
    "(without headed)";
constexpr std::string_view kGrantOff = "the person turned this off in the Quorbel app";
constexpr std::string_view kPreviousRunning = "not run: the previous call has not finished";
constexpr std::string_view kDropped = "not run: the server connection dropped";
constexpr std::string_view kUnknownSnapshot =
    "this ref is not from a snapshot this app made. Start again with desktop_snapshot";
constexpr std::string_view kAppBlocked = "this app is blocked";
constexpr std::string_view kWindowBlocked = "this window belongs to a blocked app";
constexpr std::string_view kUnknownWindow =
    "unknown window id. Use only ids from desktop_list_windows";
constexpr std::string_view kNoRecorder =
    R"({"error":"unsupported","message":"The app on this computer does not record"})";

// The action member of a record call's arguments, trimmed; empty when absent or not a string.
std::string recordAction(const Request& req) {
  const auto* a = req.args.if_contains("action");
  if (!a || !a->is_string()) return {};
  return std::string(trimAsciiSpace(a->as_string()));
}

}  // namespace

Pipeline::Pipeline(PipelineConfig cfg, Service& state, Engines& engines, Perms& perms)
    : cfg_(withDefaults(std::move(cfg))),
      state_(state),
      engines_(engines),
      perms_(perms),
      turn_(std::make_unique<Turn>()) {}

Pipeline::~Pipeline() = default;

int Pipeline::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

bool Pipeline::busy() const {
  if (pending() > 0) return true;
  return cfg_.recorder && cfg_.recorder->busy();
}

bool Pipeline::blocked(std::string_view name) const {
  return blockedApp(name) || (terminalApp(name) && !state_.terminalOn());
}

CallResult Pipeline::grantCheck(const Request& req) const {
  if (req.grant.empty()) return {};
  if (req.grant == "physical" && cfg_.os != Os::kDarwin && cfg_.os != Os::kWindows)
    return CallResult::refuse(kToolDenied, kPhysicalOnlyMacWin);
  const auto grants = state_.grants();
  if (auto it = grants.find(req.grant); it != grants.end() && it->second == "off")
    return CallResult::refuse(kGrantNeeded, kGrantOff);
  return {};
}

CallResult Pipeline::call(const Context& cancel, std::string_view tool, std::string_view args) {
  const auto started = Steady::now();
  const std::string logTool(cutBytes(tool, 64));
  std::string logApp;
  bool logHeaded = false;
  Request req;
  CallResult r = [&]() -> CallResult {
    const ToolSpec* spec = findTool(tool);
    if (!spec) return CallResult::refuse(kToolDenied, kNotListed);
    CallResult checked = checkArgs(
        tool, args, [this](std::string_view n) { return blocked(n); }, *spec, req);
    if (tool == "desktop_record" && checked.empty()) {
      const std::string action = recordAction(req);
      if (action == "status" || action == "stop") return record(cancel, req);
    }
    if (!state_.allowed()) return CallResult::refuse(kNotAllowed);
    if (loggableApp(req.app)) logApp = req.app;
    logHeaded = req.headed;
    if (!checked.empty()) return checked;
    if (!cfg_.available) return CallResult::refuse(kEngineMissing);
    if (perms_.guideOpen()) return CallResult::refuse(kGuideOpen);
    if (tool == "desktop_record") return record(cancel, req);
    if (cfg_.os == Os::kWindows && keyTool(tool)) {
      req.headed = true;
      logHeaded = true;
      if (req.grant.empty()) req.grant = "physical";
    }
    if (CallResult g = grantCheck(req); !g.empty()) return g;
    return admitAndRun(cancel, started, tool, req, *spec);
  }();
  if (logApp.empty() && loggableApp(req.refApp)) logApp = req.refApp;
  writeLog(logTool, logApp, logHeaded || r.via == "physical", r);
  return r;
}

CallResult Pipeline::admitAndRun(const Context& cancel, Steady::time_point started,
                                 std::string_view tool, Request& req, const ToolSpec& spec) {
  {
    std::lock_guard lock(mu_);
    if (pending_ >= kMaxAdmitted) return CallResult::refuse(kBusy);
    ++pending_;
  }
  struct Release {
    Pipeline* p;
    ~Release() {
      std::lock_guard lock(p->mu_);
      --p->pending_;
    }
  } release{this};

  const auto deadline = started + cfg_.callTimeout;
  if (!turn_->slot.popUntil(cancel, deadline)) {
    if (cancel.done()) return CallResult::refuse(kTimeout, kDropped);
    return CallResult::refuse(kTimeout, kPreviousRunning);
  }
  Turn::Hold hold(turn_.get());
  if (cancel.done()) return CallResult::refuse(kTimeout, kDropped);
  return run(tool, req, spec);
}

CallResult Pipeline::run(std::string_view tool, Request& req, const ToolSpec& spec) {
  if (CallResult p = perms_.gate(tool); !p.empty()) return p;

  if (!req.refs.empty()) {
    const std::shared_ptr<Engine> cur = engines_.current();
    if (!cur || cur->isDead()) return CallResult::refuse(kUnknownRef, kUnknownSnapshot);
    EngineBook& book = cur->book();
    std::lock_guard lock(book.mu);
    for (std::size_t i = 0; i < req.refs.size(); ++i) {
      auto it = book.snaps.find(req.refs[i]);
      if (it == book.snaps.end()) return CallResult::refuse(kUnknownRef, kUnknownSnapshot);
      if (blocked(it->second)) return CallResult::refuse(kBlockedApp, kAppBlocked);
      if (i == 0) req.refApp = it->second;
    }
  }

  auto [eng, failed] = engines_.engine();
  if (!eng) return failed;

  std::chrono::milliseconds timeout = cfg_.callTimeout;
  if (tool == "desktop_wait" && req.waitMs > 0)
    timeout = std::min(std::chrono::milliseconds(req.waitMs) + cfg_.waitSlack, cfg_.callTimeout);

  bool promptNote = false;
  if (spec.preflight && !req.app.empty()) {
    if (CallResult p = preflight(eng, req, timeout, promptNote); !p.empty()) return p;
  }
  if (!req.windowId.empty()) {
    if (CallResult w = lookUpWindow(eng, req, timeout, promptNote); !w.empty()) return w;
  }
  if (CallResult g = grantGate(eng->book(), tool, req, promptNote, spec); !g.empty()) return g;
  if (tool == "desktop_paste") return paste(eng, req, timeout);
  return runOn(eng, tool, req, promptNote, timeout);
}

CallResult Pipeline::preflight(const std::shared_ptr<Engine>& eng, const Request& req,
                               std::chrono::milliseconds timeout, bool& promptNote) {
  auto answer = eng->callTool("desktop_list_apps", json::object{{"app", req.app}}, timeout);
  if (!answer) return engines_.engineErr(eng, answer.error());
  if (answer->isError) {
    if (engineCode(answer->content) == "APP_NOT_FOUND") return {};
    return engineFailure("desktop_list_apps", std::move(answer->content), cfg_.os);
  }
  const std::optional<std::vector<AppName>> apps = listedApps(answer->content);
  if (!apps) return CallResult::refuse(kEngineFailed, "could not check the target app");
  for (const AppName& a : *apps) {
    if (blocked(a.name) || blocked(a.bundleId)) return CallResult::refuse(kBlockedApp, kAppBlocked);
    if (promptApp(a.name) || promptApp(a.bundleId)) promptNote = true;
  }
  return {};
}

CallResult Pipeline::lookUpWindow(const std::shared_ptr<Engine>& eng, const Request& req,
                                  std::chrono::milliseconds timeout, bool& promptNote) {
  auto known = [&]() -> std::optional<std::string> {
    EngineBook& book = eng->book();
    std::lock_guard lock(book.mu);
    auto it = book.windows.find(req.windowId);
    if (it == book.windows.end()) return std::nullopt;
    return it->second;
  };
  std::optional<std::string> app = known();
  if (!app) {
    auto answer = eng->callTool("desktop_list_windows", json::object{}, timeout);
    if (!answer) return engines_.engineErr(eng, answer.error());
    if (!answer->isError) noteWindows(eng->book(), answer->content);
    app = known();
  }
  if (!app) return CallResult::refuse(kUnknownRef, kUnknownWindow);
  if (blocked(*app)) return CallResult::refuse(kBlockedApp, kWindowBlocked);
  if (promptApp(*app)) promptNote = true;
  return {};
}

CallResult Pipeline::runOn(const std::shared_ptr<Engine>& eng, std::string_view tool, Request& req,
                           bool promptNote, std::chrono::milliseconds timeout) {
  std::shared_ptr<Engine> target = eng;
  std::shared_ptr<Engine> phys;
  if (req.headed) {
    auto [p, failed] = engines_.physicalEngine(eng);
    if (!p) return failed;
    phys = target = p;
  }
  HeldGuard front(*this);
  if (!req.points.empty()) {
    if (CallResult g = pointerGate(eng, target, req, timeout); !g.empty()) return g;
  }
  if (req.headed && keyTool(tool) && (cfg_.os == Os::kDarwin || cfg_.os == Os::kWindows)) {
    if (CallResult g = keyGate(eng, target, req, timeout, front.held); !g.empty()) return g;
  }

  const json::object args = engineArgs(req);
  if (!req.headed) {
    auto answer = eng->callTool(tool, args, timeout);
    if (!answer) return engines_.engineErr(eng, answer.error());
    if (answer->isError && tool == "desktop_launch") {
      const auto* activate = args.if_contains("activate");
      const std::optional<Envelope> env = readEnvelope(answer->content);
      if (env && focusSteal(*env) && activate && activate->is_bool() && activate->as_bool()) {
        json::object again = args;
        again.erase("activate");
        answer = eng->callTool(tool, again, timeout);
        if (!answer) return engines_.engineErr(eng, answer.error());
      }
    }
    if (answer->isError) {
      const std::optional<Envelope> env = readEnvelope(answer->content);
      if (env && needsForeground(*env, cfg_.os)) {
        if (inputTool(tool)) return realInputFallback(eng, tool, req, timeout);
        if (tool == "desktop_focus_window" && (cfg_.os == Os::kDarwin || cfg_.os == Os::kWindows))
          return focusFallback(eng, tool, req, timeout);
      }
    }
    CallResult r = finishOn(eng, tool, req, std::move(*answer), promptNote);
    if (r.ok && inputTool(tool)) r.via = "background";
    return r;
  }
  auto answer = sendReal(target, tool, args, timeout);
  if (!answer) return engines_.physicalErr(eng, phys, answer.error());
  CallResult r = finishOn(eng, tool, req, std::move(*answer), promptNote);
  if (r.ok) r.via = "physical";
  return r;
}

CallResult Pipeline::finishOn(const std::shared_ptr<Engine>& eng, std::string_view tool,
                              const Request& req, ToolAnswer answer, bool promptNote) {
  if (answer.isError && cfg_.os == Os::kDarwin && engineCode(answer.content) == "PERM_DENIED")
    return perms_.permDenied(tool, answer.content);
  FinishEnv env{.blocked = [this](std::string_view n) { return blocked(n); },
                .book = &eng->book(),
                .promptNote = promptNote,
                .os = cfg_.os};
  return finish(tool, req, std::move(answer.content), answer.isError, env);
}

CallResult Pipeline::record(const Context& cancel, const Request& req) {
  if (!cfg_.recorder) {
    CallResult r;
    r.ok = true;
    r.isError = true;
    r.content.push_back(Content{.type = "text", .text = std::string(kNoRecorder)});
    r.code = "unsupported";
    return r;
  }
  const std::string action = recordAction(req);
  if (cfg_.os == Os::kDarwin && action == "start") {
    if (CallResult g = perms_.gate("desktop_record"); !g.empty()) {
      if (g.error == kScreenDenied) perms_.screenNeeded();
      return g;
    }
  }
  RecordAnswer a = cfg_.recorder->record(cancel, req.args);
  if (action == "start" && !a.isError && !a.screenOff && !state_.allowed()) cfg_.recorder->halt();
  if (a.screenOff) {
    perms_.setScreenDenied();
    perms_.screenNeeded();
    return CallResult::refuse(kScreenDenied, kScreenText);
  }
  CallResult r;
  r.ok = true;
  r.isError = a.isError;
  if (a.isError) {
    boost::system::error_code ec;
    json::value v = json::parse(a.text, ec);
    if (!ec && v.is_object())
      if (const auto* e = v.as_object().if_contains("error"); e && e->is_string())
        r.code = std::string(e->as_string());
  }
  r.content.push_back(Content{.type = "text", .text = std::move(a.text)});
  return r;
}

CallResult Pipeline::transportErr(const std::shared_ptr<Engine>& eng,
                                  const std::shared_ptr<Engine>& phys, const Error& err) {
  if (phys) return engines_.physicalErr(eng, phys, err);
  return engines_.engineErr(eng, err);
}

void Pipeline::writeLog(std::string_view tool, const std::string& app, bool headed,
                        const CallResult& r) const {
  if (cfg_.dir.empty()) return;
  CallLogEntry e;
  e.at = base::rfc3339Local(std::chrono::system_clock::to_time_t(cfg_.now()));
  e.tool = std::string(tool);
  e.app = app;
  e.ok = r.ok && !r.isError;
  e.error = logError(r);
  e.headed = headed;
  appendCallLog(cfg_.dir, e);
}

}  // namespace qb::desktop
