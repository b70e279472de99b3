/*
 * Drives a Recorder through its JSON record action against a scripted helper program. It checks
 * argument checks, the answers for start, status and stop, and how failures, halts and shutdown
 * end a recording. Each Recorder gets a Config whose locate returns the helper and whose env
 * carries QB_REC_STEPS with the helper's steps. Its clock and log go through the fixture. Answers
 * are parsed back into JSON objects and compared member by member, often including their order.
 * busy() tells whether a recording still holds the computer.
 */
#include "recorder/recorder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "support/eventually.hpp"
#include "support/sandbox.hpp"

namespace qb::recorder {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;

// A valid marker that startRec uses for every start.
constexpr std::string_view kMarker = "__rec_demo-1";
// Records `--seconds`, and on SIGTERM ends early and still saves, as the real helper does.
constexpr std::string_view kRecords = "window\nstarted\nrecord\nstop\nsaved\nstats\nexit=0";

// Gives member names in stored order, so tests can check both which fields an answer has and in
// what order.
std::vector<std::string> keys(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& m : o) out.emplace_back(m.key());
  return out;
}

// Returns an empty string when the key is missing or not a string, so tests can compare without
// first checking presence.
std::string str(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

class RecorderTest : public test::Sandbox {
 protected:
  // The recorder under test, its helper scripted by `steps`.
  Recorder& make(std::string_view steps, const std::function<void(Config&)>& tweak = {}) {
    // Each call replaces rec_, so the previous Recorder is destroyed. locate counts its calls, so
    // tests can tell whether a start reached the helper.
    Config c;
    c.locate = [this]() -> Result<std::string> {
      ++locates_;
      return std::string(QB_FAKE_REC);
    };
    c.dir = path("Movies/Quorbel");
    // The helper's steps travel in one environment variable, one step per line.
    c.env = {"QB_REC_STEPS=" + std::string(steps)};
    c.armTimeout = 10s;
    c.stopWait = 2s;
    // The clock and log go through the fixture, so a test can fix the time and read log lines
    // written from other threads under logMu_.
    c.now = [this] { return now(); };
    c.log = [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logs_.emplace_back(line);
    };
    if (tweak) tweak(c);
    rec_ = std::make_unique<Recorder>(std::move(c));
    return *rec_;
  }

  WallClock::time_point now() {
    std::lock_guard lock(clockMu_);
    // Without a fixed time, the real clock is used.
    if (!fixed_) return WallClock::now();
    // A millisecond per reading keeps ids apart while the file stamp stays in one second.
    *fixed_ += 1ms;
    return *fixed_;
  }
  std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  }

  // Every call runs with a background context. The answer carries the JSON text plus the isError
  // and screenOff flags.
  RecordAnswer call(json::object args) { return rec_->record(Context::background(), args); }
  RecordAnswer startRec(double seconds, json::object extra = {}) {
    json::object args{{"action", "start"}, {"marker", kMarker}, {"seconds", seconds}};
    // Extra members add to or override the start arguments.
    for (auto& m : extra) args[m.key()] = m.value();
    return call(std::move(args));
  }
  RecordAnswer statusOf(const std::string& id, int waitMs = 0) {
    return call({{"action", "status"}, {"id", id}, {"wait_ms", waitMs}});
  }

  static json::object parse(const RecordAnswer& a) { return json::parse(a.text).as_object(); }

  std::vector<std::string> logs() {
    std::lock_guard lock(logMu_);
    return logs_;
  }
  bool logged(const std::string& line) {
    auto l = logs();
    return std::ranges::find(l, line) != l.end();
  }

  std::atomic<int> locates_{0};
  std::mutex clockMu_;
  std::optional<WallClock::time_point> fixed_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
  std::unique_ptr<Recorder> rec_;
};

TEST_F(RecorderTest, BadArgumentsAreRefusedBeforeAnythingStarts) {
  make(kRecords);
  // The clock is fixed after make, which works because the Config's now reads fixed_ on each call.
  // at is the fixed instant, so a start_at 11 s before or 61 s after it falls outside the accepted
  // window.
  fixed_ = WallClock::time_point(std::chrono::milliseconds(1'700'000'000'000));
  const std::int64_t at = 1'700'000'000'000;
  const std::string id = "rec-lq8abc12";
  const std::string action = "action must be start, status or stop";
  const std::string badId = "id must be the rec-… id that start returned";
  const std::string waitMs = "wait_ms must be 0 to 45000";
  const std::string marker =
      "marker must start with __rec_ and use only letters, digits, _ and -, up to 80 characters "
      "(it marks the window title)";
  const std::string seconds = "seconds must be 1 to 600";
  const std::string startInt = "start_at must be an integer in epoch ms";
  const std::string startNear =
      "start_at must be within -10 s to +60 s of now (by this computer's clock). Pass the same "
      "value as startAt in chrome_demo_cursor";
  const std::string m = std::string(kMarker);
  struct Case {
    json::object args;
    std::string message;
  };
  // Edges shown: an id is refused when upper case, bare, or followed by 41 letters, while
  // rec-lq8abc12 passes and fails later on wait_ms. A marker is refused when missing, without
  // __rec_, made of __rec_ alone, containing a space, or 81 characters long. seconds is refused
  // when missing, below 1 (0.99 included), above 600, or given as text.
  const std::vector<Case> cases = {
      {{}, action},
      {{{"action", "pause"}}, action},
      {{{"action", 5}}, action},
      {{{"action", "status"}}, badId},
      {{{"action", "status"}, {"id", "rec-ABC"}}, badId},
      {{{"action", "stop"}, {"id", "rec-"}}, badId},
      {{{"action", "stop"}, {"id", "rec-" + std::string(41, 'a')}}, badId},
      {{{"action", "status"}, {"id", id}, {"wait_ms", -1}}, waitMs},
      {{{"action", "status"}, {"id", id}, {"wait_ms", 45001}}, waitMs},
      {{{"action", "status"}, {"id", id}, {"wait_ms", "10"}}, waitMs},
      {{{"action", "start"}, {"seconds", 5}}, marker},
      {{{"action", "start"}, {"marker", "rec_demo"}, {"seconds", 5}}, marker},
      {{{"action", "start"}, {"marker", "__rec_"}, {"seconds", 5}}, marker},
      {{{"action", "start"}, {"marker", "__rec_a b"}, {"seconds", 5}}, marker},
      {{{"action", "start"}, {"marker", "__rec_" + std::string(75, 'x')}, {"seconds", 5}}, marker},
      {{{"action", "start"}, {"marker", m}}, seconds},
      {{{"action", "start"}, {"marker", m}, {"seconds", 0}}, seconds},
      {{{"action", "start"}, {"marker", m}, {"seconds", 0.99}}, seconds},
      {{{"action", "start"}, {"marker", m}, {"seconds", 601}}, seconds},
      {{{"action", "start"}, {"marker", m}, {"seconds", "5"}}, seconds},
      {{{"action", "start"}, {"marker", m}, {"seconds", 5}, {"start_at", 1.5}}, startInt},
      {{{"action", "start"}, {"marker", m}, {"seconds", 5}, {"start_at", "1700000000000"}},
       startInt},
      {{{"action", "start"}, {"marker", m}, {"seconds", 5}, {"start_at", at - 11'000}}, startNear},
      {{{"action", "start"}, {"marker", m}, {"seconds", 5}, {"start_at", at + 61'000}}, startNear},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.args));
    const RecordAnswer a = call(c.args);
    EXPECT_TRUE(a.isError);
    EXPECT_FALSE(a.screenOff);
    EXPECT_EQ(parse(a), (json::object{{"error", "bad_args"}, {"message", c.message}}));
  }
  // None of the refused calls located the helper, created the recording folder or left the
  // recorder busy.
  EXPECT_EQ(locates_, 0);
  EXPECT_FALSE(exists("Movies"));
  EXPECT_FALSE(rec_->busy());
}

TEST_F(RecorderTest, RecordsToDoneWithTheHelpersCommandLineAndFacts) {
  const std::string argvFile = path("argv.txt");
  // The argv step makes the helper write its command line to argvFile, one argument per line,
  // which is read back below.
  make("argv=" + argvFile + "\nwindow\nwait-start\nstarted\nrecord\nstop\nsaved\nstats\nexit=0");
  // The longest marker there is, a fractional length and a start shortly ahead.
  const std::string marker = "__rec_" + std::string(74, 'Z');
  // 300 ms ahead lies inside the accepted window, and record_from equals start_at here.
  const std::int64_t startAt = nowMs() + 300;
  const RecordAnswer started =
      call({{"action", "start"}, {"marker", marker}, {"seconds", 1.5}, {"start_at", startAt}});
  ASSERT_FALSE(started.isError) << started.text;
  const json::object view = parse(started);
  // Start answers in this fixed member order. covered_pct, raised and the window geometry come
  // from the helper's window report.
  EXPECT_EQ(keys(view),
            (std::vector<std::string>{"id", "state", "file", "seconds", "start_at", "record_from",
                                      "window", "width", "height", "covered_pct", "raised"}));
  const std::string id = str(view, "id");
  const std::string file = str(view, "file");
  EXPECT_TRUE(id.starts_with("rec-")) << id;
  EXPECT_EQ(view.at("start_at"), startAt);
  EXPECT_EQ(view.at("record_from"), startAt);
  EXPECT_EQ(view.at("window").as_object(), (json::object{{"title", marker + " - Demo"},
                                                         {"app", "Demo Browser"},
                                                         {"x", 10},
                                                         {"y", 20},
                                                         {"w", 1280},
                                                         {"h", 800}}));
  EXPECT_EQ(view.at("covered_pct"), 12.5);
  EXPECT_EQ(view.at("raised"), true);
  EXPECT_EQ(std::filesystem::path(file).parent_path(), path("Movies/Quorbel"));
  EXPECT_TRUE(rec_->busy());

  std::ifstream argvIn(argvFile);
  std::vector<std::string> argv;
  for (std::string l; std::getline(argvIn, l);) argv.push_back(l);
  // seconds is passed as written (1.5) and --out is the answer's file, followed by --raise and
  // --start-at with the epoch-ms value.
  EXPECT_EQ(argv,
            (std::vector<std::string>{"record", "--title", marker, "--seconds", "1.5", "--out",
                                      file, "--raise", "--start-at", std::to_string(startAt)}));

  const auto t0 = std::chrono::steady_clock::now();
  // A 45 s wait returns as soon as the job ends, and the 30 s bound checks it did not sit out the
  // whole wait.
  const RecordAnswer st = statusOf(id, 45000);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // came back when the job ended
  ASSERT_FALSE(st.isError) << st.text;
  const json::object s = parse(st);
  // The done status drops window and covered_pct, and adds times and the stats the helper reports,
  // such as 18 bytes and 30 frames.
  EXPECT_EQ(keys(s),
            (std::vector<std::string>{"id", "state", "file", "seconds", "start_at", "width",
                                      "height", "started_at", "ended_at", "bytes", "video_seconds",
                                      "fps", "frames", "idle", "dropped"}));
  EXPECT_EQ(str(s, "state"), "done");
  EXPECT_EQ(s.at("seconds"), 1.5);
  EXPECT_EQ(s.at("bytes"), 18);
  EXPECT_EQ(s.at("frames"), 30);
  EXPECT_EQ(s.at("fps"), 29.5);
  EXPECT_GE(s.at("started_at").as_int64(), startAt);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(rec_->busy());
}

TEST_F(RecorderTest, ASecondStartIsBusyAndStopEndsTheRecordingGently) {
  make(kRecords);
  // A 600 s recording stays running, so the second start finds the computer busy and is told the
  // running id.
  const RecordAnswer first = startRec(600);
  ASSERT_FALSE(first.isError) << first.text;
  const std::string id = str(parse(first), "id");

  const RecordAnswer second = startRec(5);
  EXPECT_TRUE(second.isError);
  EXPECT_EQ(parse(second),
            (json::object{{"error", "recording_busy"},
                          {"message", "a recording is already running on this computer"},
                          {"id", id}}));

  // Stop interrupts this helper, which honours the interrupt and still saves, so the answer is
  // done with the file's stats.
  const RecordAnswer stopped = call({{"action", "stop"}, {"id", id}});
  ASSERT_FALSE(stopped.isError) << stopped.text;
  EXPECT_EQ(str(parse(stopped), "state"), "done");
  EXPECT_EQ(parse(stopped).at("bytes"), 18);
  EXPECT_FALSE(rec_->busy());
}

TEST_F(RecorderTest, StopKillsAHelperThatIgnoresTheInterrupt) {
  // The err step leaves words on the helper's error output, and their surrounding spaces are
  // trimmed away in detail. ignore-term and hang keep the helper running through the interrupt, so
  // it is killed after the 300 ms stopWait and the job fails.
  make("err=  the helper's last words \nignore-term\nwindow\nstarted\nhang",
       [](Config& c) { c.stopWait = 300ms; });
  const RecordAnswer started = startRec(600);
  ASSERT_FALSE(started.isError) << started.text;
  const std::string id = str(parse(started), "id");

  const RecordAnswer stopped = call({{"action", "stop"}, {"id", id}});
  EXPECT_TRUE(stopped.isError);
  const json::object s = parse(stopped);
  EXPECT_EQ(str(s, "state"), "failed");
  EXPECT_EQ(str(s, "error"), "record_failed");
  EXPECT_EQ(s.at("detail"), "the helper's last words");
  // This log line carries -1 where other failures carry the helper's exit status.
  EXPECT_TRUE(logged("녹화 " + id + " 실패: record_failed (끝 코드 -1)"));
}

TEST_F(RecorderTest, AHelperThatNeverFindsTheWindowIsKilledAfterTheArmTimeout) {
  // hang keeps the helper from reporting its window, so the 300 ms arm timeout ends it. A later
  // status still shows the job as failed with the same detail.
  make("hang\nexit=0", [](Config& c) { c.armTimeout = 300ms; });
  const RecordAnswer a = startRec(5);
  EXPECT_TRUE(a.isError);
  EXPECT_FALSE(a.screenOff);
  const json::object o = parse(a);
  EXPECT_EQ(str(o, "error"), "record_failed");
  EXPECT_EQ(o.at("detail"), "the recording helper did not report finding the window in time");
  EXPECT_FALSE(rec_->busy());
  const json::object s = parse(statusOf(str(o, "id")));
  EXPECT_EQ(str(s, "state"), "failed");
  EXPECT_EQ(s.at("detail"), "the recording helper did not report finding the window in time");
}

TEST_F(RecorderTest, HowTheHelperEndsDecidesTheStartsAnswer) {
  struct Case {
    std::string steps;
    std::string code;
    int exit;
    std::optional<std::string> detail;
  };
  // Exit statuses 2, 3 and 5 map to their own codes, and other statuses map to record_failed.
  // Trimmed error output becomes detail, and without it no detail member appears.
  const std::vector<Case> cases = {
      {"exit=2", "window_not_found", 2, {}},
      {"exit=3", "finish_timeout", 3, {}},
      {"exit=5", "window_hidden", 5, {}},
      {"exit=9", "record_failed", 9, {}},
      {"err=  stuck on frame 3 \nexit=7", "record_failed", 7, "stuck on frame 3"},
      // A reported capture error takes the meaning of the exit status, even of a clean one.
      {"error=capture_error\nexit=0", "record_failed", 0, {}},
      {"error=capture_error\nexit=2", "window_not_found", 2, {}},
      // The helper's own codes are kept.
      {"error=no_display\nexit=1", "no_display", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    make(c.steps);
    const RecordAnswer a = startRec(5);
    EXPECT_TRUE(a.isError);
    EXPECT_FALSE(a.screenOff);
    const json::object o = parse(a);
    EXPECT_EQ(str(o, "error"), c.code);
    EXPECT_FALSE(str(o, "message").empty());
    if (c.detail)
      EXPECT_EQ(str(o, "detail"), *c.detail);
    else
      EXPECT_FALSE(o.contains("detail"));
    // Each failure is logged with the job id, the code and the exit status.
    EXPECT_TRUE(logged("녹화 " + str(o, "id") + " 실패: " + c.code + " (끝 코드 " +
                       std::to_string(c.exit) + ")"));
    EXPECT_FALSE(rec_->busy());
  }
}

TEST_F(RecorderTest, ScreenRecordingRefusedDuringStartIsReportedAsScreenOff) {
  // Both exit status 4 and a reported screen_recording_off code set screenOff on the error answer.
  for (const std::string steps : {"exit=4", "error=screen_recording_off\nexit=1"}) {
    SCOPED_TRACE(steps);
    make(steps);
    const RecordAnswer a = startRec(5);
    EXPECT_TRUE(a.isError);
    EXPECT_TRUE(a.screenOff);
  }
}

TEST_F(RecorderTest, AnErrorEventsDetailIsBoundedAndNamesRaisedOnlyForAHiddenWindow) {
  // 450 bytes of three-byte characters, longer than every bound checked below.
  const std::string longKorean = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "창";  // 3 bytes each
    return s;
  }();
  json::array windows;
  for (int i = 0; i < 7; ++i)
    windows.push_back(json::object{{"title", longKorean}, {"app", longKorean}});
  for (const std::string code : {"window_hidden", "window_not_found"}) {
    SCOPED_TRACE(code);
    const json::object ev{{"event", "error"},     {"error", code},      {"count", 3},
                          {"covered_pct", 80.5},  {"on_screen", true},  {"raised", false},
                          {"detail", longKorean}, {"windows", windows}, {"ignored", "member"}};
    // The line step prints the event unchanged as one output line.
    make("line=" + json::serialize(ev) + "\nexit=1");
    const json::object o = parse(startRec(5));
    EXPECT_EQ(str(o, "error"), code);
    const json::object& d = o.at("detail").as_object();
    // Detail keeps only these members, in this order, and drops event, error and ignored. raised
    // appears only for window_hidden, just after on_screen.
    std::vector<std::string> want = {"count", "covered_pct", "on_screen", "detail", "windows"};
    if (code == "window_hidden") want.insert(want.begin() + 3, "raised");
    EXPECT_EQ(keys(d), want);
    const std::string detail = str(d, "detail");
    // The text is cut to at most 300 bytes without splitting a character, so it stays valid UTF-8.
    // The list keeps the first five of the seven windows, each title cut to 198 bytes and each app
    // to 99.
    EXPECT_LE(detail.size(), 300u);
    EXPECT_GE(detail.size(), 298u);
    EXPECT_TRUE(base::validUtf8(detail));
    const json::array& listed = d.at("windows").as_array();
    ASSERT_EQ(listed.size(), 5u);
    for (const auto& w : listed) {
      EXPECT_EQ(str(w.as_object(), "title"), longKorean.substr(0, 198));
      EXPECT_EQ(str(w.as_object(), "app"), longKorean.substr(0, 99));
    }
  }
}

TEST_F(RecorderTest, LinesThatAreNotEventsAreSkippedAndTitlesAreCut) {
  std::string title;
  for (int i = 0; i < 70; ++i) title += "녹";  // 210 bytes
  // The garbage line is not an event and is skipped. window= gives a 210-byte title, which is cut
  // to 198 bytes, or 66 whole characters.
  make("garbage\nwindow=" + title + "\nexit=0");
  const RecordAnswer a = startRec(1);
  ASSERT_FALSE(a.isError) << a.text;
  const json::object w = parse(a).at("window").as_object();
  EXPECT_EQ(str(w, "title"), title.substr(0, 198));
}

TEST_F(RecorderTest, StatusWithoutWaitShowsTheRunningRecording) {
  make(kRecords);
  const std::string id = str(parse(startRec(600)), "id");
  // Polls until the status shows recording. A plain status with no wait_ms then answers at once,
  // without an error.
  ASSERT_TRUE(test::eventually([&] { return str(parse(statusOf(id)), "state") == "recording"; }));
  const RecordAnswer a = call({{"action", "status"}, {"id", id}});
  EXPECT_FALSE(a.isError);
  EXPECT_FALSE(parse(a).contains("error"));
  EXPECT_TRUE(rec_->busy());
}

TEST_F(RecorderTest, FileNamesStepPastTakenOnesAndTheNinthRecordingForgetsTheFirst) {
  // Fixing the clock keeps every stamp within this second, since each reading adds only 1 ms. The
  // bare stamp name is taken on disk, so numbering starts at -2.
  fixed_ = WallClock::now();
  const std::time_t t = WallClock::to_time_t(*fixed_);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = path("Movies/Quorbel/rec-") + stamp;
  write("Movies/Quorbel/rec-" + std::string(stamp) + ".mp4", "taken");

  // The helper writes nothing: names are taken by the recent jobs alone.
  make("window\nexit=0");
  // Nine jobs take -2 through -10 while they are remembered. After the ninth start the first job
  // is forgotten, so eight are kept.
  std::vector<std::string> ids;
  for (int n = 2; n <= 10; ++n) {
    const json::object o = parse(startRec(1));
    EXPECT_EQ(str(o, "file"), base + "-" + std::to_string(n) + ".mp4");
    ids.push_back(str(o, "id"));
    ASSERT_EQ(str(parse(statusOf(ids.back(), 45000)), "state"), "done");
  }
  const RecordAnswer gone = statusOf(ids.front());
  EXPECT_TRUE(gone.isError);
  EXPECT_EQ(parse(gone),
            (json::object{{"error", "unknown_id"},
                          {"message",
                           "this app does not know this recording (the app restarted, or the id "
                           "is old)"}}));
  EXPECT_FALSE(statusOf(ids[1]).isError);
  // Stop on a forgotten id also answers unknown_id.
  EXPECT_EQ(str(parse(call({{"action", "stop"}, {"id", ids.front()}})), "error"), "unknown_id");
  // The first job's name is free again once it is forgotten.
  EXPECT_EQ(str(parse(startRec(1)), "file"), base + "-2.mp4");
}

TEST_F(RecorderTest, HaltStopsARunningRecordingAndKillsAHelperThatStaysOn) {
  make("ignore-term\nwindow\nstarted\nhang", [](Config& c) { c.stopWait = 300ms; });
  const std::string id = str(parse(startRec(600)), "id");
  // halt interrupts the helper and logs the id. This helper ignores the interrupt, so it is killed
  // after stopWait, and the job ends stopped rather than failed.
  rec_->halt();
  EXPECT_TRUE(logged("컴퓨터 조작 허용이 꺼져 녹화를 멈춤: " + id));
  const RecordAnswer s = statusOf(id, 45000);
  EXPECT_TRUE(s.isError);
  const json::object o = parse(s);
  EXPECT_EQ(str(o, "state"), "stopped");
  EXPECT_EQ(str(o, "error"), "stopped_by_user");
  EXPECT_FALSE(rec_->busy());
}

TEST_F(RecorderTest, HaltBeforeTheWindowIsFoundAnswersNotRecorded) {
  make("hang\nexit=0");
  // Start blocks until the window is found, so it runs on another thread, and halt is sent once
  // the recorder is busy.
  auto answer = std::async(std::launch::async, [&] { return startRec(5); });
  ASSERT_TRUE(test::eventually([&] { return rec_->busy(); }));
  rec_->halt();
  const RecordAnswer a = answer.get();
  EXPECT_TRUE(a.isError);
  const json::object o = parse(a);
  EXPECT_EQ(str(o, "error"), "stopped_by_user");
  EXPECT_EQ(str(o, "message"), "not recorded: the user turned off computer control");
  EXPECT_TRUE(str(o, "id").starts_with("rec-"));
  EXPECT_FALSE(rec_->busy());
}

TEST_F(RecorderTest, CloseEndsTheRunningRecordingAndRefusesNewOnes) {
  make(kRecords);
  const std::string id = str(parse(startRec(600)), "id");
  // close interrupts the running recording, and this script honours that by saving, so the job
  // ends done. Any start after close is refused.
  rec_->close();
  EXPECT_EQ(str(parse(statusOf(id, 45000)), "state"), "done");
  const RecordAnswer a = startRec(5);
  EXPECT_TRUE(a.isError);
  EXPECT_EQ(parse(a),
            (json::object{{"error", "record_failed"}, {"message", "the app is shutting down"}}));
}

TEST_F(RecorderTest, TheWatchdogInterruptsAHelperPastItsEnd) {
  // The helper hangs past the 1 s length, so the watchdog, given 200 ms of slack, interrupts it.
  // The helper then exits with 1, so the job fails and the log names the id.
  make("window\nstarted\nhang\nexit=1", [](Config& c) { c.slack = 200ms; });
  const std::string id = str(parse(startRec(1)), "id");
  const json::object o = parse(statusOf(id, 45000));
  EXPECT_EQ(str(o, "state"), "failed");
  EXPECT_EQ(str(o, "error"), "record_failed");
  EXPECT_TRUE(logged("녹화가 끝 시간을 넘겨 도우미를 끝냄: " + id));
}

TEST_F(RecorderTest, StartFailsCleanlyWithoutAHelperOrAFolder) {
  struct Case {
    std::function<void(Config&)> tweak;
    json::object want;
    bool detail;
  };
  // A plain file where the folder's parent should be makes folder creation fail.
  write("plain-file", "x");
  // Only the folder-creation and helper-start failures carry a detail. It is erased before the
  // rest of the answer is compared.
  const std::vector<Case> cases = {
      {[](Config& c) { c.locate = [] { return Result<std::string>(fail("none here")); }; },
       {{"error", "helper_missing"}, {"message", "this app has no recording helper"}},
       false},
      {[](Config& c) { c.dir.clear(); },
       {{"error", "record_failed"}, {"message", "could not pick the recording folder"}},
       false},
      {[this](Config& c) { c.dir = path("plain-file/Quorbel"); },
       {{"error", "record_failed"}, {"message", "could not create the recording folder"}},
       true},
      {[this](Config& c) { c.locate = [this] { return Result<std::string>(path("no-such")); }; },
       {{"error", "record_failed"}, {"message", "could not start the recording helper"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.want));
    make(kRecords, c.tweak);
    json::object o = parse(startRec(5));
    EXPECT_EQ(o.contains("detail"), c.detail);
    o.erase("detail");
    EXPECT_EQ(o, c.want);
    EXPECT_FALSE(rec_->busy());
  }
}

TEST_F(RecorderTest, LocateFindsTheHelperBesideAMacAppsExecutable) {
  const std::string exe = path("Quorbel.app/Contents/MacOS/quorbel-app");
  write("Quorbel.app/Contents/MacOS/quorbel-app", "");
  // With only the executable present, no helper is found.
  const auto missing = locateHelper(Os::kDarwin, exe);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "녹화 도우미가 없습니다");

  std::filesystem::create_directories(path("Quorbel.app/Contents/Helpers/quorbel-rec"));
  EXPECT_FALSE(locateHelper(Os::kDarwin, exe));  // a folder is no helper
  std::filesystem::remove(path("Quorbel.app/Contents/Helpers/quorbel-rec"));

  // On Darwin the helper is a file named quorbel-rec in Contents/Helpers, beside Contents/MacOS.
  // On Linux the same layout finds nothing.
  write("Quorbel.app/Contents/Helpers/quorbel-rec", "");
  EXPECT_EQ(locateHelper(Os::kDarwin, exe), path("Quorbel.app/Contents/Helpers/quorbel-rec"));
  const auto elsewhere = locateHelper(Os::kLinux, exe);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().text(), "녹화 도우미가 없습니다");
  // recordingDir appends Movies/Quorbel to the home folder.
  EXPECT_EQ(recordingDir("/Users/kim"), "/Users/kim/Movies/Quorbel");
}

}  // namespace
}  // namespace qb::recorder
