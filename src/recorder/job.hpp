#pragma once
// One recording: what the helper has reported about it, how it ended, and the JSON views the
// tool answers with. The data fields are guarded by the recorder's mutex, the process handle by
// the job's own `cmdMu_`; the two signals need no lock.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/process.hpp"

namespace qb::recorder {

inline constexpr std::size_t kTitleMax = 200;
inline constexpr std::size_t kAppMax = 100;
inline constexpr std::size_t kDetailMax = 300;
inline constexpr std::size_t kListedWindows = 5;

enum class JobState { kWaiting, kRecording, kDone, kFailed, kStopped };

std::string_view stateName(JobState s);

struct WindowFacts {
  std::string title;  // at most kTitleMax bytes
  std::string app;    // at most kAppMax bytes
  std::int64_t x = 0, y = 0, w = 0, h = 0;
};

struct Stats {
  std::optional<std::int64_t> complete, idle, dropped;
  std::optional<double> spanS, completeFps;
};

struct Job {
  std::string id;
  std::string file;
  double seconds = 0;
  std::int64_t startAt = 0;  // 0: none
  std::int64_t recordFrom = 0;
  JobState state = JobState::kWaiting;
  std::optional<WindowFacts> window;
  std::int64_t width = 0, height = 0;
  std::optional<double> covered;
  bool raised = false;
  std::int64_t startedAt = 0, endedAt = 0;
  std::int64_t bytes = 0;
  Stats stats;
  std::string errCode;
  std::optional<boost::json::value> detail;  // an object from the helper, or a text
  bool halted = false;

  // Closed once the window was found or the job ended.
  const Context armed = Context::background().withCancel();
  // Closed once the job has ended.
  const Context done = Context::background().withCancel();

  // Set once, before the job is shared with the tasks that read it.
  void setProcess(std::shared_ptr<base::Process> p);
  // SIGTERM to the helper's group; nothing before the helper runs.
  void interrupt();
  void kill();

  bool ended() const { return done.done(); }
  bool failedOrStopped() const { return state == JobState::kFailed || state == JobState::kStopped; }

 private:
  std::mutex cmdMu_;
  std::shared_ptr<base::Process> cmd_;

  std::shared_ptr<base::Process> process();
};

// Applies one decoded output line of the helper. Unknown events change nothing.
void applyEvent(Job& j, const boost::json::object& ev);

// The code an ended helper's exit status stands for.
std::string_view exitMeaning(int code);

// `{"error": code, "message": message}`, then `extra`'s members.
boost::json::object errorObject(std::string_view code, std::string_view message,
                                const boost::json::object& extra = {});

// What `start` answers once the window was found.
boost::json::object startView(const Job& j);
// What `status` and `stop` answer; an error answer when failedOrStopped().
boost::json::object statusView(const Job& j);

// Whole values as integers and the rest as decimals, so 20 reads as 20 and not 2E1.
boost::json::value number(double v);

}  // namespace qb::recorder
