#pragma once
// The chat manager: owns every chat of this computer. It keeps them as files, lists and opens
// them for the window, accepts a new message (from the window or the service's side panel),
// gets a run token from the service, drives the engine run, folds the run's events into the
// chat, tells the window about each change, tells the service when a run ends, and keeps the
// service's copy of each chat in step through acknowledged uploads.
//
// One mutex guards all state. Window events, end callbacks, link sends, log lines and run
// driver calls are collected under it and made after it is released, in the order collected.

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/parse/event.hpp"
#include "agent/run/runner.hpp"
#include "appchat/attach.hpp"
#include "appchat/cap.hpp"
#include "appchat/ports.hpp"
#include "appchat/records.hpp"
#include "appchat/store.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/inbox.hpp"
#include "base/tasks.hpp"
#include "base/timer_set.hpp"
#include "base/timers.hpp"
#include "link/messages.hpp"

namespace qb::appchat {

// Errors of the manager's operations; their texts are the words the window and the side
// panel receive.
inline constexpr Sentinel kBad{"bad"};
inline constexpr Sentinel kMissing{"missing"};
inline constexpr Sentinel kBusy{"busy"};
inline constexpr Sentinel kTooMany{"too_many"};
inline constexpr Sentinel kTooLong{"too_long"};
inline constexpr Sentinel kClosed{"closed"};

// Codes of the error items the manager adds itself.
inline constexpr std::string_view kServerNotReady = "server_not_ready";
inline constexpr std::string_view kDeviceOff = "device_off";
inline constexpr std::string_view kLocked = "locked";
inline constexpr std::string_view kAppClosed = "app_closed";
inline constexpr std::string_view kServerRestarted = "server_restarted";

// Limits.
inline constexpr std::size_t kMaxRuns = 3;
inline constexpr std::size_t kMaxMessageChars = 8'000;
inline constexpr std::size_t kMaxChatChars = 4'194'304;
inline constexpr std::size_t kTitleChars = 40;        // code points
inline constexpr std::int64_t kKeepMs = 604'800'000;  // 7 days
inline constexpr std::size_t kKeepChats = 300;
inline constexpr std::size_t kMaxTargetID = 128;
// Upload batches.
inline constexpr std::size_t kBatchItems = 100;
inline constexpr std::size_t kBatchChars = 200'000;

// A run has ended.
struct End {
  std::string chatId;
  std::string engine;
  std::string code;  // the last item's code when it is an error
  std::string title;
  bool failed = false;   // the last item is an error
  bool stopped = false;  // the user stopped the run
};

// A new message.
struct SendReq {
  std::string chatId;  // empty: a new chat
  std::string engine;
  std::string model;
  std::string text;
  std::vector<Attach> images;
  std::optional<link::RunTarget> target;
  std::string newId;   // the id wanted for a new chat
  bool panel = false;  // from the service's side panel
  std::string lang;    // ko or en; anything else: the app's language
};

struct Options {
  std::string dir;                            // <app folder>/chats
  link::Outbound* link = nullptr;             // required
  ChatRunner* runner = nullptr;               // required
  std::function<std::string()> lang;          // absent: "ko"
  std::function<void(std::string_view)> log;  // absent: nothing
  std::function<void(std::string_view name, const boost::json::value& v)> emit;  // may be absent
  std::function<void(const End&)> ended;                                         // may be absent
  std::function<std::int64_t()> now;  // Unix ms; absent: the system clock
  // Waits while an update of the engine runs; returns an error code, or empty to go on. The
  // context is the run's stop signal.
  std::function<std::string(std::string_view engine, const Context& stop)> hold;  // may be absent
  // The full model id of a short Claude model name, or empty (the chat side passes the
  // engines' alias table); absent: models are taken as given.
  std::function<std::string(std::string_view model)> claudeAlias;
  // The engine list; empty: claude, codex.
  std::vector<std::string> engines;
  std::chrono::milliseconds tokenWait{0};   // 0: 10 s
  std::chrono::milliseconds ackWait{0};     // 0: 30 s
  std::chrono::milliseconds busyRetry{0};   // 0: 10 s
  std::chrono::milliseconds flushEvery{0};  // 0: 1 s
  std::chrono::milliseconds stopAgain{0};   // 0: 300 ms
  // How long Shutdown lets the last run ends and uploads go out before it returns.
  std::chrono::milliseconds drainWait{0};  // 0: 3 s
  base::Timers* timers = nullptr;          // absent: base::timers()
};

class Manager {
 public:
  explicit Manager(Options o);
  // Closes, waits for the drive tasks and the timer callbacks in progress.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Newest first.
  std::vector<Summary> list();
  // kBad, kMissing.
  Result<View> open(const std::string& id);
  // The chat id; kBad, kMissing, kBusy, kTooMany, kTooLong, kClosed.
  Result<std::string> send(SendReq req);
  void stop(const std::string& id);
  // kBad, kMissing, kBusy.
  Status deleteChat(const std::string& id);
  bool busy() const;
  bool engineBusy(std::string_view engine) const;
  // Refuses new messages and stops every run.
  void close();
  // Close, wait for the runs at most `limit`, give the ends of those runs and the uploads they
  // started at most DrainWait to go out while the link is up, then save every changed chat.
  void shutdown(std::chrono::milliseconds limit);
  // run_token_ack, ready, chat_gone, chat_put_ack; other kinds are ignored.
  void onServer(const link::ServerMsg& m);
  // The link went down.
  void down();
  // The upload task has run ends or uploads in hand or waiting to go out; uploads sent and
  // waiting for their answers do not count.
  bool sending() const;

  // One run in progress.
  struct Run {
    std::string id;
    std::string chatID;
    std::string engine;
    // Token answers for this run: the first one waits here, later ones are dropped; `wake`
    // tells the drive task that this or the link's state changed.
    std::optional<link::in::RunTokenAck> ack;
    base::Inbox<int> wake{1};
    Context stop;  // the stop signal, raised once
    std::vector<link::RunFile> files;
    std::optional<link::RunTarget> target;
    bool issued = false;   // the service gave a token
    std::string reason;    // why the manager stopped it
    bool over = false;     // the run reported its own end
    bool stopped = false;  // a stop was requested
    std::optional<agent::Usage> usage;
    RunCap cap{0};  // what the run may still add to its chat
  };

  // Upload state of one chat.
  struct UpState {
    std::string inflight;     // request id waiting for an answer
    base::TimerHandle timer;  // answer timer
    base::TimerHandle wait;   // pause after the service said busy
    bool sentRun = false;     // running flag the service last confirmed
    bool reqRun = false;      // running flag of the upload in flight
    std::size_t reqN = 0;     // items in the upload in flight
    std::size_t limit = 0;    // items per upload; 0: 100
  };

  // Work collected under the lock, run after it in order.
  struct Acts {
    std::vector<std::function<void()>> fns;
    std::vector<std::string> pumps;  // chats to pump after the actions
    void add(std::function<void()> f) { fns.push_back(std::move(f)); }
  };

  class RunSink;

 private:
  struct Built;
  // A run's end not yet told to the service.
  struct RunEnd {
    std::string runId;
    std::optional<link::RunUsage> usage;
  };

  // ---- index and files (index.cpp) ----
  // Loads the index on first need, without holding `mu_`.
  void ensureIndex();
  Built buildIndex() const;
  void pruneLocked(Acts& a);
  void dropLocked(const std::string& id, Acts& a);
  Chat* chatLocked(const std::string& id, Acts& a);
  void touchLocked(Chat& c);
  void flushLocked(Acts& a);
  // Saves one held chat; a failure is logged once until a save of it succeeds.
  bool saveLocked(const Chat& c, Acts& a);
  void setFlushTimerLocked(std::chrono::milliseconds d);
  std::vector<Summary> listLocked() const;
  boost::json::value chatsEventLocked() const;

  // ---- runs (drive.cpp) ----
  void drive(std::shared_ptr<Run> r, agent::Spec spec);
  void finish(const std::shared_ptr<Run>& r, std::optional<agent::Event> ev);
  void onEvent(const std::shared_ptr<Run>& r, const agent::Event& e);
  void onSession(const std::shared_ptr<Run>& r, const std::string& conv);
  void runTokenAck(const link::in::RunTokenAck& m);
  void stopRuns(const std::vector<std::shared_ptr<Run>>& runs);
  // Keeps the run's end until the upload task can tell the service (bounded).
  void endRunLocked(const std::string& runId, std::optional<link::RunUsage> usage, Acts& a);

  // ---- upload (upload.cpp) ----
  std::optional<boost::json::value> nextPutLocked(const std::string& id, Acts& a);
  void pump(const std::string& id);
  void ackTimeout(const std::string& id, const std::string& reqId);
  void putAck(const link::in::ChatPutAck& m);
  void gone(const std::string& id);
  void ready(const std::string& bootId);
  void clearUploadsLocked();
  // The upload task: tells the service of run ends and sends uploads, so that neither a run's
  // thread nor the link's reading thread waits on a send.
  void uploadTask();
  void queuePumpLocked(const std::string& id);
  bool sendingLocked() const;
  // Nothing is being sent or waits to be, and no upload waits for its answer.
  bool quietLocked() const;

  void run(Acts& a);
  // Wakes the upload task and a waiting Shutdown; may be called under mu_.
  void wakeUploads() {
    upWork_.ring();
    quiet_.ring();
  }
  std::string lang() const;
  std::int64_t now() const;
  void log(Acts& a, std::string text) const;

  Options o_;
  Store st_;
  // Every timer whose callback reaches in here; cleared before the manager goes.
  base::TimerSet timers_;

  mutable std::mutex mu_;
  Context ctx_;
  base::Doorbell runsOver_;  // a drive task ended
  int wg_ = 0;
  std::optional<std::map<std::string, Summary>> index_;
  std::set<std::string> pend_;
  std::map<std::string, Chat> live_;
  std::set<std::string> dirty_;
  std::set<std::string> badSave_;
  base::TimerHandle flushT_;
  std::map<std::string, std::shared_ptr<Run>> runs_;   // by chat id
  std::map<std::string, std::shared_ptr<Run>> byRun_;  // by run id
  std::map<std::string, UpState> up_;
  bool online_ = false, paused_ = false, closed_ = false, shut_ = false;
  std::string boot_;
  std::set<std::string> delLeft_;

  std::mutex indexMu_;  // one index builder at a time; taken before mu_
  // The upload task's work, guarded by mu_.
  // Rung (both) when work came in, or the task went idle.
  base::Doorbell upWork_;  // for the upload task
  base::Doorbell quiet_;   // for Shutdown's drain
  std::deque<std::string> pumpQ_;
  std::set<std::string> queued_;  // ids in pumpQ_
  bool pumpAll_ = false;          // pump every pending chat
  bool working_ = false;          // the task is sending
  bool quit_ = false;
  std::deque<RunEnd> endLeft_;
  bool endsHeld_ = false;      // a run end failed to go out: the rest wait for the next ready
  std::uint64_t readies_ = 0;  // counts ready(), so a failure seen after one does not hold ends
  std::set<std::string> haveUnsaved_;  // chats whose confirmed count moved since their last save

  base::TaskGroup tasks_;  // last: joined first on destruction
};

}  // namespace qb::appchat
