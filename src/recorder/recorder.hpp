#pragma once
// Records one window of the computer as a video through the separate helper program
// `quorbel-rec`. The recorder starts the helper, follows its JSON progress lines, enforces the
// time limits and answers the `start`, `status` and `stop` actions of `desktop_record` with
// JSON texts. One recording runs at a time; the last 8 stay known to `status`.
//
// Locks: `mu_` guards the recorder and every job field the helper's output updates; a job's
// process handle has a mutex of its own, so signalling the helper never waits for `mu_`. No
// wait, child call or log line happens under either.

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/tasks.hpp"
#include "platform/os.hpp"

namespace qb::recorder {

using WallClock = std::chrono::system_clock;

inline constexpr std::chrono::milliseconds kDefaultArmTimeout{20000};
inline constexpr std::chrono::milliseconds kDefaultSlack{30000};
inline constexpr std::chrono::milliseconds kDefaultStopWait{20000};
inline constexpr std::size_t kKeptJobs = 8;

struct Config {
  // The helper's path, or why there is none.
  std::function<Result<std::string>()> locate;
  std::string dir;               // the recording folder
  std::vector<std::string> env;  // NAME=value entries added to the app's environment
  // Zero or negative takes the default.
  std::chrono::milliseconds armTimeout{0};     // how long the helper may take to find the window
  std::chrono::milliseconds slack{0};          // beyond the recording's own length
  std::chrono::milliseconds stopWait{0};       // a stop or halt before the helper is killed
  std::function<WallClock::time_point()> now;  // absent: the system clock
  std::function<void(std::string_view)> log;   // absent: nothing
};

struct RecordAnswer {
  std::string text;  // the JSON answer
  bool isError = false;
  // The helper was refused screen recording: the caller gives the permission answer instead.
  bool screenOff = false;
};

// The helper beside a macOS app bundle: `Helpers/quorbel-rec` in the folder that holds the
// executable's folder. Any other system, or no such regular file: "녹화 도우미가 없습니다".
Result<std::string> locateHelper(Os os, const std::string& executable);

// `<home>/Movies/Quorbel`.
std::string recordingDir(const std::string& home);

struct Job;

class Recorder {
 public:
  explicit Recorder(Config c);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Closes, kills a running helper at once and waits for every task.
  ~Recorder();

  // Answers one `desktop_record` call: `action` is start, status or stop. `token` bounds the
  // waits of this call.
  RecordAnswer record(const Context& token, const boost::json::object& args);
  // A recording runs.
  bool busy() const;
  // Computer control was switched off: the running recording is stopped, and counts as stopped
  // by the person.
  void halt();
  // App shutdown: no new recording starts; a running one is ended.
  void close();

 private:
  RecordAnswer start(const Context& token, const boost::json::object& args);
  RecordAnswer status(const Context& token, std::string_view id, std::chrono::milliseconds wait);
  RecordAnswer stop(const Context& token, std::string_view id);

  // The newest known job with that id.
  std::shared_ptr<Job> find(std::string_view id) const;
  // The status view, as an error answer for a failed or stopped job.
  RecordAnswer view(const Job& j) const;
  std::string freeFileLocked(WallClock::time_point at) const;
  void apply(Job& j, std::string_view line);
  void finish(const std::shared_ptr<Job>& j, int code, const std::string& stderrTail);
  void watch(const std::shared_ptr<Job>& j);
  // Kills the helper if the job has not ended within `after`.
  void killLater(const std::shared_ptr<Job>& j, std::chrono::milliseconds after);
  std::int64_t nowMs() const;
  void log(std::string_view line) const;

  const Config c_;

  mutable std::mutex mu_;
  std::shared_ptr<Job> cur_;
  std::deque<std::shared_ptr<Job>> recent_;  // oldest first
  bool closed_ = false;

  base::TaskGroup tasks_;  // last: joined before anything its tasks use goes away
};

}  // namespace qb::recorder
