#pragma once
// Background jobs and the slots every command holds while it runs. A job writes all its output
// to a capped log in `<app folder>/terminal`; readers take what is new since their last read.
// Jobs that ended are remembered for a day, then forgotten with their logs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/tasks.hpp"
#include "terminal/caplog.hpp"
#include "terminal/proc.hpp"
#include "terminal/shell.hpp"

namespace qb::terminal {

inline constexpr std::size_t kMaxRunning = 8;     // commands at once, foreground and background
inline constexpr std::size_t kMaxBackground = 4;  // of which background jobs
inline constexpr Sentinel kBusy{"too many commands are running on this computer"};
inline constexpr Sentinel kNoJob{"no such job"};

using WallClock = std::chrono::system_clock;

struct JobTimings {
  std::chrono::milliseconds maxTimeout{std::chrono::seconds(600)};
  std::chrono::milliseconds grace{3000};  // per kill attempt
  Bounds bounds;                          // for the output copy after the exit
  LogLimits logLimits;
  std::chrono::milliseconds stopWait{6000};  // how long a stop waits for a job to end
  std::chrono::hours keep{24};               // how long ended jobs and old logs stay
};

class Jobs;

// A running command's claim on one of the slots; freed once, on release or destruction.
class Slot {
 public:
  Slot() = default;
  Slot(Slot&& o) noexcept : jobs_(std::exchange(o.jobs_, nullptr)), background_(o.background_) {}
  Slot& operator=(Slot&& o) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { release(); }
  void release();

 private:
  friend class Jobs;
  Slot(Jobs* jobs, bool background) : jobs_(jobs), background_(background) {}
  Jobs* jobs_ = nullptr;
  bool background_ = false;
};

// What a read hands back: the output since the last read and where the job stands.
struct JobRead {
  std::string id;
  std::string output;
  bool running = false;
  std::string log;          // the job's log path
  std::optional<int> exit;  // once it has ended
  bool truncated = false;
};

// A job stopped by a stop-all.
struct Stopped {
  std::string command;
  std::string cwd;
  std::optional<int> exit;  // absent when it had not ended within the wait
};

class Jobs {
 public:
  // `dir`: the jobs folder. `now`: the wall clock (ended jobs and log files are aged by it).
  explicit Jobs(std::string dir, JobTimings t = {},
                std::function<WallClock::time_point()> now = {});
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;
  // Ends every job and waits for their tasks.
  ~Jobs();

  const std::string& dir() const { return dir_; }

  // nullopt when 8 commands hold slots, or, for a background command, when 4 jobs do.
  std::optional<Slot> acquire(bool background);

  // Checks the request (kCommandTooLong, kBadCwd), takes a background slot (kBusy), opens the
  // job's log and starts the command with `env` scrubbed; returns the job's id. A timeout of 0
  // or less means no deadline. A shell that cannot start still makes a job, whose log says why
  // and whose exit code is -1. When `call` has ended by the time the command would start (a
  // stop-all, say), or a stop-all reached the new job first, the job starts nothing and ends at
  // once with exit code -1, as one stopped at once would.
  Result<std::string> startBackground(const Shell& sh, const std::vector<std::string>& env,
                                      const RunReq& req, const Context& call);

  // New output since the last read (kNoJob for an unknown id).
  Result<JobRead> read(std::string_view id);

  struct StopOut {
    JobRead read;
    std::string command, cwd;
    std::int64_t ms = 0;  // how long the stop took
  };
  // Cancels the job, waits up to the stop wait for it to end, then reads it.
  Result<StopOut> stop(std::string_view id);

  // Cancels every running job, then waits for them against one shared deadline.
  std::vector<Stopped> stopAll();

  // Forgets jobs that ended more than a day ago, with their logs, and deletes other `.log`
  // files in the folder older than a day (spill logs of foreground runs among them).
  void sweep();

  // Slots held now (tests and diagnostics).
  std::size_t runningSlots() const;

 private:
  struct job;
  struct launch;
  friend class Slot;
  void free(bool background);
  JobRead readJob(job& j);
  void finish(job& j, launch& l);

  const std::string dir_;
  const JobTimings t_;
  const std::function<WallClock::time_point()> now_;
  const Context root_ = Context::background().withCancel();  // parent of every job's token

  mutable std::mutex mu_;
  std::size_t running_ = 0;
  std::size_t bg_ = 0;
  std::map<std::string, std::shared_ptr<job>, std::less<>> jobs_;

  base::TaskGroup tasks_;  // last: joined before anything the tasks use goes away
};

}  // namespace qb::terminal
