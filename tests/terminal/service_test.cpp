// The terminal service: the switches, every action and refusal of a call, slot limits, jobs
// with their reads and stops, stop-all and the process trees behind it, and the sweep.

#include "terminal/service.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "support/eventually.hpp"
#include "support/sandbox.hpp"
#include "terminal/history.hpp"

namespace qb::terminal {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

using ::qb::test::eventually;

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto paren = line.rfind(')');
  return !(paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z');
}

std::string jstr(std::string_view s) { return json::serialize(json::value(json::string(s))); }
// A string member as text, so it compares with std::string.
std::string text(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : json::serialize(v);
}

class Svc : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    std::filesystem::create_directories(path("home"));
    home_ = path("home");
  }
  void TearDown() override {
    svc_.reset();
    Sandbox::TearDown();
  }

  Service& make(ServiceOptions opt = {}, const Shell& sh = kBash) {
    opt.timers = &timers_;
    opt.home = [this] { return home_; };
    opt.now = [this] { return WallClock::now() + shift_.load(); };
    opt.run.grace = 150ms;
    opt.run.bounds = {200ms, 200ms};
    opt.jobs.grace = 150ms;
    opt.jobs.bounds = {200ms, 200ms};
    if (opt.jobs.stopWait == JobTimings{}.stopWait) opt.jobs.stopWait = 2s;
    if (!opt.onRun) opt.onRun = [this](const RunReq& r) { seen(r); };
    EnvOptions eo;
    eo.windows = true;  // the scrubbed process list: no login shell in tests
    auto env =
        std::make_shared<EnvCache>(kBash, std::vector<std::string>{"PATH=/usr/bin:/bin"}, eo);
    svc_ = std::make_unique<Service>(
        path("app"),
        [this] {
          return Gate{terminalOn_, allowed_};
        },
        sh, env, opt);
    return *svc_;
  }

  json::object call(std::string_view args, const Context& ctx = Context::background()) {
    return toJSON(svc_->call(ctx, args));
  }
  json::object run(const std::string& command, std::string extra = "",
                   const Context& ctx = Context::background()) {
    return call(R"({"action":"run","command":)" + jstr(command) + R"(,"cwd":)" +
                    jstr(path("home")) + extra + "}",
                ctx);
  }
  std::string startJob(const std::string& command) {
    auto r = run(command, R"(,"background":true)");
    EXPECT_EQ(r["ok"], true) << json::serialize(r);
    return r["ok"] == true ? std::string(r["data"].at("job").as_string()) : std::string();
  }
  json::object jobCall(std::string_view action, std::string_view id) {
    return call(std::string(R"({"action":")") + std::string(action) + R"(","job":)" + jstr(id) +
                "}");
  }
  // Reads a job until `pred` holds for everything read so far; returns the last answer's data.
  json::object readUntil(const std::string& id, std::string& all,
                         const std::function<bool(const json::object&)>& pred) {
    json::object last;
    eventually([&] {
      auto r = jobCall("read", id);
      last = r["data"].as_object();
      all += last["output"].as_string();
      return pred(last);
    });
    return last;
  }
  std::vector<HistoryEntry> history() {
    return readHistory(path("app"), 2000).value_or(std::vector<HistoryEntry>{});
  }

  void seen(const RunReq& r) {
    std::lock_guard lock(mu_);
    reqs_.push_back(r);
    cv_.notify_all();
  }
  bool waitRequests(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return reqs_.size() >= n; });
  }

  static inline const Shell kBash{"/bin/bash", {"-c"}};
  std::atomic<bool> terminalOn_{true}, allowed_{true};
  std::string home_;
  std::atomic<WallClock::duration> shift_{WallClock::duration::zero()};
  base::ManualTimers timers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RunReq> reqs_;
  std::unique_ptr<Service> svc_;
};

TEST_F(Svc, TheSwitchesComeBeforeEveryAction) {
  make();
  const std::string actions[] = {
      R"({"action":"run","command":"echo hi"})",
      R"({"action":"run","command":"echo hi","background":true})",
      R"({"action":"read","job":"j_00000000"})",
      R"({"action":"stop","job":"j_00000000"})",
      R"({"action":"read"})",
      R"({"action":"dance"})",
      R"({})",
  };
  struct Case {
    bool terminalOn, allowed;
    std::string want;
  };
  const Case cases[] = {
      {false, true,
       R"({"ok":false,"error":"off","message":"terminal commands are turned off on this computer"})"},
      {false, false,
       R"({"ok":false,"error":"off","message":"terminal commands are turned off on this computer"})"},
      {true, false,
       R"({"ok":false,"error":"not_allowed","message":"computer control is not allowed on this computer"})"},
  };
  for (const auto& c : cases) {
    terminalOn_ = c.terminalOn;
    allowed_ = c.allowed;
    for (const auto& a : actions) EXPECT_EQ(json::serialize(call(a)), c.want) << a;
  }
  // Arguments that do not parse are answered before the switches are asked.
  terminalOn_ = false;
  EXPECT_EQ(call("[1]")["error"], "bad_args");
  EXPECT_TRUE(reqs_.empty());
  EXPECT_FALSE(exists("app/terminal-history.jsonl"));
}

TEST_F(Svc, RefusalsOfTheTable) {
  make();
  write("home/file", "x");
  struct Case {
    std::string args, error, message;
  };
  const std::string cwd = jstr(path("home"));
  const Case cases[] = {
      {"{", "bad_args", "arguments are not valid: "},
      {"", "bad_args", "arguments are not valid: "},
      {R"({"action":"run","command":5})", "bad_args",
       "arguments are not valid: command must be a string"},
      {R"({"action":"run","command":"ls","timeout_s":1.5})", "bad_args",
       "arguments are not valid: timeout_s must be a whole number of seconds"},
      {R"({"action":"run","command":"ls","background":"yes"})", "bad_args",
       "arguments are not valid: background must be true or false"},
      {R"({"action":"list"})", "bad_args", "action must be run, read or stop"},
      {R"({"action":""})", "bad_args", "action must be run, read or stop"},
      {R"({"action":"read"})", "bad_args", "job is required"},
      {R"({"action":"stop","job":""})", "bad_args", "job is required"},
      {R"({"action":"run","command":"  \t "})", "bad_args", "command is required"},
      {R"({"action":"run","command":"ls","cwd":"relative"})", "bad_cwd",
       "cwd must be an absolute path to an existing folder"},
      {R"({"action":"run","command":"ls","background":true,"cwd":)" + jstr(path("home/file")) + "}",
       "bad_cwd", "cwd must be an absolute path to an existing folder"},
      {R"({"action":"run","command":")" + std::string(8001, 'a') + R"(","cwd":)" + cwd + "}",
       "bad_args", "command is longer than 8000 characters"},
      {R"({"action":"read","job":"j_nothere"})", "no_job", "no job j_nothere on this computer"},
      {R"({"action":"stop","job":"j_nothere"})", "no_job", "no job j_nothere on this computer"},
  };
  for (const auto& c : cases) {
    auto r = call(c.args);
    EXPECT_EQ(r["ok"], false) << c.args;
    EXPECT_EQ(text(r["error"]), c.error) << c.args;
    const std::string msg(r["message"].as_string());
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(msg.starts_with(c.message) && msg.size() > c.message.size()) << msg;
    } else {
      EXPECT_EQ(msg, c.message) << c.args;
    }
  }
  EXPECT_TRUE(reqs_.empty());  // nothing was started

  home_.clear();
  EXPECT_EQ(json::serialize(call(R"({"action":"run","command":"pwd"})")),
            R"({"ok":false,"error":"bad_cwd","message":"the home folder is unknown; pass cwd"})");
}

TEST_F(Svc, ForegroundRunAnswersAndIsRecorded) {
  make();
  auto r = call(
      R"({"action":"run","command":"echo hi; echo err >&2; exit 3","source":"panel","conn":"c1"})");
  ASSERT_EQ(r["ok"], true) << json::serialize(r);
  const json::object& d = r["data"].as_object();
  std::vector<std::string> keys;
  for (const auto& kv : d) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"exit_code", "output", "ms", "cwd", "timed_out"}));
  EXPECT_EQ(d.at("exit_code"), 3);
  EXPECT_EQ(d.at("output"), "hi\nerr\n");
  EXPECT_EQ(text(d.at("cwd")), path("home"));  // the home folder when none is given
  EXPECT_EQ(d.at("timed_out"), false);
  EXPECT_FALSE(svc_->busy());

  auto h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].command, "echo hi; echo err >&2; exit 3");
  EXPECT_EQ(h[0].action, "run");
  EXPECT_EQ(h[0].exit, 3);
  EXPECT_EQ(h[0].source, "panel");
  EXPECT_EQ(h[0].conn, "c1");
  EXPECT_EQ(h[0].cwd, path("home"));
}

TEST_F(Svc, PasswordPromptsGetAClosingLineInTheServiceLanguage) {
  struct Case {
    std::string lang, command, output;
  };
  const Case cases[] = {
      {"en", "printf 'Password:'; exit 1",
       "Password:\nCommands that need a password cannot run here."},
      {"ko", "echo 'sudo: a password is required'; exit 1",
       "sudo: a password is required\n비밀번호가 필요한 명령은 실행할 수 없습니다."},
      {"en", "echo Password:", "Password:\n"},  // succeeded: nothing added
  };
  for (const auto& c : cases) {
    make(ServiceOptions{.lang = c.lang});
    auto r = run(c.command);
    EXPECT_EQ(text(r["data"].at("output")), c.output) << c.command;
  }
}

TEST_F(Svc, LongOutputIsCutAndPointsAtItsLog) {
  make();
  auto r = run("head -c 30000 /dev/zero | tr '\\0' x");
  const json::object& d = r["data"].as_object();
  EXPECT_EQ(d.at("truncated"), true);
  const std::string log(d.at("log").as_string());
  EXPECT_TRUE(log.starts_with(path("app/terminal/r_"))) << log;
  EXPECT_EQ(std::filesystem::file_size(log), 30000u);
  EXPECT_NE(d.at("output").as_string().find("bytes omitted"), json::string::npos);
}

TEST_F(Svc, TimeoutsReachTheRunner) {
  make();
  struct Case {
    std::string extra;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {R"(,"timeout_s":0)", 120s},
      {R"(,"timeout_s":-4)", 120s},
      {R"(,"timeout_s":7)", 7s},
      {R"(,"timeout_s":900)", 600s},
      {R"(,"timeout_s":99999999999999)", 600s},
      {R"(,"timeout_s":0,"background":true)", 0s},  // a job without a deadline
      {R"(,"background":true)", 0s},
      {R"(,"timeout_s":900,"background":true)", 600s},
  };
  for (const auto& c : cases) {
    reqs_.clear();
    (void)run("true", c.extra);
    ASSERT_EQ(reqs_.size(), 1u) << c.extra;
    EXPECT_EQ(reqs_[0].timeout, c.want) << c.extra;
    EXPECT_EQ(reqs_[0].logDir, path("app/terminal"));
  }
}

TEST_F(Svc, SlotsAreEightAndFourOfThemForJobs) {
  make();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(startJob("sleep 30"));
  EXPECT_EQ(
      json::serialize(run("sleep 30", R"(,"background":true)")),
      R"({"ok":false,"error":"busy","message":"too many commands are running on this computer"})");

  std::vector<std::thread> fg;
  std::vector<json::object> answers(4);
  for (int i = 0; i < 4; ++i) fg.emplace_back([&, i] { answers[i] = run("sleep 30"); });
  ASSERT_TRUE(waitRequests(4 + 1 + 4));  // onRun comes after the slot is taken
  EXPECT_TRUE(svc_->busy());
  EXPECT_EQ(svc_->jobs().runningSlots(), 8u);
  EXPECT_EQ(run("echo nine")["error"], "busy");

  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), 4u);
  for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id, std::regex("j_[a-z0-9]{8}"))) << id;

  const auto t0 = Clock::now();
  svc_->stopAll();
  for (auto& t : fg) t.join();
  EXPECT_LT(Clock::now() - t0, 2s);
  for (auto& a : answers) EXPECT_EQ(a["data"].at("exit_code"), -1);
  EXPECT_FALSE(svc_->busy());
  EXPECT_TRUE(eventually([&] { return svc_->jobs().runningSlots() == 0; }));
  EXPECT_EQ(run("echo again")["data"].at("output"), "again\n");
  // A stop-all without a reason records no stops.
  for (const auto& e : history()) EXPECT_NE(e.action, "stop");
}

TEST_F(Svc, ReadingAJobHandsOutOnlyWhatIsNew) {
  make();
  const std::string fifo = path("home/go");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string id = startJob("echo one; read x < go; printf 'two\\xed\\x95'; printf '\\x9c'");
  auto h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].action, "background");
  EXPECT_FALSE(h[0].exit);

  std::string all;
  auto d = readUntil(id, all, [&](const json::object&) { return all == "one\n"; });
  EXPECT_EQ(all, "one\n");
  EXPECT_EQ(d["running"], true);
  EXPECT_FALSE(d.contains("exit_code"));
  EXPECT_EQ(text(d["log"]), path("app/terminal/" + id + ".log"));
  EXPECT_EQ(jobCall("read", id)["data"].at("output"), "");  // nothing new

  std::ofstream(fifo) << "x\n";
  all.clear();
  d = readUntil(id, all, [](const json::object& o) { return o.at("running") == false; });
  EXPECT_EQ(all, "two\xed\x95\x9c");  // the character split between writes arrives whole
  EXPECT_EQ(d["exit_code"], 0);
  std::vector<std::string> keys;
  for (const auto& kv : d) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"job", "output", "running", "log", "exit_code"}));

  auto again = jobCall("read", id)["data"].as_object();
  EXPECT_EQ(again["output"], "");
  EXPECT_EQ(again["exit_code"], 0);
}

TEST_F(Svc, StoppingAJobEndsItsWholeTree) {
  make();
  const std::string id = startJob("sleep 300 & echo $! > kid; echo started; wait");
  std::string all;
  readUntil(id, all, [&](const json::object&) { return all == "started\n"; });
  const pid_t kid = std::stoi(read("home/kid"));
  ASSERT_TRUE(alive(kid));

  auto r = jobCall("stop", id);
  ASSERT_EQ(r["ok"], true);
  EXPECT_EQ(r["data"].at("running"), false);
  EXPECT_TRUE(r["data"].as_object().contains("exit_code"));
  EXPECT_TRUE(eventually([&] { return !alive(kid); }));

  auto h = history();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].action, "stop");
  EXPECT_EQ(h[0].command, "sleep 300 & echo $! > kid; echo started; wait");
  EXPECT_TRUE(h[0].exit);
  EXPECT_TRUE(h[0].by.empty());
}

TEST_F(Svc, TurningOffStopsEverythingAndRecordsIt) {
  make();
  const std::string a = startJob("sleep 300 & echo $! > kid_a; wait");
  const std::string b = startJob("sleep 301");
  json::object fgAnswer;
  std::thread fg([&] { fgAnswer = run("sleep 302 & echo $! > kid_fg; wait"); });
  ASSERT_TRUE(waitRequests(3));
  ASSERT_TRUE(eventually([&] { return exists("home/kid_a") && exists("home/kid_fg"); }));
  ASSERT_TRUE(
      eventually([&] { return !read("home/kid_a").empty() && !read("home/kid_fg").empty(); }));
  const pid_t kids[] = {std::stoi(read("home/kid_a")), std::stoi(read("home/kid_fg"))};

  terminalOn_ = false;
  svc_->stopAllFor("off");
  fg.join();
  EXPECT_EQ(fgAnswer["data"].at("exit_code"), -1);
  EXPECT_EQ(fgAnswer["data"].at("timed_out"), false);  // stopped, not timed out
  for (pid_t k : kids) EXPECT_TRUE(eventually([&] { return !alive(k); })) << k;

  std::vector<HistoryEntry> stops;
  for (const auto& e : history()) {
    if (e.action == "stop") stops.push_back(e);
  }
  ASSERT_EQ(stops.size(), 2u);
  std::set<std::string> commands;
  for (const auto& s : stops) {
    EXPECT_EQ(s.by, "off");
    EXPECT_TRUE(s.exit);
    commands.insert(s.command);
  }
  EXPECT_EQ(commands, (std::set<std::string>{"sleep 300 & echo $! > kid_a; wait", "sleep 301"}));
  EXPECT_EQ(jobCall("read", a)["error"], "off");
  terminalOn_ = true;
  EXPECT_EQ(jobCall("read", b)["data"].at("running"), false);
}

TEST_F(Svc, ACommandStartedAfterTheSwitchWentOffDuringItsWaitIsRefused) {
  ServiceOptions opt;
  // The person turns terminal commands off while the call waits for its environment.
  opt.onRun = [this](const RunReq& r) {
    terminalOn_ = false;
    seen(r);
  };
  make(opt);
  EXPECT_EQ(run("echo no")["error"], "off");
  terminalOn_ = true;
  EXPECT_EQ(run("echo no", R"(,"background":true)")["error"], "off");
  EXPECT_TRUE(eventually([&] { return svc_->jobs().runningSlots() == 0; }));
  EXPECT_TRUE(history().empty());
}

// Counts the times a file is opened. Starting a program opens its file, so this sees every
// start of it, even one that is killed before it runs a single line.
class Opens {
 public:
  explicit Opens(const std::string& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, file.c_str(), IN_OPEN), 0);
  }
  Opens(const Opens&) = delete;
  Opens& operator=(const Opens&) = delete;
  ~Opens() { ::close(fd_); }
  int count() {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;
           p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
        if (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) ++opened_;
      }
    }
    return opened_;
  }

 private:
  int fd_;
  int opened_ = 0;
};

// A stop-all, or the end of the call, that lands after a command was admitted but before it
// started: nothing starts, not even its shell, and the call answers as one stopped at once does.
TEST_F(Svc, ACallStoppedBeforeItsCommandStartsStartsNothing) {
  write("bin/shell", "#!/bin/bash\nexec /bin/bash \"$@\"\n");
  std::filesystem::permissions(path("bin/shell"), std::filesystem::perms::owner_all);
  const Shell shell{path("bin/shell"), {"-c"}};
  enum Stop { kNone, kStopAll, kCallEnds };
  struct Case {
    const char* name;
    bool background;
    Stop stop;
  };
  const Case cases[] = {
      {"foreground, not stopped", false, kNone},
      {"foreground, stop-all", false, kStopAll},
      {"foreground, the call ends", false, kCallEnds},
      {"background, not stopped", true, kNone},
      {"background, stop-all", true, kStopAll},
      {"background, the call ends", true, kCallEnds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.reset();
    const Context callCtx = Context::background().withCancel();
    ServiceOptions opt;
    // Comes after admission and right before the start: the moment the race needs.
    opt.onRun = [&](const RunReq&) {
      if (c.stop == kStopAll) svc_->stopAll();
      if (c.stop == kCallEnds) callCtx.cancel();
    };
    opt.jobs.stopWait =
        100ms;  // the stop-all waits for this very call, which cannot end inside the hook
    make(opt, shell);
    Opens opens(path("bin/shell"));
    const std::string command = "echo ran";
    auto r = run(command, c.background ? R"(,"background":true)" : "", callCtx);
    ASSERT_EQ(r["ok"], true) << json::serialize(r);
    const json::object& d = r["data"].as_object();
    if (c.background) {
      EXPECT_EQ(d.at("running"), true);
      std::string all;
      const auto ended = readUntil(std::string(d.at("job").as_string()), all,
                                   [](const json::object& o) { return o.at("running") == false; });
      EXPECT_EQ(ended.at("exit_code"), c.stop == kNone ? 0 : -1);
      EXPECT_EQ(all, c.stop == kNone ? "ran\n" : "");
    } else {
      EXPECT_EQ(d.at("exit_code"), c.stop == kNone ? 0 : -1);
      EXPECT_EQ(d.at("output"), c.stop == kNone ? "ran\n" : "");
      EXPECT_EQ(d.at("timed_out"), false);
    }
    if (c.stop == kNone) {
      EXPECT_GE(opens.count(), 1) << "the watch sees a start";
    } else {
      EXPECT_EQ(opens.count(), 0) << "a stopped call started its shell";
    }
    EXPECT_TRUE(eventually([&] { return svc_->jobs().runningSlots() == 0; }));
  }
}

TEST_F(Svc, AShellThatCannotStartStillMakesAJob) {
  ServiceOptions opt;
  EnvOptions eo;
  eo.windows = true;
  const Shell missing{path("no-shell"), {"-c"}};
  svc_ = std::make_unique<Service>(
      path("app"),
      [] {
        return Gate{true, true};
      },
      missing, std::make_shared<EnvCache>(missing, std::vector<std::string>{}, eo), opt);
  auto r = run("echo hi", R"(,"background":true)");
  ASSERT_EQ(r["ok"], true);
  const std::string id(r["data"].at("job").as_string());
  std::string all;
  auto d = readUntil(id, all, [](const json::object& o) { return o.at("running") == false; });
  EXPECT_TRUE(all.starts_with("could not start the shell: ")) << all;
  EXPECT_EQ(d["exit_code"], -1);
  EXPECT_TRUE(text(run("echo hi")["data"].at("output")).starts_with("could not start the shell: "));
}

TEST_F(Svc, TheSweepForgetsOldJobsAndLogsOnTheHour) {
  ServiceOptions opt;
  opt.sweepEvery = 1h;
  make(opt);
  timers_.runDue();  // the sweep at start: nothing to do
  const std::string id = startJob("echo done");
  std::string all;
  readUntil(id, all, [](const json::object& o) { return o.at("running") == false; });
  write("app/terminal/r_oldspill.log", "x");
  write("app/terminal/keep.txt", "x");
  std::filesystem::create_directories(path("app/terminal/dir.log"));

  timers_.advance(1h);  // within a day: all stays
  EXPECT_EQ(jobCall("read", id)["ok"], true);
  EXPECT_TRUE(exists("app/terminal/r_oldspill.log"));

  shift_ = std::chrono::hours(25);
  timers_.advance(59min);
  EXPECT_EQ(jobCall("read", id)["ok"], true);  // not yet the hour
  timers_.advance(1min);
  EXPECT_EQ(jobCall("read", id)["error"], "no_job");
  EXPECT_FALSE(exists("app/terminal/" + id + ".log"));
  EXPECT_FALSE(exists("app/terminal/r_oldspill.log"));
  EXPECT_TRUE(exists("app/terminal/keep.txt"));
  EXPECT_TRUE(exists("app/terminal/dir.log"));

  // A running job's log is never swept, however old the clock says it is.
  const std::string running = startJob("sleep 30");
  timers_.advance(1h);
  EXPECT_EQ(jobCall("read", running)["data"].at("running"), true);

  svc_->close();
  EXPECT_EQ(timers_.pending(), 0u);  // the sweep ended with the service
  EXPECT_EQ(jobCall("read", running)["data"].at("running"), false);
}

}  // namespace
}  // namespace qb::terminal
