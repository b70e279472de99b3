// The window's quick-automation and space panes. Their contents live on the service; the app
// relays messages both ways, asks for updates only while someone looks (the window, or a quick
// run the run watcher still follows), and takes the space pane's screenshots of this computer.

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/core/app.hpp"
#include "app/core/json_text.hpp"
#include "app/window/run_watch.hpp"
#include "appchat/patterns.hpp"
#include "base/json_read.hpp"
#include "base/strings.hpp"
#include "base/text.hpp"
#include "shot/shot.hpp"

namespace qb {
namespace {

namespace json = boost::json;

// Upper bound on one screenshot, applied through withTimeout in spaceShot.
constexpr std::chrono::seconds kShotDeadline{8};
constexpr std::size_t kTitleCodePoints = 60;

// The message as a JSON object, or null.
std::optional<json::object> objectOf(std::string_view text) {
  // A parse error or any JSON value that is not an object gives nullopt.
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

// A run's title as notifications show it: white space made single blanks, at most 60
// characters.
std::string runTitle(std::string_view text) {
  // Example: 70 code points after collapsing give the first 60 followed by "…".
  std::string t = base::collapseUnicodeSpace(text);
  if (base::countCodePoints(t) <= kTitleCodePoints) return t;
  return std::string(base::cutCodePoints(t, kTitleCodePoints)) + "…";
}

// windowOpen is copied under mu and called outside it. The result is false when no callback is
// set.
bool hasOpenWindow(App& a) {
  std::function<bool()> open;
  {
    std::lock_guard lock(a.mu);
    open = a.windowOpen;
  }
  return open && open();
}

// The sink is copied under mu and called unlocked; events are dropped when no window has set a
// sink.
void emit(App& a, std::string_view name, std::string_view data) {
  std::function<void(std::string_view, std::string_view)> sink;
  {
    std::lock_guard lock(a.mu);
    sink = a.emitWin;
  }
  if (sink) sink(name, data);
}

// The failure answer in the page's shape, with `code` as the error.
std::string shotFailed(std::string_view code) {
  return jsonText(json::object{{"ok", false}, {"error", code}});
}

// Forwards link messages to App. Quick and QuickReady both reach gotQuick with their raw text.
class Panes final : public PanesPart {
 public:
  explicit Panes(App& a) : a_(a) {}
  void gotQuick(const link::in::Quick& msg) override { a_.gotQuick(msg.raw); }
  void gotQuick(const link::in::QuickReady& msg) override { a_.gotQuick(msg.raw); }
  void gotQuickSettings(const link::in::QuickSettings& msg) override { a_.gotQuickSettings(msg); }
  void gotSpace(const link::in::Space& msg) override { a_.gotSpace(msg); }
  void watchQuick() override { a_.watchQuick(); }
  void watchSpace() override { a_.watchSpace(); }

 private:
  App& a_;
};

}  // namespace

void App::newPanes(AppParts& with) {
  // spaceShot refuses with "failed" until this has set the screenshot function.
  snapScreen = [this](const Context& cancel) { return control->pipeline().snap(cancel); };
  if (!with.panes) with.panes = std::make_shared<Panes>(*this);
}

// ---- quick automation ----

void App::gotQuick(std::string_view raw) {
  // Empty messages are ignored. The run watcher is updated before the page gets the message.
  if (raw.empty()) return;
  peekRun(raw);
  emit(*this, "quick", raw);
}

// Reads only messages whose top "t" is "quick" and that carry a "msg" object. Any field of the
// wrong type leaves f.ok false and the message is skipped. For chat_event, stopped counts only
// when it is the boolean true.
void App::peekRun(std::string_view raw) {
  if (!runs) return;
  const auto top = objectOf(raw);
  if (!top) return;
  base::JsonFields f;
  if (f.str(&*top, "t") != "quick") return;
  const json::object* msg = f.obj(&*top, "msg");
  const std::string_view kind = f.str(msg, "t");
  const std::string chatId(f.str(msg, "chatId"));
  if (!f.ok || !msg) return;

  if (kind == "chat_event") {
    const json::object* event = f.obj(msg, "event");
    const std::string_view type = f.str(event, "type");
    const json::value* stopped = base::JsonFields::get(event, "stopped");
    if (!f.ok || chatId.empty() || type.empty()) return;
    runs->event(chatId, type, stopped && stopped->is_bool() && stopped->get_bool());
  } else if (kind == "chat_state") {
    const json::array* list = f.arr(msg, "chats");
    if (!list) return;
    std::vector<QuickRow> rows;
    f.records(msg, "chats", rows, [](base::JsonFields& rf, const json::object& o, QuickRow& r) {
      rf.read(&o, "chatId", r.chatId);
      rf.read(&o, "title", r.title);
      rf.read(&o, "running", r.running);
    });
    std::vector<std::string> kinds;
    f.records(msg, "items", kinds, [](base::JsonFields& rf, const json::object& o, std::string& k) {
      rf.read(&o, "kind", k);
    });
    if (!f.ok) return;
    // The kind of the last item decides what is passed. Example: items ending in "assistant" with
    // a chatId pass that chatId. Items ending in "user", or no items, pass an empty ID. Only a
    // last kind of "error" sets the error flag.
    const std::string last = kinds.empty() ? std::string() : kinds.back();
    const bool toLast = !chatId.empty() && !kinds.empty() && last != "user";
    runs->state(rows, toLast ? chatId : std::string(), last == "error");
  }
}

void App::watchQuick() {
  // The reconnected IDs are taken before quickMu is locked.
  const std::vector<std::string> recheck = runs ? runs->reconnected() : std::vector<std::string>{};
  std::lock_guard lock(quickMu);
  const bool open = hasOpenWindow(*this);
  // Nobody looks when there is no window and no active run, so no watch is sent.
  if (!open && !(runs && runs->active())) return;
  if (auto r = client->send(link::out::QuickWatch{}); !r) {
    d.log("빠르게 자동화하기 칸을 못 엶: " + r.error().text());
    return;
  }
  // With a window open the watch stays and nothing is resynced. Otherwise each reconnected run
  // gets a chat_sync, stopping at the first failed send.
  if (open) return;
  // Only runs are watched: once the last one ends nobody needs the updates.
  unwatchLater = true;
  for (const std::string& id : recheck) {
    const json::object sync{{"t", "chat_sync"}, {"chatId", id}, {"lang", d.lang}};
    if (!client->send(link::out::Quick{jsonText(sync)})) break;
  }
}

// While runs are active the unwatch is deferred to quickIdle through unwatchLater.
void App::unwatchQuick() {
  std::lock_guard lock(quickMu);
  if (hasOpenWindow(*this)) return;  // a new window took over
  if (runs && runs->active()) {
    unwatchLater = true;
    return;
  }
  unwatchLater = false;
  (void)client->send(link::out::QuickUnwatch{});
}

// Called when the run watcher goes idle. It sends the unwatch only if one was deferred and no
// window has opened since.
void App::quickIdle() {
  std::lock_guard lock(quickMu);
  if (!unwatchLater) return;
  unwatchLater = false;
  if (!hasOpenWindow(*this)) (void)client->send(link::out::QuickUnwatch{});
}

// Clears any deferred unwatch, so the page's own watch is not undone when the runs end.
bool App::quickWatch() {
  std::lock_guard lock(quickMu);
  unwatchLater = false;
  return client->send(link::out::QuickWatch{}).has_value();
}

// Only a "chat_send" with a valid chat ID is registered as a run, titled through runTitle. Any
// other text is still sent but is not tracked.
bool App::quickSend(std::string_view text) {
  std::string chatId;
  if (const auto o = objectOf(text); o && runs) {
    base::JsonFields f;
    std::string t, said;
    f.read(&*o, "t", t);
    f.read(&*o, "chatId", chatId);
    f.read(&*o, "text", said);
    if (f.ok && t == "chat_send" && appchat::isChatID(chatId)) {
      runs->sent(chatId, runTitle(said));
    } else {
      chatId.clear();
    }
  }
  if (client->send(link::out::Quick{std::string(text)})) return true;
  // The run never started: the watcher must not wait for its end.
  if (!chatId.empty()) runs->event(chatId, "done", true);
  return false;
}

// ---- spaces ----

bool App::spaceWatching() {
  // True only when the page turned the pane on and a window is open.
  bool on = false;
  {
    std::lock_guard lock(mu);
    on = spaceOn;
  }
  return on && hasOpenWindow(*this);
}

// Holding spaceSend across both computing the state and sending it keeps concurrent callers'
// messages in order, so the last message sent matches the latest state.
Status App::syncSpaceWatch() {
  std::lock_guard lock(spaceSend);
  const json::object msg{{"t", "space_watch"}, {"on", spaceWatching()}};
  return client->send(link::out::Space{jsonText(msg)});
}

void App::watchSpace() {
  if (!spaceWatching()) return;
  if (auto r = syncSpaceWatch(); !r) d.log("스페이스 칸을 못 엶: " + r.error().text());
}

// Bumping spaceGen makes a spaceWatch that read the old generation give up. The return says
// whether the pane was on.
bool App::closeSpace() {
  std::lock_guard lock(mu);
  ++spaceGen;
  spacePreviews = false;
  return std::exchange(spaceOn, false);
}

void App::unwatchSpace() {
  // The service is told only when the pane was on, and the message goes out in a spawned task.
  if (closeSpace()) spawn([this] { (void)syncSpaceWatch(); });
}

// The generation is read before hasOpenWindow, which runs outside mu. A close in between is
// detected by the changed generation.
bool App::spaceWatch(bool on) {
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu);
    gen = spaceGen;
  }
  if (!hasOpenWindow(*this)) return false;
  {
    std::lock_guard lock(mu);
    // The window closed meanwhile: its close already told the service.
    if (spaceGen != gen) return false;
    spaceOn = on;
    if (!on) spacePreviews = false;
  }
  return syncSpaceWatch().has_value();
}

// Refused without an open window, or when the text is not an object with a string "t".
bool App::spaceSendRaw(std::string_view text) {
  if (!hasOpenWindow(*this)) return false;
  const auto o = objectOf(text);
  const json::value* t = o ? base::JsonFields::get(&*o, "t") : nullptr;
  // Whether the service sends space updates is the app's to say.
  if (!t || !t->is_string() || t->get_string() == "space_watch") return false;
  return client->send(link::out::Space{std::string(text)}).has_value();
}

// Updates are dropped without a window. Previews count as allowed only when "previews" is the
// boolean true.
void App::gotSpace(const link::in::Space& msg) {
  if (msg.raw.empty() || !hasOpenWindow(*this)) return;
  if (msg.t == "space_state") {
    const auto o = objectOf(msg.raw);
    const json::value* previews = o ? base::JsonFields::get(&*o, "previews") : nullptr;
    const bool allowed = previews && previews->is_bool() && previews->get_bool();
    std::lock_guard lock(mu);
    // Before the page asked for updates the pane is closed, and a close turns previews off.
    if (spaceOn) spacePreviews = allowed;
  }
  emit(*this, "space", msg.raw);
}

bool App::spacePreviewsOn() {
  std::lock_guard lock(mu);
  return spacePreviews;
}

// Logs a code only when it differs from the previous one. spaceShot clears the code after a
// success, so an error that comes back is logged again.
void App::shotLog(std::string_view code, std::string_view line) {
  bool repeated = false;
  {
    std::lock_guard lock(mu);
    repeated = spaceShotErr == code;
    spaceShotErr = code;
  }
  if (!repeated) d.log(line);
}

// Checks the window and previews both before and after the picture is taken. "busy" and "timeout"
// are returned without logging; other errors are logged once and answered "failed".
std::string App::spaceShot(std::string_view kind) {
  const bool card = kind == "card";
  if (!card && kind != "view") return shotFailed("failed");
  const auto refused = [this]() -> std::optional<std::string> {
    if (!hasOpenWindow(*this)) return shotFailed("failed");
    if (!spacePreviewsOn()) return shotFailed("previews_off");
    return std::nullopt;
  };
  if (auto r = refused()) return *r;
  if (!snapScreen) return shotFailed("failed");

  // The deadline builds on the session context when there is one. Cancelling after the snap
  // releases the timer at once.
  const Context limit = session().value_or(ctx).withTimeout(kShotDeadline);
  auto [png, code] = snapScreen(limit);
  limit.cancel();
  if (code == "busy" || code == "timeout") return shotFailed(code);
  if (!code.empty()) {
    shotLog(code, "스페이스 화면 사진 못 찍음: " + code);
    return shotFailed("failed");
  }
  // "card" and "view" differ only in the JPEG shrink applied.
  auto url = card ? shot::cardJPEG(png) : shot::viewJPEG(png);
  if (!url) {
    const std::string& e = url.error().text();
    shotLog("shrink: " + e, "스페이스 화면 사진 줄이기 실패: " + e);
    return shotFailed("failed");
  }
  {
    std::lock_guard lock(mu);
    spaceShotErr.clear();
  }
  // The pane may have closed while the picture was taken.
  if (auto r = refused()) return *r;
  // The time of the shot in milliseconds since the epoch.
  const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return jsonText(json::object{{"ok", true}, {"data", std::move(*url)}, {"at", at.count()}});
}

}  // namespace qb
