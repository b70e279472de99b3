#include "terminal/service.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/text.hpp"
#include "base/timefmt.hpp"
#include "terminal/history.hpp"

namespace qb::terminal {
namespace {

using std::chrono::milliseconds;

CallResult refusal(std::string code, std::string message) {
  return CallResult{
      .ok = false, .error = std::move(code), .message = std::move(message), .data = {}};
}

CallResult success(boost::json::object data) {
  return CallResult{.ok = true, .error = {}, .message = {}, .data = std::move(data)};
}

// A request the runner refused: the folder is the caller's to fix, anything else the arguments.
CallResult requestError(const Error& e) {
  return refusal(e.is(kBadCwd) ? "bad_cwd" : "bad_args", e.text());
}

CallResult noJob(std::string_view id) {
  return refusal("no_job", "no job " + std::string(id) + " on this computer");
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

std::int64_t msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
}

boost::json::object readData(const JobRead& r) {
  boost::json::object d;
  d["job"] = r.id;
  d["output"] = base::toValidUtf8(r.output);
  d["running"] = r.running;
  d["log"] = r.log;
  if (r.exit) d["exit_code"] = *r.exit;
  if (r.truncated) d["truncated"] = true;
  return d;
}

}  // namespace

boost::json::object toJSON(const CallResult& r) {
  boost::json::object o;
  o["ok"] = r.ok;
  if (r.ok) {
    o["data"] = r.data;
    return o;
  }
  o["error"] = r.error;
  if (!r.message.empty()) o["message"] = r.message;
  return o;
}

Service::Service(std::string appDir, std::function<Gate()> gate, Shell sh,
                 std::shared_ptr<EnvCache> env, ServiceOptions opt)
    : lang_(opt.lang),
      dir_(std::move(appDir)),
      gate_(std::move(gate)),
      sh_(std::move(sh)),
      env_(std::move(env)),
      opt_(std::move(opt)),
      jobs_(dir_ + "/terminal", opt_.jobs, opt_.now),
      sweeps_(opt_.timers ? *opt_.timers : base::timers()) {
  sweeps_.after(milliseconds::zero(), [this] { sweep(); });
}

// The hourly sweep. Closing clears the set, so once the service has closed no sweep touches its
// jobs again.
void Service::sweep() {
  jobs_.sweep();
  sweeps_.after(opt_.sweepEvery, [this] { sweep(); });
}

Service::~Service() { close(); }

std::string Service::stamp() const {
  return base::rfc3339Local(WallClock::to_time_t(opt_.now ? opt_.now() : WallClock::now()));
}

std::optional<CallResult> Service::refused() const {
  const Gate g = gate_ ? gate_() : Gate{};
  if (!g.terminalOn) return refusal("off", "terminal commands are turned off on this computer");
  if (!g.allowed) return refusal("not_allowed", "computer control is not allowed on this computer");
  return std::nullopt;
}

CallResult Service::call(const Context& ctx, std::string_view argsJSON) {
  auto a = parseArgs(argsJSON);
  if (!a) return refusal("bad_args", "arguments are not valid: " + a.error().text());
  if (auto r = refused()) return *r;
  if (a->action == "run") return run(ctx, *a);
  if (a->action != "read" && a->action != "stop")
    return refusal("bad_args", "action must be run, read or stop");
  if (a->job.empty()) return refusal("bad_args", "job is required");
  return a->action == "read" ? read(a->job) : stop(a->job);
}

bool Service::busy() const {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(calls_, [](const auto& c) { return c.second.foreground; });
}

// One call's registration: its cancel function, derived from the caller's token, is what a
// stop-all cancels; gone (and its done signal fired) on every way out.
class Service::admission {
 public:
  admission(Service& s, const Context& ctx, bool foreground) : s_(s), cancel_(ctx.withCancel()) {
    std::lock_guard lock(s_.mu_);
    n_ = ++s_.callSeq_;
    s_.calls_.emplace(n_, CallRun{cancel_, done_, foreground});
  }
  admission(const admission&) = delete;
  admission& operator=(const admission&) = delete;
  ~admission() {
    {
      std::lock_guard lock(s_.mu_);
      s_.calls_.erase(n_);
    }
    done_.cancel();
  }
  const Context& ctx() const { return cancel_; }

 private:
  Service& s_;
  const Context cancel_;
  const Context done_ = Context::background().withCancel();
  std::uint64_t n_ = 0;
};

CallResult Service::run(const Context& ctx, const Args& a) {
  if (blank(a.command)) return refusal("bad_args", "command is required");
  std::string cwd = a.cwd;
  if (cwd.empty()) cwd = opt_.home ? opt_.home() : std::string();
  if (cwd.empty()) return refusal("bad_cwd", "the home folder is unknown; pass cwd");

  milliseconds timeout{0};  // a background job without a time-out runs until it ends or is stopped
  if (!a.background || a.timeoutS >= 1) {
    timeout = a.timeoutS <= 0 ? opt_.run.defaultTimeout
                              : std::min<milliseconds>(
                                    std::chrono::seconds(std::min<std::int64_t>(a.timeoutS, 600)),
                                    opt_.run.maxTimeout);
  }
  RunReq req{.command = a.command,
             .cwd = cwd,
             .timeout = timeout,
             .logDir = jobs_.dir(),
             .noStderr = false};
  if (auto st = checkReq(req); !st) return requestError(st.error());
  if (a.background) {
    const admission call(*this, ctx, false);
    return background(call.ctx(), a, std::move(req));
  }

  std::optional<Slot> slot = jobs_.acquire(false);
  if (!slot) return refusal("busy", std::string(kBusy.text));

  const admission call(*this, ctx, true);
  const Context& runCtx = call.ctx();
  const std::vector<std::string> env = env_->env(runCtx);
  if (opt_.onRun) opt_.onRun(req);
  // The switches may have changed while the environment was read.
  if (auto r = refused()) return *r;

  const std::string at = stamp();
  auto out = terminal::run(runCtx, sh_, env, req, opt_.run);
  if (!out) return requestError(out.error());
  (void)appendHistory(dir_, HistoryEntry{.at = at,
                                         .command = req.command,
                                         .cwd = req.cwd,
                                         .exit = out->exitCode,
                                         .ms = out->ms,
                                         .source = a.source,
                                         .conn = a.conn,
                                         .action = "run",
                                         .timedOut = out->timedOut,
                                         .by = {}});
  std::string output = std::move(out->output);
  if (out->needsPassword) {
    if (!output.empty() && output.back() != '\n') output += '\n';
    output += lang_ == "en" ? "Commands that need a password cannot run here."
                            : "비밀번호가 필요한 명령은 실행할 수 없습니다.";
  }
  boost::json::object data;
  data["exit_code"] = out->exitCode;
  data["output"] = base::toValidUtf8(output);
  data["ms"] = out->ms;
  data["cwd"] = out->cwd;
  data["timed_out"] = out->timedOut;
  if (out->truncated) {
    data["truncated"] = true;
    if (!out->logPath.empty()) data["log"] = out->logPath;
  }
  return success(std::move(data));
}

CallResult Service::background(const Context& ctx, const Args& a, RunReq req) {
  const std::vector<std::string> env = env_->env(ctx);
  if (opt_.onRun) opt_.onRun(req);
  auto id = jobs_.startBackground(sh_, env, req, ctx);
  if (!id)
    return id.error().is(kBusy) ? refusal("busy", id.error().text()) : requestError(id.error());
  if (auto r = refused()) {
    (void)jobs_.stop(*id);
    return *r;
  }
  (void)appendHistory(dir_, HistoryEntry{.at = stamp(),
                                         .command = req.command,
                                         .cwd = req.cwd,
                                         .exit = std::nullopt,
                                         .ms = 0,
                                         .source = a.source,
                                         .conn = a.conn,
                                         .action = "background",
                                         .timedOut = false,
                                         .by = {}});
  boost::json::object data;
  data["job"] = *id;
  data["running"] = true;
  data["cwd"] = req.cwd;
  return success(std::move(data));
}

CallResult Service::read(std::string_view id) {
  auto r = jobs_.read(id);
  if (!r) return noJob(id);
  return success(readData(*r));
}

CallResult Service::stop(std::string_view id) {
  const std::string at = stamp();
  auto s = jobs_.stop(id);
  if (!s) return noJob(id);
  (void)appendHistory(dir_, HistoryEntry{.at = at,
                                         .command = s->command,
                                         .cwd = s->cwd,
                                         .exit = s->read.exit,
                                         .ms = s->ms,
                                         .source = {},
                                         .conn = {},
                                         .action = "stop",
                                         .timedOut = false,
                                         .by = {}});
  return success(readData(s->read));
}

void Service::stopAllFor(std::string_view reason) {
  std::vector<CallRun> runs;
  {
    std::lock_guard lock(mu_);
    for (const auto& [n, r] : calls_) runs.push_back(r);
  }
  for (const auto& r : runs) r.cancel.cancel();

  const auto t0 = Clock::now();
  const std::string at = stamp();
  const std::vector<Stopped> stopped = jobs_.stopAll();
  if (!reason.empty()) {
    const std::int64_t ms = msSince(t0);
    for (const auto& s : stopped) {
      (void)appendHistory(dir_, HistoryEntry{.at = at,
                                             .command = s.command,
                                             .cwd = s.cwd,
                                             .exit = s.exit,
                                             .ms = ms,
                                             .source = {},
                                             .conn = {},
                                             .action = "stop",
                                             .timedOut = false,
                                             .by = std::string(reason)});
    }
  }
  const auto deadline = Clock::now() + opt_.jobs.stopWait;
  for (const auto& r : runs) r.done.waitUntil(deadline);
}

void Service::closeFor(std::string_view reason) {
  std::call_once(closeOnce_, [&] {
    sweeps_.clear();
    stopAllFor(reason);
  });
}

std::unique_ptr<Service> makeService(const std::string& appDir, std::function<Gate()> gate, Os os,
                                     const ProcessEnv& env, ServiceOptions opt) {
  std::function<std::string(std::string_view)> getenv = env.getenv;
  if (!getenv) getenv = [](std::string_view) { return std::string(); };
  const auto lookPath = [&](std::string_view name) -> std::optional<std::string> {
    if (!env.isProgram) return std::nullopt;
    const std::string names[] = {std::string(name)};
    std::string found =
        platform::lookPath(os, platform::splitPathList(os, getenv("PATH")), names, env.isProgram);
    if (found.empty()) return std::nullopt;
    return found;
  };
  Shell sh = pickShell(os, getenv, lookPath);
  EnvOptions eo;
  eo.readTimeout = std::chrono::seconds(5);
  eo.windows = os == Os::kWindows;
  auto cache = std::make_shared<EnvCache>(sh, env.vars, eo);
  return std::make_unique<Service>(appDir, std::move(gate), std::move(sh), std::move(cache),
                                   std::move(opt));
}

}  // namespace qb::terminal
