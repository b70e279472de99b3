#pragma once
// The terminal service: answers the service's terminal calls (run a command in the foreground,
// start it as a background job, read a job's new output, stop a job), keeps the history, and
// stops everything when the person at the computer turns terminal commands off.
//
// Commands run only while computer control is allowed and the `terminal` grant is on; both are
// asked of `gate` on every call, and again right before a command starts, since a call may
// wait for its environment while the person changes the switches.
//
// A call that may start a command is registered from its admission until it answers, so that a
// stop-all reaches it even while it waits for its environment; such a call then starts nothing.
//
// Locks: `mu_` guards the table of calls; Jobs has its own; the history one of its own. Cancel
// functions and done signals are used outside them.

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/timer_set.hpp"
#include "base/timers.hpp"
#include "platform/look_path.hpp"
#include "terminal/args.hpp"
#include "terminal/envcache.hpp"
#include "terminal/jobs.hpp"
#include "terminal/run.hpp"
#include "terminal/shell.hpp"

namespace qb::terminal {

// The two switches owned by computer control.
struct Gate {
  bool terminalOn = false;  // the `terminal` grant
  bool allowed = false;     // computer control is allowed
};

// The answer to one call. JSON: {"ok":true,"data":{...}} or
// {"ok":false,"error":<code>,"message":<text>} (message left out when empty).
struct CallResult {
  bool ok = false;
  std::string error;  // bad_args, off, not_allowed, bad_cwd, busy, no_job
  std::string message;
  boost::json::object data;
};
boost::json::object toJSON(const CallResult& r);

struct ServiceOptions {
  std::string lang = "en";            // of texts added for people (ko or en)
  std::function<std::string()> home;  // the user's home folder; empty when unknown
  base::Timers* timers = nullptr;     // for the sweep; the process's timers when null
  std::chrono::milliseconds sweepEvery{std::chrono::hours(1)};
  std::function<WallClock::time_point()> now;  // wall clock of history and job ages
  RunTimings run;                              // foreground runs
  JobTimings jobs;                             // background jobs, stops and the sweep's age
  std::function<void(const RunReq&)> onRun;    // called with each request before it starts
};

class Service {
 public:
  // `appDir`: the app folder (history there, job logs in its `terminal` folder). The first
  // sweep is due at once, later ones every `sweepEvery`.
  Service(std::string appDir, std::function<Gate()> gate, Shell sh, std::shared_ptr<EnvCache> env,
          ServiceOptions opt = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Closes (stops everything) when that has not happened yet.
  ~Service();

  // One terminal call; `ctx` ending stops a foreground command.
  CallResult call(const Context& ctx, std::string_view argsJSON);
  // A foreground command is running.
  bool busy() const;

  // Stops every foreground command and every job. With a reason, each stopped job gets a
  // history line with `by` set to it.
  void stopAll() { stopAllFor(""); }
  void stopAllFor(std::string_view reason);
  // Ends the sweep (once) and stops everything.
  void close() { closeFor(""); }
  void closeFor(std::string_view reason);

  Jobs& jobs() { return jobs_; }

 private:
  class admission;
  struct CallRun {
    Context cancel;
    Context done;
    bool foreground = false;
  };

  std::optional<CallResult> refused() const;
  CallResult run(const Context& ctx, const Args& a);
  CallResult background(const Context& ctx, const Args& a, RunReq req);
  CallResult read(std::string_view id);
  CallResult stop(std::string_view id);
  std::string stamp() const;
  void sweep();

  const std::string lang_;
  const std::string dir_;
  const std::function<Gate()> gate_;
  const Shell sh_;
  const std::shared_ptr<EnvCache> env_;
  const ServiceOptions opt_;
  Jobs jobs_;

  mutable std::mutex mu_;
  std::map<std::uint64_t, CallRun> calls_;
  std::uint64_t callSeq_ = 0;

  base::TimerSet sweeps_;
  std::once_flag closeOnce_;
};

// What the service takes from the process: its variables and a lookup of one of them.
struct ProcessEnv {
  std::function<std::string(std::string_view)> getenv;
  std::vector<std::string> vars;     // NAME=value
  platform::ProgramCheck isProgram;  // absent: no program is found on the PATH
};

// Picks the shell for `os`, makes the environment cache over `env` (5-second read limit), and
// builds the service.
std::unique_ptr<Service> makeService(const std::string& appDir, std::function<Gate()> gate, Os os,
                                     const ProcessEnv& env, ServiceOptions opt = {});

}  // namespace qb::terminal
