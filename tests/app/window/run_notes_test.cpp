// Notices of ended tasks: when they are sent, what they say, and what their click opens.

#include <gtest/gtest.h>

#include "app/window/window_app.hpp"

namespace qb::test {
namespace {

using namespace std::chrono_literals;

// Each case calls notifyTitle with the fallback "fallback". Leading and trailing spaces, tabs and
// newlines are trimmed, and an all-blank title takes the fallback. A title over 60 characters is
// cut to 60 and gets an ellipsis, while exactly 60 'y' is kept whole. The hangul case expects the
// first 180 bytes, which is 60 three-byte syllables, so the limit counts characters rather than
// bytes.
TEST(NotifyTitle, TrimsFallsBackAndCutsByCharacters) {
  const std::string seventy(70, 'x');
  std::string hangul;
  // 61 syllables, one over the limit, which makes 183 bytes of UTF-8.
  for (int i = 0; i < 61; ++i) hangul += "가";
  const struct {
    std::string in, want;
  } cases[] = {
      {"  Sort the inbox \n", "Sort the inbox"}, {" \t\n", "fallback"},
      {seventy, std::string(60, 'x') + "…"},     {std::string(60, 'y'), std::string(60, 'y')},
      {hangul, hangul.substr(0, 60 * 3) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(notifyTitle(c.in, "fallback"), c.want) << c.in;
}

// Only an id that starts exactly with "qb-run|" and has a non-empty part with no second '|' yields
// a chat. An empty part, an extra separator, another notice id such as "qb-desktop", or the prefix
// after other text all give nullopt.
TEST(ParseRunNotifyID, TakesOnlyRunIdentifiers) {
  const struct {
    std::string id;
    std::optional<std::string> chat;
  } cases[] = {
      {"qb-run|c1", "c1"},          {"qb-run|", std::nullopt},    {"qb-run|a|b", std::nullopt},
      {"qb-desktop", std::nullopt}, {"xqb-run|c1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRunNotifyID(c.id), c.chat) << c.id;
}

// Replaces the window hooks with recorders, so each test sees which run notices were posted and
// can make posting fail.
class RunNotes : public WindowApp {
 protected:
  // One notice exactly as the notifyRun hook received it.
  struct Sent {
    std::string id, title, body;
  };
  // Window hooks: whether the person looks at the window, and the run notifications it shows.
  void hooks(bool watching, bool notifyWorks) {
    // Both hooks are app fields, and every test writes or reads them only while holding a_->mu.
    std::lock_guard lock(a_->mu);
    a_->windowWatching = [watching] { return watching; };
    // The notice is recorded before the failure is returned, so a failed post still shows in
    // shown_. The "notification failed" case relies on this to see both the attempt and the
    // fallback note.
    a_->notifyRun = [this, notifyWorks](const std::string& id, const std::string& title,
                                        const std::string& body) -> Status {
      shown_.push_back({id, title, body});
      if (!notifyWorks) return fail("no notifications");
      return {};
    };
  }
  // Filled by the notifyRun hook and cleared by the table test between cases.
  std::vector<Sent> shown_;
};

// A notice is posted only when nobody watches the window and notify.done is not switched off. A
// successful post sends one notify_stat "sent" message. A failed post sends no stat and instead
// leaves a plain note, "title · body", in depsNotes_.
TEST_F(RunNotes, SentOnlyWhenNobodyLooksAndTheServiceAllows) {
  const struct {
    std::string name;
    bool watching, switchOff, notifyWorks;
    bool shown, counted, fallback;
  } cases[] = {
      {"window watched", true, false, true, false, false, false},
      {"window minimised", false, false, true, true, true, false},
      {"switched off", false, true, true, false, false, false},
      {"notification failed", false, false, false, true, false, true},
  };
  for (const auto& c : cases) {
    // A fresh app per case, so a switch turned off in one case does not carry into the next.
    makeWindowApp();
    hooks(c.watching, c.notifyWorks);
    shown_.clear();
    (void)depsNotes_.take();
    // Revision 1 is accepted here because the app is fresh. The revision test below shows that an
    // older or equal revision is ignored.
    if (c.switchOff) {
      link::in::QuickSettings off;
      off.rev = 1;
      off.settings.emplace().notify.emplace().done = false;
      a_->gotQuickSettings(off);
    }
    // Chat "c1", kind "error", engine "app". The expected title "Task stopped" follows from kind
    // "error", and the body is the trimmed task title.
    a_->runEndNotice("c1", "error", "app", "  Sort the inbox ");
    ASSERT_EQ(shown_.size(), c.shown ? 1u : 0u) << c.name;
    if (c.shown) {
      // The id carries the "qb-run|" prefix that parseRunNotifyID reads back when the notice is
      // clicked.
      EXPECT_EQ(shown_[0].id, "qb-run|c1");
      EXPECT_EQ(shown_[0].title, "Task stopped");
      EXPECT_EQ(shown_[0].body, "Sort the inbox");
    }
    // sentOf takes every message sent so far and keeps only the notify_stat ones.
    const auto stats = sentOf("notify_stat");
    EXPECT_EQ(
        stats,
        c.counted
            ? std::vector<
                  std::string>{R"({"t":"notify_stat","what":"sent","kind":"error","engine":"app"})"}
            : std::vector<std::string>{})
        << c.name;
    // In the fallback note, the title and body are joined by a middle dot.
    EXPECT_EQ(depsNotes_.take(), c.fallback
                                     ? std::vector<std::string>{"Task stopped · Sort the inbox"}
                                     : std::vector<std::string>{})
        << c.name;
  }
}

// With kind "done" and an empty title, the title is "Task finished" and the body is "Quick
// automation" for this engine.
TEST_F(RunNotes, UntitledRunSaysWhatItIs) {
  makeWindowApp();
  hooks(false, true);
  a_->runEndNotice("c1", "done", "quorbel", "");
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].title, "Task finished");
  EXPECT_EQ(shown_[0].body, "Quick automation");
}

// A run notice click opens the "quick" window, emits open_chat() to the page and counts one
// "clicked" stat. takeOpenChat then returns the chat once, while the click is at most a minute
// old.
TEST_F(RunNotes, ClickOpensTheChatOnlyWhenAskedWithinAMinute) {
  makeWindowApp();
  hooks(false, true);
  std::vector<std::string> opened, events;
  {
    std::lock_guard lock(a_->mu);
    // Both hooks capture the local vectors by reference, which outlive every call made in this
    // test.
    a_->showWindow = [&](std::string_view s) { opened.emplace_back(s); };
    a_->emitWin = [&](std::string_view name, std::string_view arg) {
      events.push_back(std::string(name) + "(" + std::string(arg) + ")");
    };
  }
  // The next line drains the "sent" stat, so the check after the click sees only the click.
  a_->runEndNotice("c1", "done", "quorbel", "T");
  (void)sentOf("notify_stat");

  // An id that is not a run notice returns false, leaving the click to other handling.
  EXPECT_FALSE(a_->runNoteClicked("qb-desktop"));
  EXPECT_TRUE(a_->runNoteClicked("qb-run|c1"));
  EXPECT_EQ(opened, std::vector<std::string>{"quick"});
  EXPECT_EQ(events, std::vector<std::string>{"open_chat()"});
  EXPECT_EQ(sentOf("notify_stat"),
            std::vector<std::string>{
                R"({"t":"notify_stat","what":"clicked","kind":"done","engine":"quorbel"})"});
  // Exactly 60 s later the request is still honoured, so the minute boundary is inclusive.
  advance(60s);
  EXPECT_EQ(a_->takeOpenChat(), "c1");
  EXPECT_EQ(a_->takeOpenChat(), "");

  // A second click of the same notice is not counted again; asked too late, nothing opens.
  EXPECT_TRUE(a_->runNoteClicked("qb-run|c1"));
  // The repeat click still returns true but sends no further stat.
  EXPECT_TRUE(sentOf("notify_stat").empty());
  // Whatever the second click asked for is now 61 s old, past the minute, so takeOpenChat gives
  // empty.
  advance(61s);
  EXPECT_EQ(a_->takeOpenChat(), "");
}

// Re-remembering a known chat changes it in place without growing the set. The 257th distinct chat
// clears the set, leaving only the new entry.
TEST_F(RunNotes, ShownNoticesAreBounded) {
  makeWindowApp();
  for (int i = 0; i < 256; ++i) a_->rememberShown("c" + std::to_string(i), "done", "app");
  // One already there is updated in place.
  a_->rememberShown("c7", "error", "app");
  // Still 256 after the in-place update of "c7".
  EXPECT_EQ(a_->shownRuns->size(), 256u);
  a_->rememberShown("new", "done", "app");
  ASSERT_EQ(a_->shownRuns->size(), 1u);
  EXPECT_TRUE(a_->shownRuns->contains("new"));
}

// A settings message applies only if its revision is greater than the last applied one. A settings
// with no notify section (rev 6) turns the switch back on. Ready turns the switch on and resets
// the known revision, so rev 1 is accepted afterwards.
TEST_F(RunNotes, SwitchTakesTheNewestRevisionUntilTheNextReady) {
  makeWindowApp();
  // When done is nullopt, the message carries no settings at all, only the revision.
  auto settings = [](std::int64_t rev, std::optional<bool> done) {
    link::in::QuickSettings m;
    m.rev = rev;
    if (done) m.settings.emplace().notify.emplace().done = done;
    return m;
  };
  const struct {
    std::string step;
    std::int64_t rev;
    std::optional<bool> done;
    bool off;
  } steps[] = {
      {"settings", 5, false, true},         {"settings", 4, true, true},  // older: ignored
      {"settings", 5, true, true},                                        // same: ignored
      {"settings", 6, std::nullopt, false}, {"settings", 7, false, true}, {"ready", 0, {}, false},
      {"settings", 1, false, true},
  };
  for (const auto& s : steps) {
    if (s.step == "ready") {
      a_->onMessage(link::in::Ready{});
    } else {
      a_->gotQuickSettings(settings(s.rev, s.done));
    }
    // notifySw is read under the app's mutex, the same lock used for the hooks.
    std::lock_guard lock(a_->mu);
    EXPECT_EQ(a_->notifySw.off, s.off) << s.step << " " << s.rev;
  }
}

// The watcher holds a done for two seconds. After that, the end is posted as a notice with engine
// "quorbel" and a "sent" stat.
TEST_F(RunNotes, WatcherEndBecomesANoticeFromQuorbel) {
  makeWindowApp();
  hooks(false, true);
  a_->runs->sent("c9", "Book a table");
  a_->runs->event("c9", "done", false);
  advance(2s);
  // Joined so that any task started by the end has finished before shown_ and the stats are read.
  a_->tasks.join();
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].id, "qb-run|c9");
  EXPECT_EQ(sentOf("notify_stat"),
            std::vector<std::string>{
                R"({"t":"notify_stat","what":"sent","kind":"done","engine":"quorbel"})"});
}

}  // namespace
}  // namespace qb::test
