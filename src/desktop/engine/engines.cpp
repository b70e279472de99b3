/*
 * Manages the single current engine process. engine() returns it or starts a new one with a fresh
 * session; physicalEngine starts its real-input twin; engineErr and physicalErr turn transport
 * errors into call results and drop dead processes. Before a new engine is installed, the
 * Service's generation and consent are checked under mu_, so an engine started across a consent
 * withdrawal is retired instead. retire stops or kills an engine and ends its session.
 * endStaleSessions ends sessions left by earlier runs, once per object, from the background task
 * or the first start, whichever gets there first.
 */
#include "desktop/engine/engines.hpp"

#include <filesystem>

#include "base/text.hpp"
#include "desktop/engine/cli.hpp"
#include "desktop/engine/extract.hpp"
#include "desktop/engine/session_env.hpp"

namespace qb::desktop {

namespace {

// Byte limits on the error text copied into refusals.
constexpr std::size_t kShortError = 200;
constexpr std::size_t kLongError = 300;

std::string cut(const std::string& text, std::size_t max) {
  return std::string(base::cutBytes(text, max));
}

CallResult failed(std::string_view message) { return CallResult::refuse(kEngineFailed, message); }

}  // namespace

Engines::Engines(EnginesConfig cfg, Service& svc) : cfg_(std::move(cfg)), svc_(svc) {
  // The engine is unhooked under the lock, then stopped gently outside it.
  svc_.steps.stopEngine = [this] {
    if (auto e = forgetCurrent()) retire(e, false);
  };
  svc_.steps.killPhysical = [this] {
    if (auto e = current()) {
      if (auto twin = e->takePhysical(false)) twin->kill();
    }
  };
  // A failure to start the task only means stale sessions wait for the first engine start.
  (void)tasks_.spawn([this] { endStaleSessions(); });
}

Engines::~Engines() {
  close();
  // Joined after close, so the background scan ends before the steps are cleared and the members
  // are destroyed.
  tasks_.join();
  svc_.steps.stopEngine = nullptr;
  svc_.steps.killPhysical = nullptr;
}

void Engines::log(std::string_view line) const {
  if (cfg_.log) cfg_.log(line);
}

std::pair<std::shared_ptr<Engine>, CallResult> Engines::engine() {
  std::shared_ptr<Engine> cur;
  bool closed = false;
  // Read first, so any consent withdrawal during the start moves the generation and is caught at
  // install.
  const std::uint64_t gen = svc_.generation();
  {
    // Only copied under the lock; starting children below must not hold mu_.
    std::lock_guard lock(mu_);
    cur = eng_;
    closed = closed_;
  }
  if (closed) return {nullptr, failed("the app is shutting down")};
  if (cur && !cur->isDead()) {
    // An engine started before the desktop session appeared cannot see it: start anew.
    if (!(cfg_.sessionEnv && cur->noDisplay() && displayNow())) return {cur, {}};
    log("desktop engine: a display appeared; restarting the engine");
  }
  // drop kills a dead or displayless engine and clears it only if it is still current, so an
  // engine a concurrent caller already installed is left alone.
  if (cur) drop(cur);

  auto path = enginePath();
  if (!path) {
    svc_.setFailed(true);
    if (path.error().is(kNoEngine)) return {nullptr, CallResult::refuse(kEngineMissing)};
    return {nullptr, failed("the engine was not found: " + cut(path.error().text(), kShortError))};
  }

  // Session commands get `base`, without AGENT_DESKTOP_SESSION; only the engine itself gets
  // `extra` with it.
  const std::vector<std::string> base = engineEnv();
  std::vector<std::string> extra = base;
  // Runs before the new session opens; otherwise the scan would find the new session open and end
  // it.
  endStaleSessions();
  std::string session;
  // Failing to open a session is only logged; the engine then runs without one.
  if (auto opened = openSession(*path, cfg_.dir, childEnv(base)); opened) {
    session = *opened;
    extra.push_back("AGENT_DESKTOP_SESSION=" + session);
  } else {
    log("desktop engine: no session: " + opened.error().text());
  }

  auto started = startEngine(EngineStart{.path = *path,
                                         .dir = cfg_.dir,
                                         .env = childEnv(extra),
                                         .startTimeout = cfg_.startTimeout,
                                         .headed = false});
  if (!started) {
    // Ends the session just opened, so a failed start does not leave it open.
    if (!session.empty()) (void)endSession(*path, cfg_.dir, childEnv(base), session);
    svc_.setFailed(true);
    log("desktop engine: start failed: " + started.error().text());
    return {nullptr,
            failed("the engine could not start: " + cut(started.error().text(), kLongError))};
  }
  std::shared_ptr<Engine> eng = std::move(*started);
  eng->setSession(session);
  if (cfg_.sessionEnv) {
    std::vector<std::string> all = cfg_.appEnv;
    all.insert(all.end(), extra.begin(), extra.end());
    // Judged on the same full environment the engine was given, so displayNow can later tell
    // whether a display has since appeared.
    eng->setNoDisplay(!hasDisplay(all));
  }

  bool installed = false;
  {
    std::lock_guard lock(mu_);
    // Consent withdrawn since this start began (the generation moved) throws the engine away;
    // checked under mu_ so the withdrawal's own stop cannot run between the check and the
    // install.
    if (svc_.generation() == gen && !closed_ && svc_.allowed()) {
      eng_ = eng;
      installed = true;
    }
  }
  if (!installed) {
    // The discarded engine is stopped gently, and its session is ended in retire.
    retire(eng, false);
    return {nullptr, CallResult::refuse(kNotAllowed)};
  }
  // A successful start clears the failed flag set by earlier attempts.
  svc_.setFailed(false);
  return {eng, {}};
}

std::pair<std::shared_ptr<Engine>, CallResult> Engines::physicalEngine(
    const std::shared_ptr<Engine>& eng) {
  if (auto twin = eng->physical()) return {twin, {}};
  auto path = enginePath();
  if (!path) {
    return {nullptr, failed("the engine was not found: " + cut(path.error().text(), kShortError))};
  }
  std::vector<std::string> extra = engineEnv();
  // The twin joins the main engine's session, if there is one.
  if (std::string session = eng->session(); !session.empty())
    extra.push_back("AGENT_DESKTOP_SESSION=" + session);
  auto started = startEngine(EngineStart{.path = *path,
                                         .dir = cfg_.dir,
                                         .env = childEnv(extra),
                                         .startTimeout = cfg_.startTimeout,
                                         .headed = true});
  if (!started) {
    log("desktop engine: physical start failed: " + started.error().text());
    return {nullptr, failed("the physical input engine could not start: " +
                            cut(started.error().text(), kLongError))};
  }
  std::shared_ptr<Engine> twin = std::move(*started);
  if (eng->attachPhysical(twin)) return {twin, {}};
  // A twin the engine would not take is stopped, so no stray process is left running.
  twin->stop();
  return {nullptr, failed("the engine is restarting. Start again with desktop_snapshot")};
}

CallResult Engines::engineErr(const std::shared_ptr<Engine>& eng, const Error& err) {
  if (err.is(kEngineTimedOut)) {
    // Dropping kills the engine and clears it, so the next engine() call starts a fresh one.
    drop(eng);
    return CallResult::refuse(
        kTimeout,
        "the engine did not finish in time and is restarting. Start again with desktop_snapshot");
  }
  if (err.is(kEngineEnded)) {
    drop(eng);
    return failed("the engine stopped and is restarting. Start again with desktop_snapshot");
  }
  // Other errors keep the engine; only the message is passed on, cut to 300 bytes.
  return failed(cut(err.text(), kLongError));
}

CallResult Engines::physicalErr(const std::shared_ptr<Engine>& eng,
                                const std::shared_ptr<Engine>& phys, const Error& err) {
  const bool timedOut = err.is(kEngineTimedOut);
  if (timedOut || err.is(kEngineEnded)) {
    // Detached before the kill, so the engine keeps no reference to a twin about to die; the main
    // engine stays current.
    if (eng) eng->detachPhysical(phys);
    if (phys) phys->kill();
    if (timedOut) {
      return CallResult::refuse(kTimeout,
                                "the physical input did not finish in time. Check the result with "
                                "desktop_snapshot before trying again");
    }
    return failed(
        "the physical input engine stopped and will restart. Check the result with "
        "desktop_snapshot before trying again");
  }
  return failed(cut(err.text(), kLongError));
}

void Engines::drop(const std::shared_ptr<Engine>& eng) {
  if (!eng) return;
  {
    std::lock_guard lock(mu_);
    if (eng_ == eng) eng_.reset();
  }
  retire(eng, true);
}

void Engines::retire(const std::shared_ptr<Engine>& eng, bool kill) {
  if (!eng) return;
  if (kill)
    eng->kill();
  else
    eng->stop();
  // An empty result means there is no session, or it was already taken, so each session is ended
  // once.
  const std::string session = eng->takeSessionToEnd();
  if (session.empty()) return;
  auto path = enginePath();
  // When the engine cannot be located, the session stays open, and a later run's stale scan will
  // find it.
  if (!path) return;
  if (auto ended = endSession(*path, cfg_.dir, childEnv(engineEnv()), session); !ended)
    log("desktop engine: session end failed: " + ended.error().text());
}

std::shared_ptr<Engine> Engines::current() const {
  std::lock_guard lock(mu_);
  return eng_;
}

std::shared_ptr<Engine> Engines::forgetCurrent() {
  std::lock_guard lock(mu_);
  return std::exchange(eng_, nullptr);
}

std::string Engines::engineHome() const {
  // With no app folder there is no home, so there is no AGENT_DESKTOP_HOME and no stale-session
  // scan.
  if (cfg_.dir.empty()) return {};
  std::error_code ec;
  // Made absolute and normalised, so children see one fixed path: dir "app" with working folder
  // /home/u gives /home/u/app/engine-state. A filesystem error gives "".
  auto abs = std::filesystem::absolute(std::filesystem::path(cfg_.dir) / "engine-state", ec);
  return ec ? std::string() : abs.lexically_normal().string();
}

std::vector<std::string> Engines::engineEnv() const {
  std::vector<std::string> out;
  if (std::string home = engineHome(); !home.empty()) out.push_back("AGENT_DESKTOP_HOME=" + home);
  if (cfg_.sessionEnv) {
    auto vars = cfg_.sessionEnv();
    out.insert(out.end(), vars.begin(), vars.end());
  }
  out.insert(out.end(), cfg_.env.begin(), cfg_.env.end());
  return out;
}

std::vector<std::string> Engines::childEnv(const std::vector<std::string>& extra) const {
  std::vector<std::string> all = cfg_.appEnv;
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

bool Engines::displayNow() const { return hasDisplay(childEnv(engineEnv())); }

Result<std::string> Engines::enginePath() {
  std::lock_guard lock(locateMu_);
  // Only a success is cached; a failed locate is tried again on the next call.
  if (!path_.empty()) return path_;
  // No locate function gives kNoEngine, which engine() answers with kEngineMissing.
  if (!cfg_.locate) return fail(kNoEngine);
  auto path = cfg_.locate();
  if (path) path_ = *path;
  return path;
}

Result<std::string> Engines::runCli(std::chrono::milliseconds timeout,
                                    const std::vector<std::string>& args) {
  auto path = enginePath();
  if (!path) return fail(path.error());
  return runCliFor(timeout, *path, cfg_.dir, childEnv(engineEnv()), args);
}

void Engines::endStaleSessions() {
  // Every return from the lambda counts as done, including the early ones, so an engine not found
  // at this point means no second scan.
  std::call_once(staleOnce_, [this] {
    const std::string home = engineHome();
    if (home.empty()) return;
    const auto ids = staleSessions(home);
    if (ids.empty()) return;
    auto path = enginePath();
    if (!path) return;
    const auto env = childEnv(engineEnv());
    for (const std::string& id : ids) {
      // A failure is logged, and the loop goes on to the next id.
      if (auto ended = endSession(*path, cfg_.dir, env, id); !ended)
        log("desktop engine: stale session " + id + " not ended: " + ended.error().text());
    }
  });
}

void Engines::close() {
  std::shared_ptr<Engine> eng;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // The current engine is taken under the lock; closed_ then makes engine() refuse every later
    // call.
    eng = std::exchange(eng_, nullptr);
  }
  if (eng) retire(eng, false);
}

}  // namespace qb::desktop
