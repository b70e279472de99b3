// The run watcher on test time: a clock and timers that move only when the test says so.

#include "app/window/run_watch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qb {
namespace {

using namespace std::chrono_literals;

// Builds a RunWatch on a test clock and manual timers. Each end is recorded as "chat kind title",
// and idle callbacks are counted.
class RunWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { make(); }

  // Rebuilds the watcher and clears the idle count; table tests call it once per case.
  void make() {
    idles_ = 0;
    watch_.reset();
    // The arguments are the clock, the timer factory and the end callback, in that order.
    watch_ = std::make_unique<RunWatch>(
        [this] { return now_; }, afterOn(timers_),
        [this](const std::string& chatId, std::string_view kind, const std::string& title) {
          // Delivered without the watcher's lock: asking it
          // again from here must not block.
          (void)watch_->active();
          ends_.push_back(chatId + " " + std::string(kind) + " " + title);
        });
    watch_->onIdle([this] { ++idles_; });
  }

  // The clock moves before timers fire, so a timer callback that reads the clock sees the new
  // time.
  void advance(std::chrono::milliseconds d) {
    now_ += d;
    timers_.advance(d);
  }
  // Returns the ends recorded so far and empties the list.
  std::vector<std::string> ends() { return std::exchange(ends_, {}); }
  static QuickRow row(std::string id, bool running, std::string title = "") {
    return QuickRow{std::move(id), std::move(title), running};
  }

  base::ManualTimers timers_;
  RunWatch::Time now_ = RunWatch::Time{} + std::chrono::hours(24 * 365 * 50);
  std::vector<std::string> ends_;
  int idles_ = 0;
  std::unique_ptr<RunWatch> watch_;
};

// A done ends the run two seconds later unless a status, text_delta or tool_start event comes
// first; any other kind does not hold it back. Checking at 2999 ms after done catches an end due
// at 2000 ms, and the extra 10 s shows a cancelled end never comes later.
TEST_F(RunWatchTest, DoneCountsOnlyWhenNoMoreWorkFollowsWithinTwoSeconds) {
  const struct {
    std::string after;  // the event 1 s after `done`; empty for none
    bool ends;
  } cases[] = {
      {"", true},          {"status", false}, {"text_delta", false}, {"tool_start", false},
      {"something", true},
  };
  for (const auto& c : cases) {
    make();
    watch_->sent("c1", "Sort the inbox");
    watch_->event("c1", "done", false);
    advance(1s);
    if (!c.after.empty()) watch_->event("c1", c.after, false);
    advance(1999ms);
    EXPECT_EQ(ends(), c.ends ? std::vector<std::string>{"c1 done Sort the inbox"}
                             : std::vector<std::string>{})
        << c.after;
    advance(10s);
    EXPECT_TRUE(ends().empty()) << c.after;
  }
}

// A done with the stopped flag drops the run silently, while an error ends at once. Idle fires
// once, after both runs are gone.
TEST_F(RunWatchTest, StoppedDoneIsForgottenAndErrorEndsAtOnce) {
  watch_->sent("a", "A");
  watch_->sent("b", "B");
  watch_->event("a", "done", true);
  watch_->event("b", "error", false);
  EXPECT_EQ(ends(), std::vector<std::string>{"b error B"});
  EXPECT_EQ(idles_, 1);
  advance(1h);
  EXPECT_TRUE(ends().empty());
  EXPECT_FALSE(watch_->active());
  // Chats the watcher never saw are nothing to it.
  watch_->event("zz", "error", false);
  EXPECT_TRUE(ends().empty());
}

// A run with no events lasts until 1800 s and is gone at 1800 s plus 1 ms. It leaves only through
// onIdle, never as an end.
TEST_F(RunWatchTest, SilentRunIsForgottenAfterThirtyMinutesWithoutAnyCall) {
  watch_->sent("c1", "T");
  advance(1800s);
  EXPECT_TRUE(watch_->active());
  EXPECT_EQ(idles_, 0);
  advance(1ms);
  // The expiry timer alone found it gone.
  EXPECT_EQ(idles_, 1);
  EXPECT_FALSE(watch_->active());
  EXPECT_TRUE(ends().empty());
}

// "old" passes 30 minutes at 1801 s, but "new", sent at 600 s, is then only 1201 s old, so idle
// waits. At 2401 s "new" is 1801 s old, and both go together.
TEST_F(RunWatchTest, ExpiryFollowsTheOldestRecordWithoutTimers) {
  watch_->sent("old", "O");
  advance(600s);
  watch_->sent("new", "N");
  advance(1201s);  // old expires here, new not yet
  EXPECT_EQ(idles_, 0);
  EXPECT_TRUE(watch_->active());
  advance(600s);
  EXPECT_EQ(idles_, 1);
  EXPECT_FALSE(watch_->active());
}

// Sending the chat again drops the first done's pending confirmation. Only a done after the resend
// ends the run, and it carries the new title.
TEST_F(RunWatchTest, ResentChatIgnoresTheOldConfirmation) {
  watch_->sent("c1", "first");
  watch_->event("c1", "done", false);
  advance(1s);
  watch_->sent("c1", "second");
  advance(5s);
  EXPECT_TRUE(ends().empty());
  watch_->event("c1", "done", false);
  advance(2s);
  EXPECT_EQ(ends(), std::vector<std::string>{"c1 done second"});
}

// At most three chats, newest send time first. At equal times the earlier-sent one comes first, so
// "a" is picked and "b" falls past the limit. "e" is excluded because its done is pending.
TEST_F(RunWatchTest, ReconnectedListsNewestFirstAtMostThreeAndSkipsEndingOnes) {
  watch_->sent("a", "A");
  watch_->sent("b", "B");  // same time as a, later seq
  advance(1s);
  watch_->sent("c", "C");
  advance(1s);
  watch_->sent("d", "D");
  watch_->sent("e", "E");
  watch_->event("e", "done", false);  // waiting for its confirmation: not re-checked
  EXPECT_EQ(watch_->reconnected(), (std::vector<std::string>{"d", "c", "a"}));
}

// After reconnected(), state() settles each run against the snapshot. A run not listed is
// forgotten silently. A listed, stopped run that is the last chat ends at once, as error or done
// by lastIsError. If another chat is last, it ends as done after 2 s. A running one stays. A
// non-blank row title replaces the stored one.
TEST_F(RunWatchTest, SnapshotAfterReconnect) {
  const struct {
    std::string name;
    std::vector<QuickRow> rows;
    std::string last;
    bool lastIsError;
    std::vector<std::string> atOnce, afterTwoSeconds;
  } cases[] = {
      {"no longer listed", {row("x", false)}, "", false, {}, {}},
      {"listed, its own error last", {row("c1", false)}, "c1", true, {"c1 error T"}, {}},
      {"listed, its own reply last", {row("c1", false)}, "c1", false, {"c1 done T"}, {}},
      {"listed, another chat's", {row("c1", false)}, "c2", true, {}, {"c1 done T"}},
      {"still running", {row("c1", true)}, "c1", true, {}, {}},
      {"new title", {row("c1", false, "Renamed")}, "", false, {}, {"c1 done Renamed"}},
      {"blank title kept", {row("c1", false, " \t")}, "", false, {}, {"c1 done T"}},
  };
  for (const auto& c : cases) {
    make();
    watch_->sent("c1", "T");
    advance(600s);
    (void)watch_->reconnected();
    watch_->state(c.rows, c.last, c.lastIsError);
    EXPECT_EQ(ends(), c.atOnce) << c.name;
    advance(2s);
    EXPECT_EQ(ends(), c.afterTwoSeconds) << c.name;
  }
  // Forgotten silently: nothing is left to watch.
  make();
  watch_->sent("c1", "T");
  (void)watch_->reconnected();
  watch_->state({row("x", false)}, "", false);
  EXPECT_FALSE(watch_->active());
  EXPECT_EQ(idles_, 1);
}

// A snapshot without a preceding reconnected() settles nothing, however its rows read.
TEST_F(RunWatchTest, SnapshotWithoutReconnectChecksNothing) {
  watch_->sent("c1", "T");
  watch_->state({}, "", false);
  watch_->state({row("c1", false)}, "c1", true);
  advance(10s);
  EXPECT_TRUE(ends().empty());
  EXPECT_TRUE(watch_->active());
}

// The first snapshot holds both ends. In the second, "a" is the last chat with an error and ends
// at once, and "b" running again cancels its held done, so nothing follows and the watcher stays
// active.
TEST_F(RunWatchTest, HeldEndIsSettledByTheNextSnapshotOrCancelledByRunning) {
  watch_->sent("a", "A");
  watch_->sent("b", "B");
  (void)watch_->reconnected();
  watch_->state({row("a", false), row("b", false)}, "", false);
  advance(1s);
  // a is the snapshot's chat now: it ends at once; b starts running again.
  watch_->state({row("a", false), row("b", true)}, "a", true);
  EXPECT_EQ(ends(), std::vector<std::string>{"a error A"});
  advance(5s);
  EXPECT_TRUE(ends().empty());
  EXPECT_TRUE(watch_->active());
}

// close() cancels every pending timer, including the done confirmation, so no end arrives and
// pending() is zero.
TEST_F(RunWatchTest, CloseStopsEveryTimer) {
  watch_->sent("a", "A");
  watch_->event("a", "done", false);
  watch_->close();
  advance(1h);
  EXPECT_TRUE(ends().empty());
  EXPECT_EQ(timers_.pending(), 0u);
}

}  // namespace
}  // namespace qb
