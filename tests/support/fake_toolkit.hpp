#pragma once
// A window toolkit for tests: `run` is a plain loop over posted functions on the thread that
// calls it, every window, tray, notification and clipboard call is recorded, and a test fires
// the toolkit's events on that main thread. Calls that must happen on the main thread and do
// not are counted.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/toolkit.hpp"

namespace qb::test {

// One window as the test sees it; it outlives the window object the app owns.
struct FakeWindowState {
  mutable std::mutex mu;
  shell::WindowOptions options;
  shell::Size size;
  shell::Size minSize;
  std::optional<shell::Size> workArea;
  bool focused = true;
  bool minimized = false;
  bool maximized = false;
  bool closed = false;
  double zoom = 0;
  int shows = 0;
  std::vector<std::pair<std::string, std::string>> events;  // name, argument

  template <class F>
  auto with(F fn) const {
    std::lock_guard lock(mu);
    return fn(*this);
  }
  template <class F>
  auto with(F fn) {
    std::lock_guard lock(mu);
    return fn(*this);
  }
};

class FakeShell : public std::enable_shared_from_this<FakeShell> {
 public:
  // What the toolkit answers; set before the app opens it.
  bool notesOn = true;
  bool systemDark = false;
  Status noteResult;
  // Fails `run` before `started` when set.
  std::optional<Error> runError;
  // Fails the opener when set.
  std::optional<Error> openError;
  // The work area of every new window.
  std::optional<shell::Size> workArea;

  shell::Opener opener();

  // Runs `fn(events)` on the main thread, as the toolkit delivers an event; does not wait.
  void fire(std::function<void(shell::Events&)> fn) {
    post([self = shared_from_this(), fn = std::move(fn)] { fn(self->events_); });
  }
  // Waits until everything posted so far has run; false when the loop had ended.
  bool sync() {
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto ran = std::make_shared<bool>(false);
    if (!post([done, ran] {
          {
            std::lock_guard lock(done->first);
            *ran = true;
          }
          done->second.notify_all();
        }))
      return false;
    std::unique_lock lock(done->first);
    done->second.wait(lock, [&] { return *ran || ended(); });
    return *ran;
  }

  bool started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  // Waits (up to a few seconds) until the loop runs and `started` was handled; false when it
  // never did.
  bool waitStarted() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return started_ || ended_; }) &&
           started_;
  }
  std::vector<shell::Tray> trays() const {
    std::lock_guard lock(mu_);
    return trays_;
  }
  std::optional<shell::Tray> tray() const {
    std::lock_guard lock(mu_);
    if (trays_.empty()) return std::nullopt;
    return trays_.back();
  }
  std::vector<std::shared_ptr<FakeWindowState>> windows() const {
    std::lock_guard lock(mu_);
    return windows_;
  }
  std::vector<shell::Note> notes() const {
    std::lock_guard lock(mu_);
    return notes_;
  }
  std::vector<std::string> copied() const {
    std::lock_guard lock(mu_);
    return copied_;
  }
  int offMain() const {
    std::lock_guard lock(mu_);
    return offMain_;
  }
  void quit() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
  }

 private:
  friend class FakeToolkit;
  friend class FakeWindow;

  bool post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return false;  // dropped, as the real one does
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
    return true;
  }

  Status run() {
    {
      std::lock_guard lock(mu_);
      mainId_ = std::this_thread::get_id();
      if (runError) {
        ended_ = true;
        cv_.notify_all();
        return fail(*runError);
      }
    }
    if (events_.started) events_.started();
    {
      std::lock_guard lock(mu_);
      started_ = true;
    }
    cv_.notify_all();
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) break;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
    // The toolkit takes its open windows down with it.
    closeOpenWindows();
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      dropped.swap(queue_);
    }
    cv_.notify_all();
    return {};
  }

  void closeOpenWindows() {
    for (auto& w : windows()) {
      const bool wasOpen =
          w->with([](FakeWindowState& s) { return !std::exchange(s.closed, true); });
      if (wasOpen && events_.windowClosed) events_.windowClosed();
    }
  }

  void checkMain() {
    std::lock_guard lock(mu_);
    if (std::this_thread::get_id() != mainId_) ++offMain_;
  }

  shell::Events events_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread::id mainId_;
  bool started_ = false;
  bool quit_ = false;
  bool ended_ = false;
  int offMain_ = 0;
  std::vector<shell::Tray> trays_;
  std::vector<std::shared_ptr<FakeWindowState>> windows_;
  std::vector<shell::Note> notes_;
  std::vector<std::string> copied_;
};

class FakeWindow final : public shell::Window {
 public:
  FakeWindow(std::shared_ptr<FakeShell> shell, std::shared_ptr<FakeWindowState> state)
      : shell_(std::move(shell)), state_(std::move(state)) {}
  void show() override {
    shell_->checkMain();
    state_->with([](FakeWindowState& s) { return ++s.shows; });
  }
  void close() override {
    shell_->checkMain();
    const bool wasOpen =
        state_->with([](FakeWindowState& s) { return !std::exchange(s.closed, true); });
    if (wasOpen && shell_->events_.windowClosed) shell_->events_.windowClosed();
  }
  bool focused() const override {
    return state_->with([](const FakeWindowState& s) { return s.focused; });
  }
  bool minimized() const override {
    return state_->with([](const FakeWindowState& s) { return s.minimized; });
  }
  bool maximized() const override {
    return state_->with([](const FakeWindowState& s) { return s.maximized; });
  }
  shell::Size size() const override {
    return state_->with([](const FakeWindowState& s) { return s.size; });
  }
  void resize(shell::Size size) override {
    shell_->checkMain();
    state_->with([&](FakeWindowState& s) { return s.size = size; });
  }
  void setMinSize(shell::Size size) override {
    shell_->checkMain();
    state_->with([&](FakeWindowState& s) { return s.minSize = size; });
  }
  std::optional<shell::Size> workArea() const override {
    return state_->with([](const FakeWindowState& s) { return s.workArea; });
  }
  void setZoom(double factor) override {
    shell_->checkMain();
    state_->with([&](FakeWindowState& s) { return s.zoom = factor; });
  }
  void emit(std::string_view name, std::string_view arg) override {
    shell_->checkMain();
    state_->with([&](FakeWindowState& s) {
      s.events.emplace_back(name, arg);
      return 0;
    });
  }

 private:
  std::shared_ptr<FakeShell> shell_;
  std::shared_ptr<FakeWindowState> state_;
};

class FakeToolkit final : public shell::Toolkit {
 public:
  explicit FakeToolkit(std::shared_ptr<FakeShell> shell) : shell_(std::move(shell)) {}
  FakeToolkit(const FakeToolkit&) = delete;
  FakeToolkit& operator=(const FakeToolkit&) = delete;
  // The app's handlers go with the toolkit, as they would with the real one.
  ~FakeToolkit() override {
    shell::Events gone;
    std::lock_guard lock(shell_->mu_);
    gone = std::exchange(shell_->events_, {});
  }
  Status run() override { return shell_->run(); }
  void quit() override { shell_->quit(); }
  void post(std::function<void()> fn) override { (void)shell_->post(std::move(fn)); }
  void setTray(const shell::Tray& tray) override {
    shell_->checkMain();
    std::lock_guard lock(shell_->mu_);
    shell_->trays_.push_back(tray);
  }
  std::unique_ptr<shell::Window> openWindow(const shell::WindowOptions& options) override {
    shell_->checkMain();
    auto state = std::make_shared<FakeWindowState>();
    state->options = options;
    state->size = {options.width, options.height};
    state->minSize = {options.minWidth, options.minHeight};
    state->workArea = shell_->workArea;
    {
      std::lock_guard lock(shell_->mu_);
      shell_->windows_.push_back(state);
    }
    return std::make_unique<FakeWindow>(shell_, state);
  }
  Status notify(const shell::Note& note) override {
    shell_->checkMain();
    std::lock_guard lock(shell_->mu_);
    shell_->notes_.push_back(note);
    return shell_->noteResult;
  }
  bool notesOn() override {
    shell_->checkMain();
    return shell_->notesOn;
  }
  void copyText(std::string_view text) override {
    shell_->checkMain();
    std::lock_guard lock(shell_->mu_);
    shell_->copied_.emplace_back(text);
  }
  bool systemDark() override {
    shell_->checkMain();
    return shell_->systemDark;
  }

 private:
  std::shared_ptr<FakeShell> shell_;
};

inline shell::Opener FakeShell::opener() {
  return
      [self = shared_from_this()](shell::Events events) -> Result<std::unique_ptr<shell::Toolkit>> {
        if (self->openError) return fail(*self->openError);
        self->events_ = std::move(events);
        return std::make_unique<FakeToolkit>(self);
      };
}

}  // namespace qb::test
