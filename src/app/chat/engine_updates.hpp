#pragma once
// The engine update queue. Updating an engine replaces its files, so an update waits until no
// chat run and no sign-in uses that engine, then runs, reports its outcome, and is remembered for
// an hour when it failed. Updates are limited to three per engine per hour. A chat run that needs
// an engine while its update runs waits for it, and after a while cuts it short.
//
// The chat side owns the queue and answers its questions through `EngineUpdateHooks`, so the
// queue runs without a checker, a chat manager or a window.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/check/checker.hpp"
#include "app/chat/action_reply.hpp"
#include "base/call_gate.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/tasks.hpp"
#include "base/timer_set.hpp"
#include "base/timers.hpp"

namespace qb {

// What the queue needs of its owner. Every hook may be absent. The queue calls `runBusy` with its
// own lock held (so that a run and an update can never both start), so `runBusy` must not call
// back into the queue; every other hook is called with no lock held.
struct EngineUpdateHooks {
  // The engine's command is on this computer.
  std::function<bool(const std::string& engine)> cliFound;
  // A chat run of the engine is in progress.
  std::function<bool(const std::string& engine)> runBusy;
  // Creates the engine folders.
  std::function<Status()> ensureDirs;
  // Runs `<engine> update`: the end of its output, and its error.
  std::function<std::pair<std::string, Status>(const Context& ctx, const std::string& engine)>
      update;
  // Measures the engine and stores its rows (waiting for it); `measureOne` also publishes them.
  std::function<void(const Context& ctx, const std::string& engine)> measureEngine;
  std::function<void(const Context& ctx, const std::string& engine)> measureOne;
  // The engine's stored readiness rows.
  std::function<std::vector<agent::Row>(const std::string& engine)> rowsOf;
  // The window's `engines` event, `engines_state` to the service, a fresh full measurement.
  std::function<void()> emitEngines;
  std::function<void()> sendEngines;
  std::function<void()> recheck;
  std::function<void(std::string_view)> log;
};

// One engine's queued or running update.
struct EngineUpdate {
  std::string engine;
  std::string version;  // installed when it was accepted
  bool running = false;
  base::TimerHandle timer;  // the queue timer
  Context kill;             // set when it starts; cancelling it ends the update command
  bool late = false;        // a chat run cut it short
  Clock::time_point started;
  // Fired (cancelled) once the update command has ended, and once the reply is final.
  Context gone = Context::background().withCancel();
  Context done = Context::background().withCancel();
  AppActionReply reply;  // final once `done` fired
};

// A remembered failure.
struct UpdateFail {
  std::string why;      // error word
  std::string version;  // the version it failed at
  Clock::time_point at;
};

class EngineUpdates {
 public:
  // Shared with those that ask it while it runs; its timers and sign-in releases end with it.
  static std::shared_ptr<EngineUpdates> create(const Context& app, EngineUpdateHooks hooks,
                                               base::Timers& timers = base::timers());
  EngineUpdates(const EngineUpdates&) = delete;
  EngineUpdates& operator=(const EngineUpdates&) = delete;
  // Stops (waiting as `stop` does) and joins the update tasks.
  ~EngineUpdates();

  // Set before first use.
  Clock::duration queueMax = std::chrono::seconds(600);  // a queued update waits this long
  Clock::duration holdMax = std::chrono::seconds(300);   // a new chat run waits this long
  Clock::duration killMax =
      std::chrono::seconds(10);  // grace after a kill; wait for cancelled sign-ins
  Clock::duration window = std::chrono::seconds(3600);    // the rate window
  Clock::duration failKeep = std::chrono::seconds(3600);  // how long a failure is remembered
  Clock::duration stopWait = std::chrono::seconds(5);     // `stop`'s shared deadline

  // An update asked for by the service (`server`, waits for the outcome when it starts at once)
  // or by the window's button (`button`, called on a task).
  AppActionReply request(const std::string& engine, std::string_view source);
  AppActionReply status(const std::string& engine);
  // Called before a chat run of the engine starts: waits while its update runs, then cuts it
  // short. The code the run fails with: empty to go ahead, `internal` when the cut-short update
  // would not end.
  std::string hold(std::string_view engine, const Context& stop);
  // A chat run of the engine ended.
  void runEnded(const std::string& engine);

  struct SignIn {
    Context ctx;                    // cancelled when an update is accepted for the engine
    std::function<void()> release;  // call once the sign-in has ended; idempotent
  };
  // nullopt while the engine has an update.
  std::optional<SignIn> loginStart(const std::string& engine);

  std::uint64_t swapOf(const std::string& engine);
  bool updating(const std::string& engine);
  std::vector<std::string> running();
  bool active();

  struct ViewResult {
    std::vector<std::string> updating;          // engines with an update, in list order
    std::map<std::string, std::string> failed;  // engine -> command to run by hand
  };
  ViewResult view();

  // No new updates; queued ones are dropped. Returns the running ones.
  std::vector<std::shared_ptr<EngineUpdate>> close();
  // Closes, cancels running updates and waits for their outcome (at most `stopWait` in all).
  void stop();

 private:
  EngineUpdates(const Context& app, EngineUpdateHooks hooks, base::Timers& timers);

  struct Accepted {
    AppActionReply reply;
    std::shared_ptr<EngineUpdate> update;  // set when one was created
    bool queued = false;
  };
  Accepted accept(const std::string& engine, std::string_view source);
  void queueOver(const std::shared_ptr<EngineUpdate>& u);
  // Marks the update started; the caller launches it after letting go of the lock.
  void startLocked(const std::shared_ptr<EngineUpdate>& u);
  void launch(const std::shared_ptr<EngineUpdate>& u);
  void startWaiting(const std::string& engine);
  void run(const std::shared_ptr<EngineUpdate>& u);
  void finish(const std::shared_ptr<EngineUpdate>& u, AppActionReply reply);
  void armLocked(const std::shared_ptr<EngineUpdate>& u, Clock::duration d);
  bool freeLocked(const std::string& engine);
  std::optional<UpdateFail> failOfLocked(const std::string& engine, const std::string& current);
  void setFailLocked(const std::string& engine, std::string why, std::string version);
  void release(const std::string& engine, std::uint64_t id);

  std::vector<agent::Row> rowsOf(const std::string& engine) const;
  std::string versionOf(const std::string& engine) const;
  void log(const std::string& text) const;
  void emitEngines() const;
  long seconds(Clock::time_point since) const;

  const Context app_;
  const Context ctx_;  // cancelled by stop
  const EngineUpdateHooks h_;
  base::Timers& timers_;
  // Queue and failure-expiry timers, and the sign-ins' release calls: none runs into a queue
  // that is going.
  base::TimerSet owned_{timers_};
  base::CallScope calls_;

  std::mutex mu_;  // guards everything below
  std::map<std::string, std::shared_ptr<EngineUpdate>, std::less<>> on_;
  std::map<std::string, std::vector<Clock::time_point>, std::less<>> accepted_;
  std::map<std::string, UpdateFail, std::less<>> failed_;
  struct Login {
    std::uint64_t id = 0;
    Context ctx;
  };
  std::map<std::string, std::vector<Login>, std::less<>> logins_;
  std::uint64_t nextLogin_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> swaps_;
  bool stopped_ = false;

  // Update runs. Declared last so it is joined before any field they use goes away.
  base::TaskGroup tasks_;
};

// The reply for an update that ended with `err` (rows: the engine's rows measured afterwards;
// late: a chat run cut it short).
AppActionReply updateReply(const std::string& engine, const std::vector<agent::Row>& rows,
                           const Status& err, bool late);

}  // namespace qb
