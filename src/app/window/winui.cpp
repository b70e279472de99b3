/*
 * Stands between the app's worker threads and the window toolkit, whose window and tray are
 * handled on the main thread. onMain either posts a function, runs it at once on the main thread,
 * or posts it and blocks until it ran, was dropped unrun, or ended() released the wait; MainDone
 * keeps only the first of those outcomes. `mu_` guards the window, toolkit, tray model and flags.
 * The tray is built once after attach, kept as a model in `tray_`, and pushed whole to the toolkit
 * by applyTray whenever the status, dot or desktop check changes. Notifications go out only while
 * SoftNotes is on, which needs the toolkit's notification service to start.
 */
#include "app/window/winui.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "app/core/app.hpp"
#include "app/window/markers.hpp"
#include "app/window/window_options.hpp"
#include "app/window/zoom.hpp"
#include "desktop/service.hpp"
#include "texts/messages.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;

// How long watching() waits for the main thread before it counts the window as unseen.
constexpr auto kWatchingAnswer = 1s;
// How often watchRequests looks for a window request.
constexpr auto kRequestEvery = 1s;
constexpr std::string_view kNotesOff = "알림 꺼짐";

}  // namespace

void SoftNotes::startup(shell::Toolkit& ns) {
  const bool ok = ns.notesOn();
  // A failure is logged but the window still opens; notifications then stay off.
  if (!ok) d_.log("알림을 못 켬, 창은 연다: 알림 서비스가 답하지 않음");
  std::lock_guard lock(mu_);
  ns_ = &ns;
  on_ = ok;
}

void SoftNotes::shutdown() {
  std::lock_guard lock(mu_);
  // After this `ns_` is null and every notification is refused.
  on_ = false;
  ns_ = nullptr;
}

bool SoftNotes::on() const {
  std::lock_guard lock(mu_);
  return on_;
}

// One hand-over to the main thread that someone waits for.
struct WinUI::MainDone {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool ran = false;

  void finish(bool didRun) {
    {
      std::lock_guard lock(mu);
      // Only the first call counts: after the function ran, finish(true) is followed by the
      // DropMark's finish(false), which is ignored.
      if (finished) return;
      finished = true;
      ran = didRun;
    }
    cv.notify_all();
  }
};

namespace {

// Ends the wait when the toolkit drops a handed-over function without running it (its loop had
// ended), so no caller waits for a main thread that is gone.
template <class Done>
struct DropMark {
  explicit DropMark(std::shared_ptr<Done> d) : done(std::move(d)) {}
  DropMark(const DropMark&) = delete;
  DropMark& operator=(const DropMark&) = delete;
  // Runs when the posted function is destroyed, run or not, so a function the toolkit drops unrun
  // still ends the wait.
  ~DropMark() { done->finish(false); }
  std::shared_ptr<Done> done;
};

}  // namespace

WinUI::WinUI(App& a, WinObserver ctl) : a_(a), notes_(a.d), ctl_(std::move(ctl)) {}

void WinUI::attach(std::unique_ptr<shell::Toolkit> toolkit) {
  // The calling thread becomes the main thread, so attach must run on the thread that later calls
  // the toolkit's run.
  mainId_ = std::this_thread::get_id();
  std::lock_guard lock(mu_);
  w_ = std::move(toolkit);
}

void WinUI::ended() {
  // Notes go off first; the window and toolkit are taken out under the lock and destroyed outside
  // it, and every waiter is then finished with false.
  notes_.shutdown();
  std::unique_ptr<shell::Window> win;
  std::unique_ptr<shell::Toolkit> toolkit;
  std::vector<std::weak_ptr<MainDone>> waits;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    win = std::move(win_);
    toolkit = std::move(w_);
    waits = std::move(waits_);
  }
  win.reset();
  toolkit.reset();
  for (auto& w : waits) {
    if (auto done = w.lock()) done->finish(false);
  }
}

bool WinUI::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // Before attach or after ended the function is dropped and false returned.
  if (ended_ || !w_) return false;
  w_->post(std::move(fn));
  return true;
}

bool WinUI::onMain(std::function<void()> fn, Wait wait,
                   std::optional<std::chrono::milliseconds> limit) {
  // Without waiting the result only tells whether the function was queued.
  if (wait == Wait::kNo) return post(std::move(fn));
  // On the main thread the function runs inline: posting and waiting there would block the very
  // loop that has to run it.
  if (std::this_thread::get_id() == mainId_) {
    fn();
    return true;
  }
  auto done = std::make_shared<MainDone>();
  {
    std::lock_guard lock(mu_);
    if (ended_ || !w_) return false;
    // Expired entries are pruned so the list does not grow with each wait.
    std::erase_if(waits_, [](const std::weak_ptr<MainDone>& w) { return w.expired(); });
    waits_.push_back(done);
    // If the toolkit drops the lambda unrun, `mark` goes with it and finishes the wait with false.
    auto mark = std::make_shared<DropMark<MainDone>>(done);
    w_->post([fn = std::move(fn), mark] {
      fn();
      mark->done->finish(true);
    });
  }
  std::unique_lock lock(done->mu);
  auto finished = [&] { return done->finished; };
  if (limit) {
    // On timeout the result is false while the function may still run later, so callers capture
    // their results through shared pointers.
    done->cv.wait_for(lock, *limit, finished);
  } else {
    done->cv.wait(lock, finished);
  }
  return done->ran;
}

void WinUI::spawn(std::function<void()> fn) {
  if (auto r = a_.tasks.spawn(std::move(fn)); !r) a_.d.log(r.error().text());
}

bool WinUI::markStarted() {
  std::lock_guard lock(mu_);
  // True only for the first caller.
  if (started_) return false;
  started_ = true;
  return true;
}

bool WinUI::started() {
  std::lock_guard lock(mu_);
  return started_;
}

void WinUI::open() {
  (void)onMain([self = shared_from_this()] { self->openHere(); }, Wait::kYes);
}

void WinUI::openHere() {
  // An existing window is shown again rather than recreated.
  if (win_) {
    win_->show();
    return;
  }
  if (!w_) return;
  const double z = a_.zoom();
  // Built from the stored zoom and theme, with the background following the desktop's dark mode.
  auto win = w_->openWindow(zoomWindowOptions(z, mainWindowOptions(a_.theme(), w_->systemDark())));
  if (!win) {
    a_.d.log("창을 만들지 못함");
    return;
  }
  // The zoom the window actually took is recorded in the app under the app's lock.
  const double applied = zoomOnWindow(*win, z);
  {
    std::lock_guard lock(a_.mu);
    a_.zoomAt = applied;
  }
  {
    std::lock_guard lock(mu_);
    win_ = std::move(win);
    // Nothing to ask on first opening here: this desktop shows notifications without a
    // permission prompt.
    asked_ = true;
  }
  if (ctl_.window) ctl_.window(true);
  win_->show();
}

void WinUI::windowClosed() {
  // Called by the toolkit when the window closes.
  std::unique_ptr<shell::Window> gone;
  bool quitting = false;
  {
    std::lock_guard lock(mu_);
    gone = std::move(win_);
    quitting = quitting_;
  }
  if (gone) {
    a_.unwatchSpace();
    // The toolkit is still inside its close; the window goes once that has returned.
    auto held = std::shared_ptr<shell::Window>(std::move(gone));
    (void)post([held] {});
  }
  if (ctl_.window) ctl_.window(false);
  auto self = shared_from_this();
  // The close hint is offered only when not quitting and takeCloseHint returns true; it and the
  // quick pane's unwatch run on tasks.
  if (!quitting && takeCloseHint(a_.d.os, a_.d.dir()))
    spawn([self] { self->sendNote(texts::t(self->a_.d.lang, "closeHint")); });
  spawn([self] { self->a_.unwatchQuick(); });
}

void WinUI::closeWin() {
  (void)onMain(
      [self = shared_from_this()] {
        if (self->win_) self->win_->close();
      },
      Wait::kNo);
}

void WinUI::raiseWin() {
  (void)onMain(
      [self = shared_from_this()] {
        if (self->win_) self->win_->show();
      },
      Wait::kNo);
}

bool WinUI::isOpen() {
  std::lock_guard lock(mu_);
  return win_ != nullptr;
}

bool WinUI::watching() {
  {
    std::lock_guard lock(mu_);
    // No window, or quitting, counts as unseen without asking the main thread.
    if (!win_ || quitting_) return false;
  }
  auto seen = std::make_shared<std::atomic<bool>>(false);
  const bool answered = onMain(
      [self = shared_from_this(), seen] {
        // `seen` is shared so an answer arriving after the timeout writes into live memory.
        if (self->win_) seen->store(self->win_->focused() && !self->win_->minimized());
      },
      Wait::kYes, std::chrono::duration_cast<std::chrono::milliseconds>(kWatchingAnswer));
  // Watching only when the main thread answered within the limit and the window was focused and
  // not minimized.
  return answered && seen->load();
}

void WinUI::emit(std::string_view name, std::string_view text) {
  // Checked again on the main thread, since the window may close before the function runs.
  if (!isOpen()) return;
  (void)onMain(
      [self = shared_from_this(), name = std::string(name), text = std::string(text)] {
        if (self->win_) self->win_->emit(name, text);
      },
      Wait::kNo);
}

void WinUI::emitState() {
  if (isOpen()) emit("state", a_.windowHello());
}

void WinUI::showSection(std::string_view name) {
  (void)onMain(
      [self = shared_from_this(), name = std::string(name)] {
        const bool wasOpen = self->win_ != nullptr;
        self->openHere();
        // A window opened just now reads its section from the hello.
        if (wasOpen && self->win_) self->win_->emit("section", name);
      },
      Wait::kYes);
}

void WinUI::watchRequests() {
  const std::string dir = a_.d.dir();
  do {
    // Checks once before the first wait, then every second until the context's wait returns true.
    if (takeWindowRequest(dir)) open();
  } while (!a_.ctx.waitFor(kRequestEvery));
}

double WinUI::zoomWin(double z) {
  auto applied = std::make_shared<double>(z);
  (void)onMain(
      [self = shared_from_this(), applied] {
        if (self->win_) *applied = zoomOnWindow(*self->win_, *applied);
      },
      Wait::kYes);
  // With no window the requested zoom comes back unchanged.
  return *applied;
}

void WinUI::copyText(std::string_view text) {
  (void)onMain(
      [self = shared_from_this(), text = std::string(text)] {
        if (self->w_) self->w_->copyText(text);
      },
      Wait::kNo);
}

void WinUI::sendNote(std::string_view text) {
  // The toolkit notification needs notes on; the platform notification is sent either way.
  if (notes_.on()) {
    const shell::Note note{
        .id = std::string(kDesktopNoteId), .title = "Quorbel", .body = std::string(text)};
    const Status sent = notify(note);
    if (!sent) a_.d.log("알림 실패: " + sent.error().text());
    // The observer sees each attempt with its error text, or empty on success.
    if (ctl_.note) ctl_.note(note.title, note.body, sent ? "" : sent.error().text());
  }
  a_.d.platform->notify(text);
}

Status WinUI::notifyRun(const std::string& id, const std::string& title, const std::string& body) {
  // Refused at once when notes are off, without reaching the main thread.
  if (!notes_.on()) return fail(std::string(kNotesOff));
  const shell::Note note{.id = id, .title = title, .body = body};
  const Status sent = notify(note);
  if (!sent) a_.d.log("알림 실패: " + sent.error().text());
  if (ctl_.note) ctl_.note(title, body, sent ? "" : sent.error().text());
  return sent;
}

Result<bool> WinUI::notifyAuth() {
  if (!notes_.on()) return fail(std::string(kNotesOff));
  // A desktop whose notification service answers shows them without asking.
  return true;
}

Status WinUI::notify(const shell::Note& note) {
  // Starts as a failure so it stays one when the toolkit is gone or the hand-over fails.
  auto result = std::make_shared<Status>(fail("창이 닫혀 알림을 보내지 못함"));
  (void)onMain(
      [self = shared_from_this(), note, result] {
        if (self->w_) *result = self->w_->notify(note);
      },
      Wait::kYes);
  return *result;
}

void WinUI::buildTray() {
  // The actions belong to this object: they use it plainly, and what they start holds it.
  actions_["open"] = [this] { open(); };
  // Outside macOS a click on the icon opens the window; there the icon opens the menu.
  if (a_.d.os != Os::kDarwin) actions_["activate"] = [this] { open(); };
  actions_["desktop"] = [this] {
    spawn([self = shared_from_this()] { self->a_.toggleDesktop(); });
  };
  actions_["desktopPerm"] = [this] {
    spawn([self = shared_from_this()] {
      if (self->a_.control) self->a_.control->perms().openGuideFor("");
    });
  };
  actions_["dashboard"] = [this] { a_.showComputer(); };
  actions_["quit"] = [this] { quit(); };

  const std::string& lang = a_.d.lang;
  using Kind = shell::MenuItem::Kind;
  // Menu order: status label at 0 (hence `statusAt_` = 0), separator, open, then the desktop check
  // at index 3 when the desktop is available, a permission entry on macOS, dashboard, separator
  // and quit.
  shell::Tray tray{.tooltip = "Quorbel"};
  tray.menu.push_back(
      {.kind = Kind::kLabel, .text = texts::t(lang, "trayOffline"), .enabled = false});
  tray.menu.push_back({.kind = Kind::kSeparator});
  tray.menu.push_back(
      {.kind = Kind::kAction, .action = "open", .text = texts::t(lang, "trayOpen")});
  std::optional<std::size_t> desktopAt;
  if (a_.d.desktopAvail) {
    desktopAt = tray.menu.size();
    tray.menu.push_back({.kind = Kind::kCheck,
                         .action = "desktop",
                         .text = texts::t(lang, "trayDesktop"),
                         .checked = a_.computer && a_.computer->allowed()});
    if (a_.d.os == Os::kDarwin) {
      tray.menu.push_back({.kind = Kind::kAction,
                           .action = "desktopPerm",
                           .text = texts::t(lang, "trayDesktopPerm")});
    }
  }
  tray.menu.push_back(
      {.kind = Kind::kAction, .action = "dashboard", .text = texts::t(lang, "trayDashboard")});
  tray.menu.push_back({.kind = Kind::kSeparator});
  tray.menu.push_back(
      {.kind = Kind::kAction, .action = "quit", .text = texts::t(lang, "trayQuit")});

  std::lock_guard lock(mu_);
  tray_ = std::move(tray);
  statusAt_ = 0;
  desktopAt_ = desktopAt;
}

void WinUI::applyTray() {
  shell::Tray tray;
  {
    std::lock_guard lock(mu_);
    // Before buildTray `statusAt_` is empty, so no tray is pushed.
    if (!statusAt_) return;
    tray = tray_;
  }
  if (w_) w_->setTray(tray);
}

std::string WinUI::statusText(bool& dot) {
  // `dot` tracks setup; offline text wins over setup text, and the address is shown only when
  // known.
  dot = a_.setup();
  if (!a_.isOnline()) return texts::t(a_.d.lang, "trayOffline");
  if (dot) return texts::t(a_.d.lang, "traySetup");
  std::string email;
  {
    std::lock_guard lock(a_.mu);
    email = a_.email;
  }
  if (email.empty()) return texts::t(a_.d.lang, "trayOnline");
  return texts::t(a_.d.lang, "trayOnlineAs", email);
}

void WinUI::refresh() {
  bool dot = false;
  const std::string text = statusText(dot);
  bool textChanged = false;
  bool dotChanged = false;
  {
    std::lock_guard lock(mu_);
    textChanged = text != shown_;
    dotChanged = dot != dot_;
    shown_ = text;
    dot_ = dot;
    // The last text and dot are stored even when unchanged or before the tray is built; only a
    // change to a built tray goes further.
    if ((!textChanged && !dotChanged) || !statusAt_) return;
    if (textChanged) tray_.menu[*statusAt_].text = text;
  }
  if (textChanged && ctl_.tray) ctl_.tray(text);
  if (dotChanged) {
    // A dot change goes through setIcon, which also applies the tray, so each refresh pushes once.
    setIcon(dot);
  } else {
    (void)onMain([self = shared_from_this()] { self->applyTray(); }, Wait::kNo);
  }
}

void WinUI::setIcon(bool dot) {
  {
    std::lock_guard lock(mu_);
    tray_.dot = dot;
  }
  (void)onMain([self = shared_from_this()] { self->applyTray(); }, Wait::kNo);
}

void WinUI::refreshDesktop() {
  // Read on the calling thread; the check mark is set on the main thread.
  const bool allowed = a_.computer && a_.computer->allowed();
  (void)onMain(
      [self = shared_from_this(), allowed] {
        {
          std::lock_guard lock(self->mu_);
          if (!self->desktopAt_) return;
          self->tray_.menu[*self->desktopAt_].checked = allowed;
        }
        self->applyTray();
      },
      Wait::kNo);
}

void WinUI::trayAction(std::string_view action) {
  auto found = actions_.find(action);
  // Unknown actions are ignored.
  if (found != actions_.end()) found->second();
}

void WinUI::quit() {
  std::lock_guard lock(mu_);
  // `quitting_` makes windowClosed skip the close hint and watching() return false; stop() leaves
  // it unset.
  quitting_ = true;
  if (w_ && !ended_) w_->quit();
}

void WinUI::stop() {
  std::lock_guard lock(mu_);
  if (w_ && !ended_) w_->quit();
}

bool WinUI::quitting() {
  std::lock_guard lock(mu_);
  return quitting_;
}

}  // namespace qb
