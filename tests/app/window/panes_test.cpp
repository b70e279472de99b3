/*
 * Tests the app's traffic with the service for its panes: the quick-automation watch and sends,
 * and the space pane's watch, previews and screenshots. Panes builds a real App whose link is a
 * PaneLink, which records each encoded frame as text and can be made to fail. The App's windowOpen
 * and emitWin hooks read open_ and record page events. Tests flip open_, link_->down and App
 * fields, call the App's pane methods, and compare the recorded frames and events. They take these
 * out of the Calls queues so that each step sees only its own.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "app/core/app.hpp"
#include "app/core/app_core.hpp"
#include "app/window/run_watch.hpp"
#include "shot/png_writer.hpp"
#include "shot/shot.hpp"

namespace qb::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Records the pane messages the app writes, as their text; can play a link that is down.
class PaneLink final : public link::Link {
 public:
  // Blocks until the context ends and returns its error, or "ended" if it has none. The link
  // therefore never ends on its own.
  Error run(const Context& ctx) override {
    ctx.wait();
    return ctx.err().value_or(Error("ended"));
  }
  Status send(const link::OutMsg& msg) override {
    // DesktopState frames are dropped quietly, so they never appear among the recorded frames.
    // Encoding comes before the down check, so a message that cannot be encoded fails with the
    // encoder's error even while the link is down.
    if (std::holds_alternative<link::out::DesktopState>(msg)) return {};
    auto frame = link::encode(msg);
    if (!frame) return fail(frame.error());
    if (down) return fail("연결 안 됨");
    sent.add(std::move(*frame));
    return {};
  }
  std::atomic<bool> down{false};
  Calls sent;
};

class Panes : public AppCore {
 protected:
  App& start() {
    parts_.panes = nullptr;  // the real panes
    a_ = newAppWith(
        Context::background(), d_, [this](App&) { return link_; }, parts_);
    std::lock_guard lock(a_->mu);
    // windowOpen runs onWindowAsked_ before it answers. This lets a test act between the app's
    // question and its decision. The racing test's hook clears itself, so it fires once.
    a_->windowOpen = [this] {
      if (onWindowAsked_) onWindowAsked_();
      return open_.load();
    };
    // Each page event is recorded as its name, a space and its data, for example "quick " followed
    // by the raw message.
    a_->emitWin = [this](std::string_view name, std::string_view data) {
      events_.add(std::string(name) + " " + std::string(data));
    };
    return *a_;
  }
  // A watcher that never fires on its own.
  void watchRuns(App& a) {
    // The clock sits an hour past the epoch and the timer never fires; its stop returns true and
    // the run callback ignores its input. So run tracking never moves a watch on its own here.
    a.runs = std::make_shared<RunWatch>(
        [] { return RunWatch::Time{} + 1h; },
        [](std::chrono::milliseconds, std::function<void()>) -> RunWatch::StopTimer {
          return [] { return true; };
        },
        [](const std::string&, std::string_view, const std::string&) {});
  }
  // The space pane on, with previews allowed.
  void previewsOn(App& a) {
    // Turns the pane on and feeds a space_state that allows previews. It then drops the frames and
    // events this produced, so the calling test starts from empty queues.
    ASSERT_TRUE(a.spaceWatch(true));
    a.gotSpace({"space_state", R"({"t":"space_state","previews":true})"});
    ASSERT_TRUE(a.spacePreviewsOn());
    (void)link_->sent.take();
    (void)events_.take();
  }
  std::size_t logCount(std::string_view line) const {
    const std::string all = log();
    std::size_t n = 0;
    // The search resumes one character past each hit, so overlapping occurrences are counted too.
    for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
    return n;
  }

  std::shared_ptr<PaneLink> link_ = std::make_shared<PaneLink>();
  std::atomic<bool> open_{true};
  std::function<void()> onWindowAsked_;
  Calls events_;
};

constexpr const char* kWatch = R"({"t":"quick_watch"})";
constexpr const char* kUnwatch = R"({"t":"quick_unwatch"})";

// The rows run on one App, and each sets the window state and unwatchLater before acting. A
// reconnect sends quick_watch only with the window open. A window close or an idle sends
// quick_unwatch only when the window is still closed, and for idle only when an unwatch is
// pending. With the window open again, the pending flag is cleared without a frame. A page request
// sends the watch and cancels a pending unwatch. Every row ends with nothing pending.
TEST_F(Panes, QuickUpdatesFollowTheWindow) {
  enum class Op { kReconnect, kWindowClosed, kIdle, kPageAsks };
  const struct {
    const char* name;
    bool windowOpen;
    bool unwatchLater;
    Op op;
    std::vector<std::string> sent;
    bool unwatchLaterAfter;
  } cases[] = {
      {"reconnect, window closed, no run", false, false, Op::kReconnect, {}, false},
      {"reconnect, window open", true, false, Op::kReconnect, {kWatch}, false},
      {"window closed, no run", false, true, Op::kWindowClosed, {kUnwatch}, false},
      {"closed window reopened meanwhile", true, false, Op::kWindowClosed, {}, false},
      {"idle after the window closed", false, true, Op::kIdle, {kUnwatch}, false},
      {"idle with a window open again", true, true, Op::kIdle, {}, false},
      {"idle with nothing pending", false, false, Op::kIdle, {}, false},
      {"the page asks", true, true, Op::kPageAsks, {kWatch}, false},
  };
  App& a = start();
  watchRuns(a);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_ = c.windowOpen;
    a.unwatchLater = c.unwatchLater;
    switch (c.op) {
      case Op::kReconnect:
        a.watchQuick();
        break;
      case Op::kWindowClosed:
        a.unwatchQuick();
        break;
      case Op::kIdle:
        a.quickIdle();
        break;
      case Op::kPageAsks:
        EXPECT_TRUE(a.quickWatch());
        break;
    }
    EXPECT_EQ(link_->sent.take(), c.sent);
    EXPECT_EQ(a.unwatchLater, c.unwatchLaterAfter);
  }
}

// While the link is down, opening fails and is logged, the page's request answers false, and a
// failed quickSend starts no run. Once the link is back, unwatchQuick sends nothing while the
// window is open and one unwatch after it closes.
TEST_F(Panes, QuickFailuresAreReported) {
  App& a = start();
  watchRuns(a);
  link_->down = true;
  a.watchQuick();
  EXPECT_TRUE(logged("빠르게 자동화하기 칸을 못 엶: 연결 안 됨"));
  EXPECT_FALSE(a.quickWatch());

  // A run that could not be sent leaves nothing for the watcher to wait on.
  EXPECT_FALSE(a.quickSend(R"({"t":"chat_send","chatId":"c1","text":"fix  the\nbuild"})"));
  EXPECT_FALSE(a.runs->active());
  link_->down = false;
  a.unwatchQuick();
  open_ = false;
  a.unwatchQuick();
  EXPECT_EQ(link_->sent.take(), std::vector<std::string>{kUnwatch});
}

// A page object is wrapped as msg inside a quick frame and kept verbatim, spacing included. Arrays
// and unparsable text are refused and send nothing.
TEST_F(Panes, QuickSendWrapsThePageMessage) {
  App& a = start();
  watchRuns(a);
  const std::string msg = R"({"t":"chat_send","chatId":"c1","text":"hi"})";
  EXPECT_TRUE(a.quickSend(msg));
  EXPECT_TRUE(a.quickSend(R"({"t":"chat_list"})"));
  // Only objects go to the service.
  EXPECT_FALSE(a.quickSend("[1]"));
  EXPECT_FALSE(a.quickSend("{"));
  EXPECT_EQ(link_->sent.take(),
            (std::vector<std::string>{R"({"t":"quick","msg":)" + msg + "}",
                                      R"({"t":"quick","msg":{"t":"chat_list"}})"}));
}

// QuickReady and Quick messages reach the page as "quick" events carrying their raw text. gotQuick
// forwards even text that does not parse.
TEST_F(Panes, QuickMessagesReachThePage) {
  App& a = start();
  watchRuns(a);
  const std::string ready = R"({"t":"quick_ready","id":"q"})";
  const std::string state =
      R"({"t":"quick","msg":{"t":"chat_state","chatId":"c1","chats":[{"chatId":"c1","running":true}],"items":[{"kind":"user"}]}})";
  a.onMessage(link::in::QuickReady{ready});
  a.onMessage(link::in::Quick{state});
  a.onMessage(link::in::Quick{""});
  a.gotQuick(
      R"({"t":"quick","msg":{"t":"chat_event","chatId":"c1","event":{"type":"done","stopped":"true"}}})");
  a.gotQuick("not json");
  const auto got = events_.take(4);
  ASSERT_EQ(got.size(), 4U);
  EXPECT_EQ(got[0], "quick " + ready);
  EXPECT_EQ(got[1], "quick " + state);
  EXPECT_EQ(got[3], "quick not json");
}

// spaceSendRaw passes the text through unchanged only with the window open and a kind the link
// sends. space_watch is refused even after leading whitespace, because the watch goes through
// spaceWatch.
TEST_F(Panes, SpaceSendLeavesTheWatchToTheApp) {
  const struct {
    const char* name;
    bool windowOpen;
    std::string text;
    bool sent;
  } cases[] = {
      {"a space kind", true, R"({"t":"space_tabs","id":"b1"})", true},
      {"the watch", true, R"({"t":"space_watch","on":true})", false},
      {"the watch after blanks", true, " \n\t{\"t\":\"space_watch\",\"on\":false}", false},
      {"a kind the link does not send", true, R"({"t":"space_state"})", false},
      {"no readable kind", true, R"({"t":5})", false},
      {"not an object", true, R"(["space_tabs"])", false},
      {"window closed", false, R"({"t":"space_tabs"})", false},
  };
  App& a = start();
  for (const auto& c : cases) {
    open_ = c.windowOpen;
    EXPECT_EQ(a.spaceSendRaw(c.text), c.sent) << c.name;
    EXPECT_EQ(link_->sent.take(),
              c.sent ? std::vector<std::string>{c.text} : std::vector<std::string>{})
        << c.name;
  }
}

constexpr const char* kSpaceOn = R"({"t":"space_watch","on":true})";
constexpr const char* kSpaceOff = R"({"t":"space_watch","on":false})";

// Until the page asks, watchSpace sends nothing. After that, both the page's call and a reconnect
// send the watch. take(1) collects the off frame that a task sends. The second unwatchSpace leaves
// the pane off. With the link down, both the page's call and a reconnect fail, and the reconnect
// logs the failure.
TEST_F(Panes, SpaceWatchFollowsThePageAndTheWindow) {
  App& a = start();
  open_ = false;
  EXPECT_FALSE(a.spaceWatch(true));
  open_ = true;
  a.watchSpace();  // the page never asked
  EXPECT_EQ(link_->sent.take(), std::vector<std::string>{});

  EXPECT_TRUE(a.spaceWatch(true));
  EXPECT_TRUE(a.spaceWatching());
  a.watchSpace();  // a reconnect while the pane is on
  EXPECT_EQ(link_->sent.take(), (std::vector<std::string>{kSpaceOn, kSpaceOn}));

  // The window closes: the service hears it once, from a task.
  a.unwatchSpace();
  EXPECT_EQ(link_->sent.take(1), std::vector<std::string>{kSpaceOff});
  a.unwatchSpace();
  EXPECT_FALSE(a.spaceWatching());

  link_->down = true;
  EXPECT_FALSE(a.spaceWatch(true));
  a.watchSpace();
  EXPECT_TRUE(logged("스페이스 칸을 못 엶: 연결 안 됨"));
  link_->down = false;
  EXPECT_TRUE(a.spaceWatch(false));
  EXPECT_EQ(link_->sent.take(), std::vector<std::string>{kSpaceOff});
}

// closeSpace runs inside the window check, so spaceWatch must notice the close, answer false and
// send nothing.
TEST_F(Panes, SpaceWatchRacingAWindowCloseFails) {
  App& a = start();
  // The window closes between the call's start and its decision.
  onWindowAsked_ = [&] {
    onWindowAsked_ = nullptr;
    (void)a.closeSpace();
  };
  EXPECT_FALSE(a.spaceWatch(true));
  EXPECT_FALSE(a.spaceWatching());
  EXPECT_EQ(link_->sent.take(), std::vector<std::string>{});
}

// A space message reaches the page whenever the window is open, even before the page asked, but
// previews stay off until the pane is on. Only a boolean true turns previews on, so "yes" turns
// them off. Turning the pane off clears previews. With the window closed, space messages neither
// set previews nor reach the page.
TEST_F(Panes, PreviewsOnlyWhileThePaneIsOn) {
  App& a = start();
  const link::in::Space allowed{"space_state", R"({"t":"space_state","previews":true})"};
  a.gotSpace(allowed);  // before the page asked
  EXPECT_FALSE(a.spacePreviewsOn());
  EXPECT_EQ(events_.take(), std::vector<std::string>{"space " + allowed.raw});

  ASSERT_TRUE(a.spaceWatch(true));
  a.onMessage(allowed);
  EXPECT_TRUE(a.spacePreviewsOn());
  a.gotSpace({"space_state", R"({"t":"space_state","previews":"yes"})"});
  EXPECT_FALSE(a.spacePreviewsOn());
  a.gotSpace(allowed);
  EXPECT_TRUE(a.spaceWatch(false) && !a.spacePreviewsOn());

  ASSERT_TRUE(a.spaceWatch(true));
  (void)events_.take();
  open_ = false;
  a.gotSpace(allowed);
  a.gotSpace({"space_tabs", ""});
  EXPECT_FALSE(a.spacePreviewsOn());
  EXPECT_EQ(events_.take(), std::vector<std::string>{});
}

// Returns "" for an ok answer and the error text otherwise, so a table can hold one string per
// row.
std::string answerError(const std::string& answer) {
  const json::value v = json::parse(answer);
  if (v.at("ok").as_bool()) return "";
  return std::string(v.at("error").as_string());
}

// The fixed seed 5 gives the same noise on every run. Random bytes barely compress, so the picture
// stays large after shrinking.
std::string noisyPng(int w, int h) {
  std::mt19937 gen(5);
  std::vector<std::uint8_t> pix(static_cast<std::size_t>(w) * h * 3);
  for (auto& b : pix) b = static_cast<std::uint8_t>(gen());
  return rgbPng(w, h, std::move(pix));
}

// Unknown kinds and a closed window give "failed", and previews off gives "previews_off". Engine
// "busy" and "timeout" pass through, while other engine errors and unreadable pictures give
// "failed". A success answers a data URL and an "at" time in epoch milliseconds no earlier than
// the call. The snapshot starts with between 7 and 8 seconds left before its deadline.
TEST_F(Panes, ScreenshotAnswers) {
  const std::string png = rgbPng(2560, 1600, std::vector<std::uint8_t>(2560 * 1600 * 3, 40));
  const struct {
    const char* name;
    std::string kind;
    bool windowOpen, previews;
    std::pair<std::string, std::string> snap;
    std::string error;  // empty: a picture
  } cases[] = {
      {"unknown kind", "thumb", true, true, {png, ""}, "failed"},
      {"window closed", "view", false, true, {png, ""}, "failed"},
      {"previews off", "card", true, false, {png, ""}, "previews_off"},
      {"engine busy", "view", true, true, {"", "busy"}, "busy"},
      {"too slow", "view", true, true, {"", "timeout"}, "timeout"},
      {"engine failed", "view", true, true, {"", "engine_failed"}, "failed"},
      {"not a picture", "card", true, true, {"garbage", ""}, "failed"},
      {"card", "card", true, true, {png, ""}, ""},
      {"view", "view", true, true, {png, ""}, ""},
  };
  App& a = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_ = true;
    if (c.previews) {
      previewsOn(a);
    } else {
      ASSERT_TRUE(a.spaceWatch(false));
    }
    open_ = c.windowOpen;
    // This is measured inside the hook, so it shows the time budget the app handed to the
    // snapshot.
    std::optional<std::chrono::steady_clock::duration> left;  // of the deadline, as the snap starts
    a.snapScreen = [&](const Context& limit) {
      if (auto at = limit.deadline()) left = *at - std::chrono::steady_clock::now();
      return c.snap;
    };
    const auto before = std::chrono::system_clock::now();
    const std::string answer = a.spaceShot(c.kind);
    EXPECT_EQ(answerError(answer), c.error) << answer.substr(0, 200);
    if (!c.error.empty()) continue;
    ASSERT_TRUE(left);
    EXPECT_GT(*left, 7s);
    EXPECT_LE(*left, 8s);
    const json::value v = json::parse(answer);
    EXPECT_TRUE(v.at("data").as_string().starts_with(shot::kDataURLPrefix));
    const auto at = std::chrono::milliseconds(v.at("at").as_int64());
    EXPECT_GE(
        at.count(),
        std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
  }
}

// Each error is logged once while it repeats. After a success the same error is logged again, so
// the engine failure count goes from 1 to 2.
TEST_F(Panes, ScreenshotErrorsAreLoggedOnceUntilASuccess) {
  App& a = start();
  previewsOn(a);
  std::pair<std::string, std::string> snap{"", "engine_failed"};
  a.snapScreen = [&](const Context&) { return snap; };
  const auto shoot = [&] { return answerError(a.spaceShot("card")); };
  EXPECT_EQ(shoot(), "failed");
  EXPECT_EQ(shoot(), "failed");
  EXPECT_EQ(logCount("스페이스 화면 사진 못 찍음: engine_failed"), 1U);

  // Random pixels stay over the card's 20,000 bytes even at the lower quality.
  snap = {noisyPng(320, 200), ""};
  EXPECT_EQ(shoot(), "failed");
  EXPECT_EQ(shoot(), "failed");
  EXPECT_EQ(logCount("스페이스 화면 사진 줄이기 실패: shot too big"), 1U);

  snap = {rgbPng(320, 200, std::vector<std::uint8_t>(320 * 200 * 3, 9)), ""};
  EXPECT_EQ(shoot(), "");
  snap = {"", "engine_failed"};
  EXPECT_EQ(shoot(), "failed");
  EXPECT_EQ(logCount("스페이스 화면 사진 못 찍음: engine_failed"), 2U);

  // The pane closed while the picture was taken.
  snap = {rgbPng(320, 200, std::vector<std::uint8_t>(320 * 200 * 3, 9)), ""};
  // The pane closes during the snapshot, so the finished picture is discarded as "previews_off".
  a.snapScreen = [&](const Context&) {
    (void)a.closeSpace();
    return snap;
  };
  EXPECT_EQ(shoot(), "previews_off");
}

// Without test hooks, snapScreen goes through computer control, which answers "not_allowed" here.
TEST_F(Panes, ScreenshotsComeFromComputerControl) {
  App& a = start();
  ASSERT_TRUE(a.snapScreen);
  // Computer control was never allowed here.
  EXPECT_EQ(a.snapScreen(Context::background()).second, "not_allowed");
}

}  // namespace
}  // namespace qb::test
