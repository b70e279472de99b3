#include "app/window/run_watch.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "base/strings.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;

// A run nobody hears of again is forgotten this long after it was sent.
constexpr auto kForget = 1800s;
// The expiry fires just after the moment a record becomes expired, so that it finds it so.
constexpr auto kExpiryDelay = 1'800'001ms;
// How long an end waits for more work to show up before it counts.
constexpr auto kConfirm = 2s;
constexpr std::size_t kRecheckMax = 3;

}  // namespace

struct RunWatch::State : std::enable_shared_from_this<RunWatch::State> {
  // One pending timer; `id` tells a stale callback that it was replaced.
  struct Timer {
    std::uint64_t id = 0;
    StopTimer stop;
    bool set() const { return id != 0; }
  };
  struct Rec {
    std::string title;
    Time at;
    std::uint64_t seq = 0;
    Timer ending;  // a `done` waiting for its confirmation
    Timer held;    // a snapshot's end waiting for its confirmation
    bool check = false;
  };
  struct Fired {
    std::string chatId;
    std::string kind;
    std::string title;
  };

  Clock now;
  After after;
  Fire fire;

  std::mutex mu;
  std::map<std::string, Rec> recs;
  std::uint64_t seq = 0;
  std::vector<Fired> fires;
  bool busy = false;
  std::function<void()> idle;
  Timer expiry;
  Time expiryAt{};
  std::uint64_t timerSeq = 0;
  // Set when the owner goes; timer callbacks then do nothing.
  bool closed = false;
  // Timer callbacks delivering ends outside the lock; the owner waits for them to finish.
  int delivering = 0;
  std::condition_variable delivered;

  Time clock() const { return now ? now() : std::chrono::system_clock::now(); }

  static void stopTimer(Timer& t) {
    if (t.stop) (void)t.stop();
    t = {};
  }
  static void stopTimers(Rec& r) {
    stopTimer(r.ending);
    stopTimer(r.held);
  }
  static bool timed(const Rec& r) { return r.ending.set() || r.held.set(); }

  void pruneLocked(Time t) {
    std::erase_if(recs,
                  [t](const auto& kv) { return !timed(kv.second) && t - kv.second.at > kForget; });
  }

  void fireEndLocked(const std::string& chatId, std::uint64_t recSeq, std::string_view kind) {
    auto it = recs.find(chatId);
    if (it == recs.end() || it->second.seq != recSeq) return;
    stopTimers(it->second);
    fires.push_back({chatId, std::string(kind), std::move(it->second.title)});
    recs.erase(it);
  }

  // A 2 s confirmation in `slot`; when it runs with the record unchanged, the run is done.
  void confirmLocked(const std::string& chatId, Timer& slot) {
    stopTimer(slot);
    if (closed) return;
    slot.id = ++timerSeq;
    slot.stop = after(std::chrono::duration_cast<std::chrono::milliseconds>(kConfirm),
                      [weak = weak_from_this(), chatId, id = slot.id] {
                        if (auto s = weak.lock()) s->confirmed(chatId, id);
                      });
  }

  void confirmed(const std::string& chatId, std::uint64_t id) {
    std::unique_lock lock(mu);
    if (closed) return;
    pruneLocked(clock());
    auto it = recs.find(chatId);
    if (it != recs.end() && (it->second.ending.id == id || it->second.held.id == id)) {
      // The timer has run; its stop function has nothing left to stop.
      (it->second.ending.id == id ? it->second.ending : it->second.held) = {};
      fireEndLocked(chatId, it->second.seq, "done");
    }
    deliver(lock, true);
  }

  void expired(std::uint64_t id) {
    std::unique_lock lock(mu);
    if (closed || expiry.id != id) return;
    expiry = {};
    pruneLocked(clock());
    deliver(lock, true);
  }

  // The expiry timer follows the oldest record that no timer speaks for.
  void armExpiryLocked(Time t) {
    std::optional<Time> earliest;
    for (const auto& [id, r] : recs) {
      if (!timed(r) && (!earliest || r.at < *earliest)) earliest = r.at;
    }
    if (!earliest) {
      stopTimer(expiry);
      return;
    }
    const Time at = *earliest + kExpiryDelay;
    if (expiry.set() && expiryAt == at) return;
    stopTimer(expiry);
    if (closed) return;
    expiry.id = ++timerSeq;
    expiryAt = at;
    const auto wait = std::max(std::chrono::milliseconds::zero(),
                               std::chrono::ceil<std::chrono::milliseconds>(at - t));
    expiry.stop = after(wait, [weak = weak_from_this(), id = expiry.id] {
      if (auto s = weak.lock()) s->expired(id);
    });
  }

  // Closes every operation: the ends found under the lock reach `fire` after it is released,
  // then the idle callback when the watcher has just become empty.
  void deliver(std::unique_lock<std::mutex>& lock, bool fromTimer) {
    armExpiryLocked(clock());
    auto ended = std::exchange(fires, {});
    const bool wasBusy = busy;
    busy = !recs.empty();
    const bool nowIdle = wasBusy && !busy;
    auto fireFn = fire;
    auto idleFn = nowIdle ? idle : std::function<void()>();
    if (ended.empty() && !idleFn) return;
    if (fromTimer) ++delivering;
    lock.unlock();
    for (const auto& f : ended) {
      if (fireFn) fireFn(f.chatId, f.kind, f.title);
    }
    if (idleFn) idleFn();
    if (fromTimer) {
      lock.lock();
      if (--delivering == 0) delivered.notify_all();
      lock.unlock();
    }
  }
};

RunWatch::RunWatch(Clock now, After after, Fire fire) : s_(std::make_shared<State>()) {
  s_->now = std::move(now);
  s_->after = std::move(after);
  s_->fire = std::move(fire);
}

RunWatch::~RunWatch() { close(); }

void RunWatch::close() {
  std::unique_lock lock(s_->mu);
  s_->closed = true;
  for (auto& [id, r] : s_->recs) State::stopTimers(r);
  s_->recs.clear();
  s_->busy = false;
  State::stopTimer(s_->expiry);
  s_->delivered.wait(lock, [this] { return s_->delivering == 0; });
}

void RunWatch::sent(const std::string& chatId, const std::string& title) {
  std::unique_lock lock(s_->mu);
  const Time t = s_->clock();
  s_->pruneLocked(t);
  if (auto it = s_->recs.find(chatId); it != s_->recs.end()) State::stopTimers(it->second);
  State::Rec& r = s_->recs[chatId];
  r = State::Rec{};
  r.title = title;
  r.at = t;
  r.seq = ++s_->seq;
  s_->deliver(lock, false);
}

void RunWatch::event(const std::string& chatId, std::string_view type, bool stopped) {
  std::unique_lock lock(s_->mu);
  s_->pruneLocked(s_->clock());
  auto it = s_->recs.find(chatId);
  if (it != s_->recs.end()) {
    State::Rec& r = it->second;
    if (type == "done") {
      State::stopTimers(r);
      if (stopped) {
        s_->recs.erase(it);
      } else {
        r.check = false;
        s_->confirmLocked(chatId, r.ending);
      }
    } else if (type == "error") {
      s_->fireEndLocked(chatId, r.seq, "error");
    } else if (type == "status" || type == "text_delta" || type == "tool_start") {
      State::stopTimers(r);
    }
  }
  s_->deliver(lock, false);
}

void RunWatch::state(const std::vector<QuickRow>& rows, const std::string& lastChatId,
                     bool lastIsError) {
  std::unique_lock lock(s_->mu);
  s_->pruneLocked(s_->clock());
  std::map<std::string_view, const QuickRow*> byId;
  for (const auto& row : rows) byId[row.chatId] = &row;
  std::vector<std::pair<std::uint64_t, std::string>> order;
  for (const auto& [id, r] : s_->recs) order.emplace_back(r.seq, id);
  std::ranges::sort(order);
  const std::string_view kind = lastIsError ? "error" : "done";
  for (const auto& [recSeq, id] : order) {
    auto it = s_->recs.find(id);
    if (it == s_->recs.end() || it->second.seq != recSeq) continue;
    State::Rec& r = it->second;
    auto found = byId.find(id);
    const QuickRow* row = found == byId.end() ? nullptr : found->second;
    if (row && !base::trimUnicodeSpace(row->title).empty()) r.title = row->title;
    if (row && row->running) {
      State::stopTimers(r);
      r.check = false;
      continue;
    }
    const bool last = !lastChatId.empty() && lastChatId == id;
    if (r.held.set()) {
      if (last) s_->fireEndLocked(id, recSeq, kind);
    } else if (r.check) {
      r.check = false;
      if (!row) {
        State::stopTimers(r);
        s_->recs.erase(it);
      } else if (last) {
        s_->fireEndLocked(id, recSeq, kind);
      } else {
        s_->confirmLocked(id, r.held);
      }
    }
  }
  for (auto& [id, r] : s_->recs) r.check = false;
  s_->deliver(lock, false);
}

std::vector<std::string> RunWatch::reconnected() {
  std::unique_lock lock(s_->mu);
  s_->pruneLocked(s_->clock());
  std::vector<const std::pair<const std::string, State::Rec>*> marked;
  for (auto& kv : s_->recs) {
    if (kv.second.ending.set()) continue;
    kv.second.check = true;
    marked.push_back(&kv);
  }
  std::ranges::sort(marked, [](const auto* x, const auto* y) {
    if (x->second.at != y->second.at) return x->second.at > y->second.at;
    return x->second.seq < y->second.seq;
  });
  std::vector<std::string> ids;
  for (const auto* kv : marked) {
    if (ids.size() == kRecheckMax) break;
    ids.push_back(kv->first);
  }
  s_->deliver(lock, false);
  return ids;
}

bool RunWatch::active() {
  // Only reads: the quick pane asks under the lock its idle step takes.
  std::lock_guard lock(s_->mu);
  const Time t = s_->clock();
  return std::ranges::any_of(s_->recs, [t](const auto& kv) {
    return State::timed(kv.second) || t - kv.second.at <= kForget;
  });
}

void RunWatch::onIdle(std::function<void()> idle) {
  std::lock_guard lock(s_->mu);
  s_->idle = std::move(idle);
}

RunWatch::Time RunWatch::now() const { return s_->clock(); }

namespace {

// Owns a timer without ever waiting for its callback when let go: the callbacks the watcher
// sets reach it only through a weak reference.
struct HeldTimer {
  base::TimerHandle handle;
  explicit HeldTimer(base::TimerHandle h) : handle(std::move(h)) {}
  HeldTimer(const HeldTimer&) = delete;
  HeldTimer& operator=(const HeldTimer&) = delete;
  ~HeldTimer() {
    (void)handle.stop();
    handle.detach();
  }
};

}  // namespace

RunWatch::After afterOn(base::Timers& timers) {
  return [&timers](std::chrono::milliseconds d, std::function<void()> fn) -> RunWatch::StopTimer {
    auto held = std::make_shared<HeldTimer>(timers.after(d, std::move(fn)));
    return [held] { return held->handle.stop(); };
  };
}

}  // namespace qb
