#pragma once
// Watching quick-automation runs that execute on the service, to tell the person when one
// ended: the end is inferred from the pane messages the app relays, with short confirmations
// so that a `done` followed by more work does not notify.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/timers.hpp"

namespace qb {

// One chat of a `chat_state` snapshot.
struct QuickRow {
  std::string chatId;
  std::string title;
  bool running = false;
};

class RunWatch {
 public:
  using Time = std::chrono::system_clock::time_point;
  using Clock = std::function<Time()>;
  // Stops a timer; true when it was still pending.
  using StopTimer = std::function<bool()>;
  // Starts a one-shot timer.
  using After = std::function<StopTimer(std::chrono::milliseconds, std::function<void()>)>;
  using Fire = std::function<void(const std::string& chatId, std::string_view kind,
                                  const std::string& title)>;

  RunWatch(Clock now, After after, Fire fire);
  ~RunWatch();
  RunWatch(const RunWatch&) = delete;
  RunWatch& operator=(const RunWatch&) = delete;

  // A quick-automation message was sent for this chat.
  void sent(const std::string& chatId, const std::string& title);
  // A `chat_event` from the service.
  void event(const std::string& chatId, std::string_view type, bool stopped);
  // A `chat_state` snapshot.
  void state(const std::vector<QuickRow>& rows, const std::string& lastChatId, bool lastIsError);
  // The link came up again: the chats to re-check, newest first, at most 3.
  std::vector<std::string> reconnected();
  // A run sent within 30 minutes or waiting for a confirmation. Calls nothing back, so it may be
  // asked under a lock the idle callback takes.
  bool active();
  void onIdle(std::function<void()> idle);
  Time now() const;
  // Stops every timer and waits for timer callbacks that are delivering ends; no timer is set
  // afterwards. Not from `fire` or the idle callback.
  void close();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// One-shot timers on `timers` in the shape the watcher takes. Dropping a stop function never
// waits for its callback, so the watcher may let timers go under its own lock.
RunWatch::After afterOn(base::Timers& timers);

}  // namespace qb
