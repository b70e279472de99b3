/*
 * Queues and runs engine updates. `accept` checks, under one lock, for an existing update, pending
 * sign-ins, the rate window and the engine's command. It then either marks the update started with
 * `startLocked` and spawns it outside the lock with `launch`, or arms a queue timer. `run` calls
 * the update hook, measures the engine again, builds the reply and hands it to `finish`, which
 * frees the engine's slot and remembers failures. `hold`, `loginStart`/`release` and `runEnded`
 * let chat runs and sign-ins coordinate with updates, and `close`/`stop` end them all.
 */
#include "app/chat/engine_updates.hpp"

#include <algorithm>
#include <initializer_list>

namespace qb {
namespace {

using std::chrono::duration_cast;

// Inside `window`, at most this many updates are accepted per engine; the next request is refused
// as rate_limited.
constexpr std::size_t kRatePerWindow = 3;

std::string prefix(const std::string& engine) { return "엔진 업데이트 " + engine + ": "; }

std::string handCommand(const std::string& engine) { return engine + " update"; }

// Looks for the row whose id is the engine name followed by `_install`, whose version counts as
// the installed one. The pointer points into `rows`.
const agent::Row* installRow(const std::vector<agent::Row>& rows, const std::string& engine) {
  const std::string id = engine + "_install";
  for (const auto& r : rows)
    if (r.id == id) return &r;
  return nullptr;
}

// Failure replies that carry `command`; `finish` remembers a failure whenever `command` is
// nonempty.
AppActionReply withCommand(std::string error, const std::string& engine) {
  AppActionReply r = refusal(std::move(error));
  r.command = handCommand(engine);
  return r;
}

}  // namespace

// A failed Status gives no_cli (with no hand command), timeout, or failed. A successful one still
// needs an install row that is ok; for example, success with no install row gives failed with the
// command "<engine> update".
AppActionReply updateReply(const std::string& engine, const std::vector<agent::Row>& rows,
                           const Status& err, bool late) {
  if (!err) {
    const Error& e = err.error();
    if (e.is(agent::kUpdateNoCli)) return refusal("no_cli");
    // A cancellation counts as a timeout only when a chat run cut the update short; any other
    // cancellation falls through to failed.
    if (e.is(kDeadlineExceeded) || e.is(agent::kUpdateTimedOut) || (late && e.is(kCancelled))) {
      return withCommand("timeout", engine);
    }
    return withCommand("failed", engine);
  }
  if (const agent::Row* row = installRow(rows, engine); row && row->ok == true) {
    AppActionReply r;
    r.ok = true;
    r.state = "done";
    r.version = row->version;
    return r;
  }
  return withCommand("failed", engine);
}

std::shared_ptr<EngineUpdates> EngineUpdates::create(const Context& app, EngineUpdateHooks hooks,
                                                     base::Timers& timers) {
  return std::shared_ptr<EngineUpdates>(new EngineUpdates(app, std::move(hooks), timers));
}

EngineUpdates::EngineUpdates(const Context& app, EngineUpdateHooks hooks, base::Timers& timers)
    : app_(app), ctx_(app.withCancel()), h_(std::move(hooks)), timers_(timers) {}

// Order matters. First `calls_` is closed and every queue timer is dropped, so no release or
// `queueOver` runs into the queue. Then it stops and joins the tasks while the fields still exist.
EngineUpdates::~EngineUpdates() {
  calls_.close();
  {
    std::lock_guard lock(mu_);
    for (auto& [engine, u] : on_) owned_.drop(u->timer);
  }
  owned_.clear();
  stop();
  tasks_.join();
}

// ---- requests ----

AppActionReply EngineUpdates::request(const std::string& engine, std::string_view source) {
  // An update that started at once is waited on until its reply is final, while a queued one
  // returns the queued reply at once. Refusals from the button may trigger a recheck (no_cli) or
  // an engines event (rate_limited, which may have set a failure mark).
  if (!agent::knownEngine(engine)) return refusal("unsupported");
  Accepted a = accept(engine, source);
  if (a.update) {
    emitEngines();
    if (a.queued) {
      log(prefix(engine) + "도는 실행 · 로그인이 끝나기를 기다림 (" + std::string(source) + ")");
      return a.reply;
    }
    // Blocks until `finish` or `close` fires `done`. The reply is read under the lock because it
    // is written under it.
    a.update->done.wait();
    std::lock_guard lock(mu_);
    return a.update->reply;
  }
  log(prefix(engine) + a.reply.error + " (" + std::string(source) + ")");
  if (source == "button") {
    if (a.reply.error == "no_cli" && h_.recheck) h_.recheck();
    if (a.reply.error == "rate_limited") emitEngines();
  }
  return a.reply;
}

EngineUpdates::Accepted EngineUpdates::accept(const std::string& engine, std::string_view source) {
  // Only the button can get past pending sign-ins: it queues the update and cancels them, while
  // the service gets busy. The checks come in this order: stopped, busy, rate_limited, then
  // no_cli. An accepted request is stamped into the window before it starts.
  const bool button = source == "button";
  // Read before the lock: both reach into the chat side or the file system.
  const std::string current = versionOf(engine);
  const bool found = !h_.cliFound || h_.cliFound(engine);

  Accepted out;
  std::vector<Context> signIns;
  bool startNow = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      out.reply = refusal("failed");
      return out;
    }
    const auto& pending = logins_[engine];
    if (on_.contains(engine) || (!button && !pending.empty())) {
      out.reply = refusal("busy");
      return out;
    }
    const auto now = timers_.now();
    auto& times = accepted_[engine];
    // Drops stamps older than the window first. For example, with a one-hour window and accepts at
    // 0, 10 and 20 minutes, a request at 61 minutes drops the first stamp and is accepted as the
    // third.
    std::erase_if(times, [&](Clock::time_point t) { return now - t >= window; });
    if (times.size() >= kRatePerWindow) {
      // Only a button press records rate_limited as a failure, and only when no live failure is
      // remembered, so an earlier timeout or failed mark is kept.
      if (button && !failOfLocked(engine, current)) setFailLocked(engine, "rate_limited", current);
      out.reply = refusal("rate_limited");
      return out;
    }
    if (!found) {
      out.reply = refusal("no_cli");
      return out;
    }
    times.push_back(now);
    failed_.erase(engine);
    auto u = std::make_shared<EngineUpdate>();
    u->engine = engine;
    u->version = current;
    on_[engine] = u;
    out.update = u;
    for (const auto& l : pending) signIns.push_back(l.ctx);
    const bool runs = h_.runBusy && h_.runBusy(engine);
    if (pending.empty() && !runs) {
      startLocked(u);
      startNow = true;
    } else {
      // Cancelled sign-ins should end soon; a chat run may take its time.
      armLocked(u, runs ? queueMax : killMax);
      out.queued = true;
      out.reply.ok = true;
      out.reply.state = "queued";
    }
  }
  // Sign-ins are cancelled outside the lock. Their releases come back through `release`, which
  // starts the update once none is left.
  for (const auto& c : signIns) c.cancel();
  if (startNow) launch(out.update);
  return out;
}

// Runs when the queue timer fires, and does nothing if the slot holds another update or this one
// already started. If the engine is free, the update starts. Otherwise it is dropped with a
// timeout remembered at the current version, or at the accepted version when none can be read.
void EngineUpdates::queueOver(const std::shared_ptr<EngineUpdate>& u) {
  const std::string& engine = u->engine;
  const std::string current = versionOf(engine);
  bool startNow = false;
  {
    std::lock_guard lock(mu_);
    auto it = on_.find(engine);
    if (it == on_.end() || it->second != u || u->running) return;
    if (!stopped_ && freeLocked(engine)) {
      startLocked(u);
      startNow = true;
    } else {
      on_.erase(it);
      setFailLocked(engine, "timeout", current.empty() ? u->version : current);
      u->reply = withCommand("timeout", engine);
    }
  }
  if (startNow) {
    launch(u);
    return;
  }
  u->done.cancel();
  log(prefix(engine) + "실행 · 로그인이 끝나지 않아 취소");
  emitEngines();
}

// `release` calls this again with `queueMax` when the last sign-in ends while the update is still
// queued.
void EngineUpdates::armLocked(const std::shared_ptr<EngineUpdate>& u, Clock::duration d) {
  // Weak: the timer must not keep the update alive.
  owned_.set(u->timer, d, [this, weak = std::weak_ptr<EngineUpdate>(u)] {
    if (auto up = weak.lock()) queueOver(up);
  });
}

// Free means no pending sign-in and no chat run; an absent `runBusy` hook counts as no run.
bool EngineUpdates::freeLocked(const std::string& engine) {
  auto it = logins_.find(engine);
  if (it != logins_.end() && !it->second.empty()) return false;
  return !(h_.runBusy && h_.runBusy(engine));
}

// Gives the update its own child of `ctx_`, so that `stop` or `hold` can end the command.
void EngineUpdates::startLocked(const std::shared_ptr<EngineUpdate>& u) {
  u->timer.stop();
  u->kill = ctx_.withCancel();
  u->running = true;
  u->started = timers_.now();
  ++swaps_[u->engine];  // odd: the engine's files are being replaced
}

// If no task can be spawned, the counter goes back to even and `gone` fires so a held chat run
// goes on. The update then finishes as failed.
void EngineUpdates::launch(const std::shared_ptr<EngineUpdate>& u) {
  Status spawned = tasks_.spawn([this, u] { run(u); });
  if (spawned) return;
  log(prefix(u->engine) + spawned.error().text());
  {
    std::lock_guard lock(mu_);
    ++swaps_[u->engine];
  }
  u->gone.cancel();
  finish(u, withCommand("failed", u->engine));
}

// Does nothing when stopped, when no update is waiting, when it already runs, or when a sign-in or
// chat run still uses the engine.
void EngineUpdates::startWaiting(const std::string& engine) {
  std::shared_ptr<EngineUpdate> u;
  {
    std::lock_guard lock(mu_);
    auto it = on_.find(engine);
    if (stopped_ || it == on_.end() || it->second->running || !freeLocked(engine)) return;
    u = it->second;
    startLocked(u);
  }
  launch(u);
}

void EngineUpdates::runEnded(const std::string& engine) { startWaiting(engine); }

// ---- running ----

void EngineUpdates::run(const std::shared_ptr<EngineUpdate>& u) {
  // `gone` fires and the counter turns even before the remeasurement, so held chat runs can go on
  // while the outcome is still being checked.
  const std::string& engine = u->engine;
  std::string tail;
  Status result;  // truthy when the update succeeded
  if (Status dirs = h_.ensureDirs ? h_.ensureDirs() : Status{}; !dirs) {
    result = dirs;
  } else if (h_.update) {
    std::tie(tail, result) = h_.update(u->kill, engine);
  } else {
    result = fail("업데이트 명령이 없음");
  }

  bool late = false;
  {
    std::lock_guard lock(mu_);
    ++swaps_[engine];  // even again
    late = u->late;
  }
  u->gone.cancel();

  const auto over = [&](AppActionReply reply) {
    finish(u, std::move(reply));
    u->kill.cancel();
  };

  if (!result && ctx_.done()) {
    log(prefix(engine) + "앱이 끝나 멈춤");
    over(refusal("failed"));
    return;
  }

  if (h_.measureEngine) h_.measureEngine(ctx_, engine);
  std::vector<agent::Row> rows = rowsOf(engine);
  if (result) {
    const agent::Row* row = installRow(rows, engine);
    const bool good = row && row->ok == true;
    // When the install row is missing or has no version, the engine is measured once more. A row
    // that is not ok but has a version is taken as it is.
    if (!good && (!row || row->version.empty())) {
      log(prefix(engine) + "새 버전을 못 읽어 한 번 더 잼");
      if (h_.measureEngine) h_.measureEngine(ctx_, engine);
      rows = rowsOf(engine);
    }
  }

  // A successful command whose check was cut off by the app stopping replies ok with state
  // running, not done, because the new version was never confirmed.
  if (result && ctx_.done()) {
    log(prefix(engine) + "명령은 끝났고 앱이 끝나 확인하지 못함 (" +
        std::to_string(seconds(u->started)) + "초)");
    AppActionReply r;
    r.ok = true;
    r.state = "running";
    over(std::move(r));
    return;
  }

  AppActionReply reply = updateReply(engine, rows, result, late);
  std::string what = reply.ok ? reply.state : reply.error;
  if (reply.ok && !reply.version.empty()) what += " " + reply.version;
  log(prefix(engine) + what + " (" + std::to_string(seconds(u->started)) + "초)");
  if (!tail.empty()) log(prefix(engine) + "출력 끝: " + tail);
  over(std::move(reply));
}

// Clears the slot only if it still holds this update, so a newer one is left alone. Then it fires
// `done` and announces the change; `sendEngines` is skipped once the app is stopping.
void EngineUpdates::finish(const std::shared_ptr<EngineUpdate>& u, AppActionReply reply) {
  const std::string current = versionOf(u->engine);
  {
    std::lock_guard lock(mu_);
    auto it = on_.find(u->engine);
    if (it != on_.end() && it->second == u) on_.erase(it);
    if (!reply.command.empty())
      setFailLocked(u->engine, reply.error, current.empty() ? u->version : current);
    u->reply = std::move(reply);
  }
  u->done.cancel();
  emitEngines();
  if (!ctx_.done() && h_.sendEngines) h_.sendEngines();
}

// ---- failures ----

std::optional<UpdateFail> EngineUpdates::failOfLocked(const std::string& engine,
                                                      const std::string& current) {
  // A failure expires after `failKeep`, or once a readable installed version differs from the
  // failed one, and reading it erases it. For example, a failure at 1.2 is forgotten when 1.3 is
  // read, and kept when the version reads empty.
  auto it = failed_.find(engine);
  if (it == failed_.end()) return std::nullopt;
  const bool old = timers_.now() - it->second.at >= failKeep;
  const bool changed = !current.empty() && current != it->second.version;
  if (old || changed) {
    failed_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void EngineUpdates::setFailLocked(const std::string& engine, std::string why, std::string version) {
  // Overwrites any earlier failure. The timer only sends an engines event; the entry itself is
  // erased later by `failOfLocked`.
  failed_[engine] = UpdateFail{std::move(why), std::move(version), timers_.now()};
  // The window drops the failure mark once it has expired.
  owned_.after(failKeep, [this] {
    if (!ctx_.done()) emitEngines();
  });
}

// ---- chat runs and sign-ins ----

std::string EngineUpdates::hold(std::string_view engine, const Context& stop) {
  // Returns at once unless the engine's update is running. The first run waits up to `holdMax`,
  // then marks the update late and kills it. After that, every run waits up to `killMax`, and a
  // wait that ends through `gone` or `stop` lets the run go ahead.
  std::shared_ptr<EngineUpdate> u;
  bool late = false;
  {
    std::lock_guard lock(mu_);
    auto it = on_.find(engine);
    if (it == on_.end() || !it->second->running) return "";
    u = it->second;
    late = u->late;
  }
  if (!late) {
    if (firstOf({u->gone, stop}, Context::background().withTimeout(holdMax, timers_))) return "";
    Context kill;
    {
      std::lock_guard lock(mu_);
      u->late = true;
      kill = u->kill;
    }
    kill.cancel();
  }
  if (firstOf({u->gone, stop}, Context::background().withTimeout(killMax, timers_))) return "";
  log(prefix(std::string(engine)) + "껐지만 없어지지 않아 새 실행을 끝냄");
  return "internal";
}

// Refused while the engine has any update, queued or running. Each sign-in gets a new id and a
// child of the app context. Its release cancels that context and goes through `calls_`, so it
// cannot reach a queue that is closing.
std::optional<EngineUpdates::SignIn> EngineUpdates::loginStart(const std::string& engine) {
  if (!agent::knownEngine(engine)) return std::nullopt;
  SignIn s;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (on_.contains(engine)) return std::nullopt;
    id = ++nextLogin_;
    s.ctx = app_.withCancel();
    logins_[engine].push_back(Login{id, s.ctx});
  }
  s.release = [ctx = s.ctx, release = calls_.wrap([this, engine, id] { release(engine, id); })] {
    ctx.cancel();
    release();
  };
  return s;
}

// Removing by id makes repeat calls harmless. When the last sign-in ends, a queued update gets a
// fresh `queueMax` timer and starts now if no chat run holds the engine.
void EngineUpdates::release(const std::string& engine, std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    auto& pending = logins_[engine];
    const auto n = std::erase_if(pending, [id](const Login& l) { return l.id == id; });
    if (n == 0) return;  // released before
    auto it = on_.find(engine);
    if (!stopped_ && it != on_.end() && !it->second->running && pending.empty())
      armLocked(it->second, queueMax);
  }
  startWaiting(engine);
}

// ---- questions ----

std::uint64_t EngineUpdates::swapOf(const std::string& engine) {
  // Odd while an engine's files are being replaced, even otherwise, and 0 for an engine that was
  // never updated.
  std::lock_guard lock(mu_);
  auto it = swaps_.find(engine);
  return it == swaps_.end() ? 0 : it->second;
}

bool EngineUpdates::updating(const std::string& engine) {
  std::lock_guard lock(mu_);
  return on_.contains(engine);
}

std::vector<std::string> EngineUpdates::running() {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (std::string_view e : agent::kEngines) {
    auto it = on_.find(e);
    if (it != on_.end() && it->second->running) out.emplace_back(e);
  }
  return out;
}

bool EngineUpdates::active() {
  std::lock_guard lock(mu_);
  return !on_.empty();
}

// Versions are read before locking because `rowsOf` calls hooks.
EngineUpdates::ViewResult EngineUpdates::view() {
  std::map<std::string, std::string> current;
  for (std::string_view e : agent::kEngines) current[std::string(e)] = versionOf(std::string(e));
  ViewResult v;
  std::lock_guard lock(mu_);
  for (std::string_view e : agent::kEngines) {
    const std::string engine(e);
    if (on_.contains(engine)) v.updating.push_back(engine);
    if (failOfLocked(engine, current[engine])) v.failed[engine] = handCommand(engine);
  }
  return v;
}

// Measures and publishes the engine, then reports the installed version and rows. The state is
// running or queued while an update exists, and any remembered failure other than rate_limited is
// shown.
AppActionReply EngineUpdates::status(const std::string& engine) {
  if (!agent::knownEngine(engine)) return refusal("unsupported");
  if (h_.measureOne) h_.measureOne(ctx_, engine);
  std::vector<agent::Row> rows = rowsOf(engine);
  const agent::Row* row = installRow(rows, engine);
  const std::string current = row ? row->version : "";

  std::lock_guard lock(mu_);
  if (stopped_) return refusal("failed");
  AppActionReply r;
  r.ok = true;
  r.state = "done";
  r.version = current;
  r.rows = std::move(rows);
  auto l = logins_.find(engine);
  r.signingIn = l != logins_.end() && !l->second.empty();
  if (auto it = on_.find(engine); it != on_.end())
    r.state = it->second->running ? "running" : "queued";
  if (auto f = failOfLocked(engine, current); f && f->why != "rate_limited") r.updateError = f->why;
  return r;
}

// ---- closing ----

std::vector<std::shared_ptr<EngineUpdate>> EngineUpdates::close() {
  // Queued updates are dropped as failed and their waiters woken outside the lock. Running ones
  // stay in `on_` so that their own `finish` clears them.
  std::vector<std::shared_ptr<EngineUpdate>> running, dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto it = on_.begin(); it != on_.end();) {
      const auto& u = it->second;
      if (u->running) {
        running.push_back(u);
        ++it;
        continue;
      }
      u->timer.stop();
      u->reply = refusal("failed");
      dropped.push_back(u);
      it = on_.erase(it);
    }
  }
  for (const auto& u : dropped) u->done.cancel();
  return running;
}

// Cancelling `ctx_` reaches every running update's kill. The one deadline is shared, so with the
// default 5 seconds, three running updates are waited on for at most 5 seconds in all.
void EngineUpdates::stop() {
  const auto running = close();
  ctx_.cancel();
  const Context limit = Context::background().withTimeout(stopWait, timers_);
  for (const auto& u : running) firstOf({u->done}, limit);
}

// ---- helpers ----

std::vector<agent::Row> EngineUpdates::rowsOf(const std::string& engine) const {
  return h_.rowsOf ? h_.rowsOf(engine) : std::vector<agent::Row>{};
}

std::string EngineUpdates::versionOf(const std::string& engine) const {
  const auto rows = rowsOf(engine);
  const agent::Row* row = installRow(rows, engine);
  return row ? row->version : "";
}

void EngineUpdates::log(const std::string& text) const {
  if (h_.log) h_.log(text);
}

void EngineUpdates::emitEngines() const {
  if (h_.emitEngines) h_.emitEngines();
}

long EngineUpdates::seconds(Clock::time_point since) const {
  return static_cast<long>(duration_cast<std::chrono::seconds>(timers_.now() - since).count());
}

}  // namespace qb
