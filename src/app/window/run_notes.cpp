/*
 * Run-end notifications and their clicks. watchRuns creates the RunWatch, whose fire callback
 * starts a task calling runEndNotice. runEndNotice stays silent when the service switch is off or
 * the window is watched. Otherwise it sends a notice whose ID is kRunNotePrefix plus the chat ID
 * and remembers it, or falls back to the platform's notice. A click stores the chat and its time,
 * shows the window and emits open_chat. The page then calls takeOpenChat, which returns the chat
 * only within kOpenChatFor.
 */
#include "app/window/run_notes.hpp"

#include <utility>

#include "app/core/app.hpp"
#include "base/strings.hpp"
#include "base/text.hpp"
#include "texts/messages.hpp"

namespace qb {
namespace {

// The service counts notifications sent and clicked; a lost count is not worth a retry.
void notifyStat(App& a, std::string_view what, std::string_view kind, std::string_view engine) {
  (void)a.client->send(
      link::out::NotifyStat{std::string(what), std::string(kind), std::string(engine)});
}

}  // namespace

// Example: text with 70 code points after trimming gives the first kNoteTitleMax followed by "…".
// Blank text gives the fallback.
std::string notifyTitle(std::string_view text, std::string_view fallback) {
  const std::string_view trimmed = base::trimUnicodeSpace(text);
  if (trimmed.empty()) return std::string(fallback);
  if (base::countCodePoints(trimmed) <= kNoteTitleMax) return std::string(trimmed);
  return std::string(base::cutCodePoints(trimmed, kNoteTitleMax)) + "…";
}

// Example: the prefix followed by "abc" gives "abc". An empty remainder, or one containing '|', is
// refused.
std::optional<std::string> parseRunNotifyID(std::string_view id) {
  if (!id.starts_with(kRunNotePrefix)) return std::nullopt;
  const std::string_view chat = id.substr(kRunNotePrefix.size());
  if (chat.empty() || chat.find('|') != std::string_view::npos) return std::nullopt;
  return std::string(chat);
}

void watchRuns(App& a, RunWatch::Clock now, RunWatch::After after) {
  // The notice runs in a task so its wait does not hold up the watcher. A failure to start the
  // task is only logged.
  auto fire = [&a](const std::string& chatId, std::string_view kind, const std::string& title) {
    // The notice may wait for the window to say whether it is looked at.
    auto started = a.tasks.spawn([&a, chatId, kind = std::string(kind), title] {
      a.runEndNotice(chatId, kind, "quorbel", title);
    });
    if (!started) a.d.log(started.error().text());
  };
  a.runs = std::make_shared<RunWatch>(std::move(now), std::move(after), std::move(fire));
  // An idle watcher lets quickIdle send a deferred unwatch.
  a.runs->onIdle([&a] { a.quickIdle(); });
}

// Uses the watcher's clock, so clicks and openings are timed like the runs.
std::chrono::system_clock::time_point App::noteNow() {
  return runs ? runs->now() : std::chrono::system_clock::now();
}

void App::runEndNotice(const std::string& chatId, std::string_view kind, std::string_view engine,
                       const std::string& title) {
  std::function<bool()> watching;
  decltype(notifyRun) sendRun;
  bool off = false;
  {
    std::lock_guard lock(mu);
    watching = windowWatching;
    sendRun = notifyRun;
    off = notifySw.off;
  }
  // Silent when the switch is off or the window's watching callback says it is looked at.
  if (off || (watching && watching())) return;
  const std::string head =
      kind == "error" ? texts::t(d.lang, "runStopped") : texts::t(d.lang, "runDone");
  const std::string body = notifyTitle(title, texts::t(d.lang, "runUntitled"));
  // A sent notice is remembered for its click and counted. Otherwise the platform notice is shown,
  // and only macOS counts it.
  if (sendRun && sendRun(std::string(kRunNotePrefix) + chatId, head, body)) {
    rememberShown(chatId, kind, engine);
    notifyStat(*this, "sent", kind, engine);
    return;
  }
  d.platform->notify(head + " · " + body);
  // Only macOS shows the system's own notification for that text.
  if (d.os == Os::kDarwin) notifyStat(*this, "sent", kind, engine);
}

// Clears the map when it is full and the chat is new. A known chat is overwritten without
// clearing.
void App::rememberShown(const std::string& chatId, std::string_view kind, std::string_view engine) {
  std::lock_guard lock(mu);
  // Clicks on notices long gone are few; starting over keeps the map small without an order.
  if (!shownRuns || (shownRuns->size() >= kShownMax && !shownRuns->contains(chatId))) {
    shownRuns.emplace();
  }
  (*shownRuns)[chatId] = ShownRun{std::string(kind), std::string(engine)};
}

// Returns true for any well-formed ID. Only remembered notices are counted, and their entry is
// erased, so a second click is not counted.
bool App::runNoteClicked(std::string_view id) {
  const auto chat = parseRunNotifyID(id);
  if (!chat) return false;
  const auto at = noteNow();
  std::optional<ShownRun> shown;
  std::function<void(std::string_view)> show;
  {
    std::lock_guard lock(mu);
    if (shownRuns) {
      if (auto it = shownRuns->find(*chat); it != shownRuns->end()) {
        shown = std::move(it->second);
        shownRuns->erase(it);
      }
    }
    show = showWindow;
    if (show) {
      openChat = *chat;
      openChatAt = at;
    }
  }
  if (shown) notifyStat(*this, "clicked", shown->kind, shown->engine);
  if (!show) return true;
  show("quick");
  decltype(emitWin) emit;
  {
    std::lock_guard lock(mu);
    emit = emitWin;
  }
  if (emit) emit("open_chat", "");
  return true;
}

std::string App::takeOpenChat() {
  const auto at = noteNow();
  std::string chat;
  std::chrono::system_clock::time_point clicked;
  {
    std::lock_guard lock(mu);
    chat = std::exchange(openChat, {});
    clicked = std::exchange(openChatAt, {});
  }
  // Both fields were emptied above, so a second call gives nothing. A click older than
  // kOpenChatFor also gives nothing.
  if (chat.empty() || at - clicked > kOpenChatFor) return {};
  return chat;
}

void App::resetNotifySwitch() {
  std::lock_guard lock(mu);
  notifySw = NotifySwitch{};
}

void App::gotQuickSettings(const link::in::QuickSettings& msg) {
  // Notices are off only when the "done" switch is explicitly false. Once a revision is seen,
  // older and equal ones are ignored until resetNotifySwitch clears it.
  const bool off = msg.settings && msg.settings->notify && msg.settings->notify->done == false;
  std::lock_guard lock(mu);
  if (notifySw.seen && notifySw.rev >= msg.rev) return;
  notifySw = NotifySwitch{.seen = true, .rev = msg.rev, .off = off};
}

}  // namespace qb
