#pragma once
// The engine side of the computer-control service: keeps at most one engine (with at most one
// real-input twin) current, starts one on demand with a fresh session, turns every transport
// failure into a result for the caller, and ends sessions left open by an earlier run.
//
// Locks: `mu_` (the current engine, closed) and `locateMu_` (serialises locating and
// unpacking) are never held while talking to an engine or running a child. `mu_` may be held
// while asking the service for its generation and consent, never the other way round.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/tasks.hpp"
#include "desktop/call/result.hpp"
#include "desktop/engine/mcp.hpp"
#include "desktop/service.hpp"
#include "platform/os.hpp"

namespace qb::desktop {

struct EnginesConfig {
  Os os = Os::kLinux;
  std::string dir;                  // the app folder; empty: no engine-state, no working folder
  std::vector<std::string> appEnv;  // the app's own environment (NAME=value)
  std::function<Result<std::string>()> locate;           // the engine's path; unset: no engine
  std::vector<std::string> env;                          // extra variables, after everything else
  std::function<std::vector<std::string>()> sessionEnv;  // Linux: the session's display vars
  std::chrono::milliseconds startTimeout{std::chrono::seconds(20)};
  std::function<void(std::string_view)> log;  // one line per event worth keeping
};

class Engines {
 public:
  // Hooks itself into `svc` (stopping the engine when consent is withdrawn, killing the twin
  // when the physical grant goes off) and starts ending stale sessions in the background.
  // `svc` must outlive this object.
  Engines(EnginesConfig cfg, Service& svc);
  Engines(const Engines&) = delete;
  Engines& operator=(const Engines&) = delete;
  // close(), and unhooks from the service.
  ~Engines();

  // The current engine, started when there is none (or it died). An empty result means
  // success; otherwise the engine is null and the result says why.
  std::pair<std::shared_ptr<Engine>, CallResult> engine();
  // `eng`'s real-input twin, started when there is none.
  std::pair<std::shared_ptr<Engine>, CallResult> physicalEngine(const std::shared_ptr<Engine>& eng);
  // What a transport error of a call on `eng` means for the caller; a timed-out or ended engine
  // is dropped, so the next call starts a new one.
  CallResult engineErr(const std::shared_ptr<Engine>& eng, const Error& err);
  // The same for a call on the twin `phys` of `eng`: a timed-out or ended twin is detached and
  // killed; the engine stays.
  CallResult physicalErr(const std::shared_ptr<Engine>& eng, const std::shared_ptr<Engine>& phys,
                         const Error& err);

  // Forgets `eng` when it is current, then kills and retires it.
  void drop(const std::shared_ptr<Engine>& eng);
  // Kills (or stops gently) `eng` and ends its session once.
  void retire(const std::shared_ptr<Engine>& eng, bool kill);
  std::shared_ptr<Engine> current() const;
  // Forgets the current engine and hands it over; the caller retires it once its own locks are
  // released (a permission grant restarts the engine that way).
  std::shared_ptr<Engine> forgetCurrent();

  // The variables every engine child gets after the app's own: AGENT_DESKTOP_HOME, the
  // session's display variables (Linux), then the configured extras.
  std::vector<std::string> engineEnv() const;
  // Whether a display is reachable now (the app's environment plus engineEnv()).
  bool displayNow() const;
  // The engine's path, located (and unpacked) once; errors are retried on the next call.
  Result<std::string> enginePath();
  // A one-shot engine command with the engine environment; its standard output.
  Result<std::string> runCli(std::chrono::milliseconds timeout,
                             const std::vector<std::string>& args);
  // Ends every session an earlier run left open; once per service.
  void endStaleSessions();
  // App shutdown; later calls answer "the app is shutting down". Repeated calls do nothing.
  void close();

 private:
  std::vector<std::string> childEnv(const std::vector<std::string>& extra) const;
  std::string engineHome() const;
  void log(std::string_view line) const;

  const EnginesConfig cfg_;
  Service& svc_;

  mutable std::mutex mu_;  // guards eng_, closed_
  std::shared_ptr<Engine> eng_;
  bool closed_ = false;

  std::mutex locateMu_;  // guards path_
  std::string path_;

  std::once_flag staleOnce_;
  base::TaskGroup tasks_;
};

}  // namespace qb::desktop
