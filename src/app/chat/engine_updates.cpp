#include "app/chat/engine_updates.hpp"

#include <algorithm>
#include <initializer_list>

namespace qb {
namespace {

using std::chrono::duration_cast;

constexpr std::size_t kRatePerWindow = 3;

std::string prefix(const std::string& engine) { return "엔진 업데이트 " + engine + ": "; }

std::string handCommand(const std::string& engine) { return engine + " update"; }

const agent::Row* installRow(const std::vector<agent::Row>& rows, const std::string& engine) {
  const std::string id = engine + "_install";
  for (const auto& r : rows)
    if (r.ID == id) return &r;
  return nullptr;
}

appActionReply withCommand(std::string error, const std::string& engine) {
  appActionReply r = refusal(std::move(error));
  r.command = handCommand(engine);
  return r;
}

}  // namespace

appActionReply updateReply(const std::string& engine, const std::vector<agent::Row>& rows,
                           const Status& err, bool late) {
  if (!err) {
    const Error& e = err.error();
    if (e.is(agent::kUpdateNoCli)) return refusal("no_cli");
    if (e.is(kDeadlineExceeded) || e.is(agent::kUpdateTimedOut) || (late && e.is(kCancelled))) {
      return withCommand("timeout", engine);
    }
    return withCommand("failed", engine);
  }
  if (const agent::Row* row = installRow(rows, engine); row && row->OK == true) {
    appActionReply r;
    r.ok = true;
    r.state = "done";
    r.version = row->Version;
    return r;
  }
  return withCommand("failed", engine);
}

std::shared_ptr<engineUpdates> engineUpdates::create(const Context& app, engineUpdateHooks hooks,
                                                     base::Timers& timers) {
  return std::shared_ptr<engineUpdates>(new engineUpdates(app, std::move(hooks), timers));
}

engineUpdates::engineUpdates(const Context& app, engineUpdateHooks hooks, base::Timers& timers)
    : app_(app), ctx_(app.with_cancel()), h_(std::move(hooks)), timers_(timers) {}

engineUpdates::~engineUpdates() {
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

appActionReply engineUpdates::request(const std::string& engine, std::string_view source) {
  if (!agent::knownEngine(engine)) return refusal("unsupported");
  accepted a = accept(engine, source);
  if (a.update) {
    emitEngines();
    if (a.queued) {
      log(prefix(engine) + "도는 실행 · 로그인이 끝나기를 기다림 (" + std::string(source) + ")");
      return a.reply;
    }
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

engineUpdates::accepted engineUpdates::accept(const std::string& engine, std::string_view source) {
  const bool button = source == "button";
  // Read before the lock: both reach into the chat side or the file system.
  const std::string current = versionOf(engine);
  const bool found = !h_.cliFound || h_.cliFound(engine);

  accepted out;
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
    std::erase_if(times, [&](Clock::time_point t) { return now - t >= window; });
    if (times.size() >= kRatePerWindow) {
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
    auto u = std::make_shared<engineUpdate>();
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
  for (const auto& c : signIns) c.cancel();
  if (startNow) launch(out.update);
  return out;
}

void engineUpdates::queueOver(const std::shared_ptr<engineUpdate>& u) {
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

void engineUpdates::armLocked(const std::shared_ptr<engineUpdate>& u, Clock::duration d) {
  // Weak: the timer must not keep the update alive.
  owned_.set(u->timer, d, [this, weak = std::weak_ptr<engineUpdate>(u)] {
    if (auto up = weak.lock()) queueOver(up);
  });
}

bool engineUpdates::freeLocked(const std::string& engine) {
  auto it = logins_.find(engine);
  if (it != logins_.end() && !it->second.empty()) return false;
  return !(h_.runBusy && h_.runBusy(engine));
}

void engineUpdates::startLocked(const std::shared_ptr<engineUpdate>& u) {
  u->timer.stop();
  u->kill = ctx_.with_cancel();
  u->running = true;
  u->started = timers_.now();
  ++swaps_[u->engine];  // odd: the engine's files are being replaced
}

void engineUpdates::launch(const std::shared_ptr<engineUpdate>& u) {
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

void engineUpdates::startWaiting(const std::string& engine) {
  std::shared_ptr<engineUpdate> u;
  {
    std::lock_guard lock(mu_);
    auto it = on_.find(engine);
    if (stopped_ || it == on_.end() || it->second->running || !freeLocked(engine)) return;
    u = it->second;
    startLocked(u);
  }
  launch(u);
}

void engineUpdates::runEnded(const std::string& engine) { startWaiting(engine); }

// ---- running ----

void engineUpdates::run(const std::shared_ptr<engineUpdate>& u) {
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

  const auto over = [&](appActionReply reply) {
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
    const bool good = row && row->OK == true;
    if (!good && (!row || row->Version.empty())) {
      log(prefix(engine) + "새 버전을 못 읽어 한 번 더 잼");
      if (h_.measureEngine) h_.measureEngine(ctx_, engine);
      rows = rowsOf(engine);
    }
  }

  if (result && ctx_.done()) {
    log(prefix(engine) + "명령은 끝났고 앱이 끝나 확인하지 못함 (" +
        std::to_string(seconds(u->started)) + "초)");
    appActionReply r;
    r.ok = true;
    r.state = "running";
    over(std::move(r));
    return;
  }

  appActionReply reply = updateReply(engine, rows, result, late);
  std::string what = reply.ok ? reply.state : reply.error;
  if (reply.ok && !reply.version.empty()) what += " " + reply.version;
  log(prefix(engine) + what + " (" + std::to_string(seconds(u->started)) + "초)");
  if (!tail.empty()) log(prefix(engine) + "출력 끝: " + tail);
  over(std::move(reply));
}

void engineUpdates::finish(const std::shared_ptr<engineUpdate>& u, appActionReply reply) {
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

std::optional<updateFail> engineUpdates::failOfLocked(const std::string& engine,
                                                      const std::string& current) {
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

void engineUpdates::setFailLocked(const std::string& engine, std::string why, std::string version) {
  failed_[engine] = updateFail{std::move(why), std::move(version), timers_.now()};
  // The window drops the failure mark once it has expired.
  owned_.after(failKeep, [this] {
    if (!ctx_.done()) emitEngines();
  });
}

// ---- chat runs and sign-ins ----

std::string engineUpdates::hold(std::string_view engine, const Context& stop) {
  std::shared_ptr<engineUpdate> u;
  bool late = false;
  {
    std::lock_guard lock(mu_);
    auto it = on_.find(engine);
    if (it == on_.end() || !it->second->running) return "";
    u = it->second;
    late = u->late;
  }
  if (!late) {
    if (firstOf({u->gone, stop}, Context::background().with_timeout(holdMax, timers_))) return "";
    Context kill;
    {
      std::lock_guard lock(mu_);
      u->late = true;
      kill = u->kill;
    }
    kill.cancel();
  }
  if (firstOf({u->gone, stop}, Context::background().with_timeout(killMax, timers_))) return "";
  log(prefix(std::string(engine)) + "껐지만 없어지지 않아 새 실행을 끝냄");
  return "internal";
}

std::optional<engineUpdates::signIn> engineUpdates::loginStart(const std::string& engine) {
  if (!agent::knownEngine(engine)) return std::nullopt;
  signIn s;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (on_.contains(engine)) return std::nullopt;
    id = ++nextLogin_;
    s.ctx = app_.with_cancel();
    logins_[engine].push_back(login{id, s.ctx});
  }
  s.release = [ctx = s.ctx, release = calls_.wrap([this, engine, id] { release(engine, id); })] {
    ctx.cancel();
    release();
  };
  return s;
}

void engineUpdates::release(const std::string& engine, std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    auto& pending = logins_[engine];
    const auto n = std::erase_if(pending, [id](const login& l) { return l.id == id; });
    if (n == 0) return;  // released before
    auto it = on_.find(engine);
    if (!stopped_ && it != on_.end() && !it->second->running && pending.empty())
      armLocked(it->second, queueMax);
  }
  startWaiting(engine);
}

// ---- questions ----

std::uint64_t engineUpdates::swapOf(const std::string& engine) {
  std::lock_guard lock(mu_);
  auto it = swaps_.find(engine);
  return it == swaps_.end() ? 0 : it->second;
}

bool engineUpdates::updating(const std::string& engine) {
  std::lock_guard lock(mu_);
  return on_.contains(engine);
}

std::vector<std::string> engineUpdates::running() {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (std::string_view e : agent::kEngines) {
    auto it = on_.find(e);
    if (it != on_.end() && it->second->running) out.emplace_back(e);
  }
  return out;
}

bool engineUpdates::active() {
  std::lock_guard lock(mu_);
  return !on_.empty();
}

engineUpdates::viewResult engineUpdates::view() {
  std::map<std::string, std::string> current;
  for (std::string_view e : agent::kEngines) current[std::string(e)] = versionOf(std::string(e));
  viewResult v;
  std::lock_guard lock(mu_);
  for (std::string_view e : agent::kEngines) {
    const std::string engine(e);
    if (on_.contains(engine)) v.updating.push_back(engine);
    if (failOfLocked(engine, current[engine])) v.failed[engine] = handCommand(engine);
  }
  return v;
}

appActionReply engineUpdates::status(const std::string& engine) {
  if (!agent::knownEngine(engine)) return refusal("unsupported");
  if (h_.measureOne) h_.measureOne(ctx_, engine);
  std::vector<agent::Row> rows = rowsOf(engine);
  const agent::Row* row = installRow(rows, engine);
  const std::string current = row ? row->Version : "";

  std::lock_guard lock(mu_);
  if (stopped_) return refusal("failed");
  appActionReply r;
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

std::vector<std::shared_ptr<engineUpdate>> engineUpdates::close() {
  std::vector<std::shared_ptr<engineUpdate>> running, dropped;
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

void engineUpdates::stop() {
  const auto running = close();
  ctx_.cancel();
  const Context limit = Context::background().with_timeout(stopWait, timers_);
  for (const auto& u : running) firstOf({u->done}, limit);
}

// ---- helpers ----

std::vector<agent::Row> engineUpdates::rowsOf(const std::string& engine) const {
  return h_.rowsOf ? h_.rowsOf(engine) : std::vector<agent::Row>{};
}

std::string engineUpdates::versionOf(const std::string& engine) const {
  const auto rows = rowsOf(engine);
  const agent::Row* row = installRow(rows, engine);
  return row ? row->Version : "";
}

void engineUpdates::log(const std::string& text) const {
  if (h_.log) h_.log(text);
}

void engineUpdates::emitEngines() const {
  if (h_.emitEngines) h_.emitEngines();
}

long engineUpdates::seconds(Clock::time_point since) const {
  return static_cast<long>(duration_cast<std::chrono::seconds>(timers_.now() - since).count());
}

}  // namespace qb
