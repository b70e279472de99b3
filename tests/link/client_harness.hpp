/*
 * Each callback appends to its list under one mutex and signals a condition variable. The test
 * thread can then block in the wait helpers until a condition on the recorded messages, logs, down
 * count or final Error holds, or the limit passes. The destructor cancels the run, joins its
 * thread and then checks what was recorded.
 */
#pragma once
// A link client running in its own thread, with everything it reports recorded.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "link/client.hpp"

namespace qb::test {

using namespace std::chrono_literals;

class LinkHarness {
 public:
  LinkHarness(const std::string& url, const std::string& token) {
    c.url = url;
    c.token = token;
    // Tests compare the hello frame against this exact version and os. The short back-offs keep
    // reconnect waits brief.
    c.version = "1.9.50";
    c.os = "linux";
    c.minBackoff = 20ms;
    c.maxBackoff = 200ms;
    // Called on the client thread. notify_all wakes every waiter, and each one re-checks its own
    // predicate.
    c.onMessage = [this](const link::ServerMsg& m) {
      std::lock_guard lock(mu_);
      msgs_.push_back(m);
      cv_.notify_all();
    };
    c.onDown = [this] {
      std::lock_guard lock(mu_);
      ++downs_;
      cv_.notify_all();
    };
    c.log = [this](std::string_view s) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(s);
      cv_.notify_all();
    };
  }
  ~LinkHarness() {
    // Cancel first: run keeps reconnecting until it is cancelled or ended, so a bare join could
    // block.
    ctx_.cancel();
    if (th_.joinable()) th_.join();
    // The app token never reaches a log line or the returned error.
    std::lock_guard lock(mu_);
    // Checked after the join, so no callback can still be adding a line.
    for (const auto& l : logs_) {
      EXPECT_EQ(l.find(c.token), std::string::npos) << l;
    }
    if (result_) {
      EXPECT_EQ(result_->text().find(c.token), std::string::npos);
    }
  }

  // Call at most once: assigning a new thread to a joinable th_ calls std::terminate.
  void start() {
    th_ = std::thread([this] {
      Error e = c.run(ctx_);
      std::lock_guard lock(mu_);
      // Set once when run returns; waitResult watches for it.
      result_ = std::move(e);
      cv_.notify_all();
    });
  }
  void cancel() { ctx_.cancel(); }

  // The first message of `kind` at or after position `from`.
  std::optional<link::ServerMsg> waitMsg(const std::string& kind, std::size_t from = 0,
                                         std::chrono::milliseconds limit = 10s) {
    std::optional<link::ServerMsg> out;
    wait(
        [&] {
          // Scanning starts at index from, so a caller can pass an earlier message count to skip
          // messages it has already seen.
          for (std::size_t i = from; i < msgs_.size(); ++i)
            if (link::kindOf(msgs_[i]) == kind) {
              out = msgs_[i];
              return true;
            }
          return false;
        },
        limit);
    return out;
  }
  // Waits for the n-th ready message (1-based); true when it came.
  bool waitReady(std::size_t n = 1, std::chrono::milliseconds limit = 10s) {
    // Uses countLocked because the predicate already holds mu_, and count() would lock it again.
    return wait([&] { return countLocked("ready") >= n; }, limit);
  }
  bool waitLog(const std::string& part, std::chrono::milliseconds limit = 10s) {
    return wait(
        [&] {
          for (const auto& l : logs_)
            if (l.find(part) != std::string::npos) return true;
          return false;
        },
        limit);
  }
  bool waitLogs(std::size_t n, std::chrono::milliseconds limit = 10s) {
    return wait([&] { return logs_.size() >= n; }, limit);
  }
  std::optional<Error> waitResult(std::chrono::milliseconds limit = 10s) {
    std::optional<Error> out;
    wait(
        [&] {
          out = result_;
          return result_.has_value();
        },
        limit);
    return out;
  }
  // `pred` runs under the harness's lock: it may read the recorded lists, not call the getters.
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    // wait_for tests pred before blocking, so a condition already met returns at once. The result
    // is pred's last value, false on timeout.
    return cv_.wait_for(lock, limit, pred);
  }

  std::vector<link::ServerMsg> msgs() {
    std::lock_guard lock(mu_);
    return msgs_;
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  int downs() {
    std::lock_guard lock(mu_);
    return downs_;
  }
  std::size_t count(const std::string& kind) {
    std::lock_guard lock(mu_);
    return countLocked(kind);
  }

  link::Client c;

 private:
  std::size_t countLocked(const std::string& kind) const {
    std::size_t n = 0;
    // The bool adds 0 or 1.
    for (const auto& m : msgs_) n += link::kindOf(m) == kind;
    return n;
  }

  // A cancellable child of the background context. cancel() and the destructor end run through it.
  Context ctx_ = Context::background().withCancel();
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<link::ServerMsg> msgs_;
  std::vector<std::string> logs_;
  int downs_ = 0;
  std::optional<Error> result_;
};

}  // namespace qb::test
