#pragma once
// A group of tasks, each a function on its own std::jthread, that the owner joins. Nothing is
// detached: the destructor asks the tasks to stop (through the group's stop token) and joins
// them. Finished threads are joined as new tasks are spawned, so a long-lived group that runs
// many short tasks holds only the threads still running.

#include <atomic>
#include <concepts>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.hpp"

namespace qb::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() {
    requestStop();
    join();
  }

  // Runs fn on a new thread. fn may take the group's std::stop_token. Fails only when the system
  // cannot create a thread; fn has then not run.
  template <class F>
    requires std::invocable<F&> || std::invocable<F&, std::stop_token>
  Status spawn(F fn) {
    std::list<Slot> finished;
    std::lock_guard lock(mu_);
    reapLocked(finished);
    auto slot = slots_.emplace(slots_.end());
    std::atomic<bool>* done = &slot->done;
    try {
      slot->thread = std::jthread([fn = std::move(fn), token = stop_.get_token(), done]() mutable {
        if constexpr (std::invocable<F&, std::stop_token>)
          fn(token);
        else
          fn();
        done->store(true, std::memory_order_release);  // last touch of the slot
      });
    } catch (const std::system_error& e) {
      slots_.erase(slot);
      return fail(Error(std::string("cannot start a task: ") + e.what()));
    }
    return {};
  }

  // Waits for every task, including tasks spawned while waiting. Must not be called from one of
  // the group's own tasks.
  void join() {
    for (;;) {
      std::list<Slot> taken;
      {
        std::lock_guard lock(mu_);
        if (slots_.empty()) return;
        taken.swap(slots_);
      }
      taken.clear();  // jthread joins on destruction
    }
  }

  void requestStop() { stop_.request_stop(); }
  std::stop_token stopToken() const { return stop_.get_token(); }

  // Tasks not yet joined (running, or finished since the last spawn/join).
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return slots_.size();
  }

 private:
  struct Slot {
    std::jthread thread;
    std::atomic<bool> done{false};
  };

  // Moves finished slots out; the caller destroys them (a quick join) after the lock is gone.
  void reapLocked(std::list<Slot>& out) {
    for (auto it = slots_.begin(); it != slots_.end();) {
      auto next = std::next(it);
      if (it->done.load(std::memory_order_acquire)) out.splice(out.end(), slots_, it);
      it = next;
    }
  }

  mutable std::mutex mu_;
  std::list<Slot> slots_;
  std::stop_source stop_;
};

}  // namespace qb::base
