#pragma once
// The computer-control pipeline: every `desktop_call` is checked against the tool table, the
// person's answer and grants, admitted (at most eight at once), run one at a time against the
// engine with the safety gates on the way, trimmed, capped, logged, and answered with a
// CallResult. Nothing here throws to the link: every outcome is a CallResult.
//
// Locks: `mu_` guards the counters and the own-input window; it is never held while talking to
// an engine, a hook or the recorder. The turn (a one-token inbox) serialises engine work.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/inbox.hpp"
#include "base/tasks.hpp"
#include "desktop/call/result.hpp"
#include "desktop/call/tools.hpp"
#include "desktop/engine/engines.hpp"
#include "platform/desktop_hooks.hpp"
#include "platform/os.hpp"

namespace qb::desktop {

class Service;
class Perms;

// What a recording helper answers (the recorder lives above this module).
struct RecordAnswer {
  std::string text;
  bool isError = false;
  bool screenOff = false;
};

class RecorderPort {
 public:
  virtual ~RecorderPort() = default;
  virtual bool busy() = 0;
  virtual void close() = 0;
  virtual void halt() = 0;
  virtual RecordAnswer record(const Context& cancel, const boost::json::object& args) = 0;
};

// The desktop's own checks beyond the engine. Each is optional: unset means this build or
// system does not have it.
struct DesktopOps {
  std::function<Result<platform::FrontInfo>()> front;
  std::function<Result<std::chrono::milliseconds>()> humanIdle;
  std::function<Result<platform::PointOwner>(double x, double y)> pointAt;
  std::function<Status(const platform::FrontInfo&)> activate;
};

struct PipelineConfig {
  Os os = Os::kLinux;
  std::string dir;  // the app folder; empty: no files are written
  bool available = false;
  std::chrono::milliseconds callTimeout{0};  // 60 s
  std::chrono::milliseconds waitSlack{0};    // 5 s
  std::chrono::milliseconds frontPoll{0};    // 150 ms
  std::chrono::milliseconds humanQuiet{0};   // 1.2 s
  std::chrono::milliseconds humanWait{0};    // 8 s
  std::chrono::milliseconds humanPoll{0};    // 250 ms
  std::chrono::milliseconds pasteSettle{0};  // 700 ms
  DesktopOps ops;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<RecorderPort> recorder;
  // The wall clock for the call log.
  std::function<std::chrono::system_clock::time_point()> now;
};

inline constexpr int kMaxAdmitted = 8;

class Pipeline {
 public:
  Pipeline(PipelineConfig cfg, Service& state, Engines& engines, Perms& perms);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // The whole pipeline for one call. Safe from many threads.
  CallResult call(const Context& cancel, std::string_view tool, std::string_view args);
  // Calls admitted, waiting ones included.
  int pending() const;
  // A call is admitted or the recorder is busy.
  bool busy() const;
  // One screenshot for the window's panes: the image bytes, or an error code.
  std::pair<std::string, std::string> snap(const Context& cancel);

  // Whether `name` may not be acted on now: a blocked app, or a terminal app while terminal
  // commands are off.
  bool blocked(std::string_view name) const;

 private:
  struct Turn;
  class Held;
  class HeldGuard;

  CallResult admitAndRun(const Context& cancel, std::chrono::steady_clock::time_point started,
                         std::string_view tool, Request& req, const ToolSpec& spec);
  CallResult run(std::string_view tool, Request& req, const ToolSpec& spec);
  CallResult runOn(const std::shared_ptr<Engine>& eng, std::string_view tool, Request& req,
                   bool promptNote, std::chrono::milliseconds timeout);
  CallResult record(const Context& cancel, const Request& req);
  CallResult grantCheck(const Request& req) const;

  // Preflight: the target app must not be blocked; notes whether it is a permission prompt.
  CallResult preflight(const std::shared_ptr<Engine>& eng, const Request& req,
                       std::chrono::milliseconds timeout, bool& promptNote);
  CallResult lookUpWindow(const std::shared_ptr<Engine>& eng, const Request& req,
                          std::chrono::milliseconds timeout, bool& promptNote);

  // Gates for real input.
  CallResult waitHuman();
  bool ownInput(std::chrono::steady_clock::time_point at) const;
  CallResult keyGate(const std::shared_ptr<Engine>& eng, const std::shared_ptr<Engine>& target,
                     const Request& req, std::chrono::milliseconds timeout,
                     std::unique_ptr<Held>& held);
  CallResult pointerGate(const std::shared_ptr<Engine>& eng, const std::shared_ptr<Engine>& target,
                         const Request& req, std::chrono::milliseconds timeout);
  Result<ToolAnswer> sendReal(const std::shared_ptr<Engine>& target, std::string_view tool,
                              const boost::json::object& args, std::chrono::milliseconds timeout);
  CallResult realInputFallback(const std::shared_ptr<Engine>& eng, std::string_view tool,
                               Request& req, std::chrono::milliseconds timeout);
  CallResult focusFallback(const std::shared_ptr<Engine>& eng, std::string_view tool,
                           const Request& req, std::chrono::milliseconds timeout);
  CallResult finishOn(const std::shared_ptr<Engine>& eng, std::string_view tool, const Request& req,
                      ToolAnswer answer, bool promptNote);
  CallResult paste(const std::shared_ptr<Engine>& eng, const Request& req,
                   std::chrono::milliseconds timeout);
  // The typed path of paste; nullopt when the clipboard path must run.
  std::optional<CallResult> pasteType(const std::shared_ptr<Engine>& eng, const Request& req,
                                      std::string_view text, std::chrono::milliseconds timeout);
  CallResult heldCheck(const Held& held);
  void heldDone(Held& held);
  // Runs fn in a task and waits for its value or the cancellation (nullopt).
  template <class T, class F>
  std::optional<T> inTask(const Context& cancel, F fn);
  CallResult transportErr(const std::shared_ptr<Engine>& eng, const std::shared_ptr<Engine>& phys,
                          const Error& err);

  void writeLog(std::string_view tool, const std::string& app, bool headed,
                const CallResult& r) const;

  const PipelineConfig cfg_;
  Service& state_;
  Engines& engines_;
  Perms& perms_;
  std::unique_ptr<Turn> turn_;

  mutable std::mutex mu_;
  int pending_ = 0;
  std::chrono::steady_clock::time_point ownFrom_{};
  std::chrono::steady_clock::time_point ownTo_{};

  // Last: its tasks end before anything they use goes.
  base::TaskGroup tasks_;
};

}  // namespace qb::desktop
