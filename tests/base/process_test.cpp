/*
 * Spawns the echo helper program through Process::spawn and checks the results: exact argv,
 * environment and folder, every stdin mode, exit statuses and their descriptions, interrupt and
 * kill, the drain bound against grandchildren holding the pipes, line reading, the stderr tail,
 * and descriptor and zombie clean-up. Each test builds its SpawnSpec with the fixture inside a
 * fresh temporary folder. The fixture's helpers read stdout to its end and wait with ten-second
 * deadlines. Pids of grandchildren that the helper reports are kept and killed in TearDown. A
 * small TailBuffer test closes the file.
 */
#include "base/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/tail_buffer.hpp"

namespace qb::base {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Every test runs with the pidfd monitor and with the portable reaper thread.
class ProcessTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X characters in place, so the template must be a writable array
    // rather than a string literal.
    char tmpl[] = "/tmp/qb-proc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Grandchildren started by the helper can outlive both the Process and the test, so they are
    // killed here.
    for (pid_t gc : grandchildren_) ::kill(gc, SIGKILL);
    std::filesystem::remove_all(dir_);
  }

  SpawnSpec spec(std::vector<std::string> args) const {
    SpawnSpec s;
    s.path = QB_ECHO_PROC;
    s.args = std::move(args);
    // A fixed one-entry environment, so a test can compare exactly what the child received.
    s.env = {"LANG=C"};
    s.dir = dir_;
    s.usePidfd = GetParam();
    return s;
  }

  // EXPECT rather than ASSERT, since a fatal gtest assertion cannot be used in a function that
  // returns a value.
  static Process start(const SpawnSpec& s) {
    auto p = Process::spawn(s);
    EXPECT_TRUE(p) << p.error().text();
    return std::move(*p);
  }

  // All of stdout; a safety deadline turns a hang into a failure.
  static std::string readAll(Process& p) {
    const Context ctx = Context::background().withTimeout(10s);
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = p.read(buf, ctx);
      EXPECT_TRUE(n) << n.error().text();
      // A zero count marks the end of stdout; an error also ends the loop, after it has been
      // recorded above.
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }

  static ExitStatus waitOk(Process& p) {
    auto st = p.wait(Context::background().withTimeout(10s));
    EXPECT_TRUE(st) << st.error().text();
    // A failed wait yields a default ExitStatus, so the caller's comparison fails instead of the
    // test stopping.
    return st.value_or(ExitStatus{});
  }

  // Reads lines up to "grandchild=<pid>" and remembers the pid for clean-up.
  void noteGrandchild(Process& p) {
    auto line = p.readLine(100, Context::background().withTimeout(10s));
    ASSERT_TRUE(line && line->kind == Line::kLine);
    // rfind with position 0 only matches at the start, and substr(11) skips the 11 characters of
    // "grandchild=".
    ASSERT_EQ(line->text.rfind("grandchild=", 0), 0u) << line->text;
    grandchildren_.push_back(std::stoi(line->text.substr(11)));
  }

  std::string dir_;
  std::vector<pid_t> grandchildren_;
};

TEST_P(ProcessTest, ArgvEnvironmentAndFolderArePassedExactly) {
  // Each string would be split, expanded or quoted by a shell; one is empty, one holds a line feed
  // and one holds multi-byte UTF-8. All must reach the child's argv unchanged.
  const std::vector<std::string> hostile = {"two words",
                                            "quote\"d",
                                            "back\\slash\\",
                                            "$HOME",
                                            "`id`",
                                            "'single'",
                                            "",
                                            "semi;colon|pipe&",
                                            "new\nline",
                                            "*",
                                            "\xC3\xBCnicode",
                                            "-- not an option"};
  std::vector<std::string> args = {"json", "--"};
  args.insert(args.end(), hostile.begin(), hostile.end());
  SpawnSpec s = spec(args);
  // An empty value, a second '=' and a quote with a space must arrive byte for byte.
  s.env = {"ONLY=1", "EMPTY=", "WEIRD=a=b c\"d"};
  Process p = start(s);
  const json::value doc = json::parse(readAll(p));

  std::vector<std::string> argv;
  for (const auto& a : doc.at("argv").as_array()) argv.emplace_back(a.as_string());
  // argv[0] is the spawn path itself, followed by every argument in order.
  std::vector<std::string> want = {s.path};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(argv, want);

  std::vector<std::string> env;
  for (const auto& e : doc.at("env").as_array()) env.emplace_back(e.as_string());
  EXPECT_EQ(env, s.env);  // nothing inherited from the test's own environment
  EXPECT_EQ(doc.at("cwd").as_string(), dir_);
  EXPECT_TRUE(waitOk(p).success());
}

TEST_P(ProcessTest, EmptyEnvironmentStaysEmpty) {
  SpawnSpec s = spec({"json"});
  // With no variables given, the child gets none rather than falling back to the parent's
  // environment.
  s.env.clear();
  Process p = start(s);
  EXPECT_TRUE(json::parse(readAll(p)).at("env").as_array().empty());
}

TEST_P(ProcessTest, StdinModes) {
  {
    SpawnSpec s = spec({"cat"});
    s.stdinMode = StdinMode::kText;
    s.stdinText = "hello\nworld";
    Process p = start(s);
    EXPECT_EQ(readAll(p), "hello\nworld");
  }
  {
    // Larger than both pipe buffers: feeding and reading must go on at the same time.
    SpawnSpec s = spec({"cat"});
    s.stdinMode = StdinMode::kText;
    // 1 << 20 is 1,048,576 bytes.
    s.stdinText = std::string(1 << 20, 'q');
    Process p = start(s);
    EXPECT_EQ(readAll(p), s.stdinText);
    EXPECT_TRUE(waitOk(p).success());
  }
  {
    SpawnSpec s = spec({"cat"});
    // In stream mode the caller feeds stdin piece by piece; closeStdin ends it, and any later
    // writeStdin fails.
    s.stdinMode = StdinMode::kStream;
    Process p = start(s);
    ASSERT_TRUE(p.writeStdin("part one, "));
    ASSERT_TRUE(p.writeStdin("part two"));
    p.closeStdin();
    EXPECT_FALSE(p.writeStdin("late"));
    EXPECT_EQ(readAll(p), "part one, part two");
  }
  {
    Process p = start(spec({"cat"}));  // /dev/null: ends at once
    EXPECT_EQ(readAll(p), "");
    EXPECT_TRUE(waitOk(p).success());
    // Without a streamed stdin there is nothing to write to, so writeStdin fails.
    EXPECT_FALSE(p.writeStdin("x"));
  }
}

TEST_P(ProcessTest, WritingToAChildThatStoppedReadingIsAnErrorNotASignal) {
  // The child exits without reading, so the 1 MiB write below cannot all fit into the pipe and
  // meets a closed read end.
  SpawnSpec s = spec({"exit=0"});
  s.stdinMode = StdinMode::kStream;
  Process p = start(s);
  EXPECT_TRUE(waitOk(p).success());
  EXPECT_FALSE(p.writeStdin(std::string(1 << 20, 'z')));  // EPIPE; the test survives
}

TEST_P(ProcessTest, ExitStatusAndDescriptions) {
  // ExitStatus is {code, signal}; a death by signal has code -1.
  const struct {
    std::vector<std::string> args;
    ExitStatus want;
    const char* text;
  } cases[] = {
      {{}, {0, 0}, "exit status 0"},
      {{"exit=3"}, {3, 0}, "exit status 3"},
      {{"signal=9"}, {-1, SIGKILL}, "signal: killed"},
      {{"signal=15"}, {-1, SIGTERM}, "signal: terminated"},
  };
  for (const auto& c : cases) {
    Process p = start(spec(c.args));
    const ExitStatus st = waitOk(p);
    EXPECT_EQ(st, c.want) << c.text;
    EXPECT_EQ(st.describe(), c.text);
    EXPECT_EQ(p.exitStatus(), c.want);
    EXPECT_EQ(waitOk(p), c.want);  // asking again gives the same answer
  }
}

TEST_P(ProcessTest, InterruptThenKillAChildThatIgnoresTerm) {
  // Waiting for "ready" ensures the child ignores SIGTERM before interrupt() sends it.
  Process p = start(spec({"ignore-term", "print=ready", "sleep=30000"}));
  auto ready = p.readLine(100, Context::background().withTimeout(10s));
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->text, "ready");
  p.interrupt();
  // 150 ms is enough to show that interrupt alone does not end this child; no exit status has been
  // recorded yet.
  auto early = p.wait(Context::background().withTimeout(150ms));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is(kDeadlineExceeded));
  EXPECT_FALSE(p.exitStatus());
  p.kill();
  EXPECT_EQ(waitOk(p).signal, SIGKILL);
}

TEST_P(ProcessTest, InterruptEndsAnOrdinaryChild) {
  Process p = start(spec({"print=ready", "sleep=30000"}));
  ASSERT_TRUE(p.readLine(100, Context::background().withTimeout(10s)));
  p.interrupt();
  EXPECT_EQ(waitOk(p).signal, SIGTERM);
}

TEST_P(ProcessTest, GrandchildHoldingThePipesDoesNotOutlastTheDrainBound) {
  // The grandchild keeps copies of stdout and stderr for 20 s. Without the 300 ms drain bound,
  // readAll would wait for it, and the 3 s check below would fail.
  SpawnSpec s = spec({"grandchild=20000", "print=bye", "exit=4"});
  s.drain = 300ms;
  Process p = start(s);
  noteGrandchild(p);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(readAll(p), "bye\n");
  EXPECT_EQ(waitOk(p).code, 4);  // stderr is held too: bounded the same way
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// The drain bound stops only the waiting: what the child wrote before it exited is not
// thrown away because the reader came late.
TEST_P(ProcessTest, OutputWrittenBeforeTheExitReachesASlowReader) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    // Expected line lengths: each line=N prints N characters, and "last" has 4.
    std::vector<std::size_t> lines;
  } cases[] = {
      {"all in the pipe at the exit", {"line=60000", "print=last"}, {60000, 4}},
      // The child exits only once the pipe has taken the rest.
      {"several pipe-fulls",
       {"line=100000", "line=100000", "line=100000", "print=last"},
       {100000, 100000, 100000, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnSpec s = spec(c.args);
    // Writing 3000 stderr bytes as well shows that the tail is also kept whole for a late reader.
    s.args.push_back("errbytes=3000");
    s.drain = 20ms;
    Process p = start(s);
    std::vector<std::size_t> sizes;
    std::string last;
    for (;;) {
      std::this_thread::sleep_for(300ms);  // past the drain bound each time
      auto line = p.readLine(1 << 20, Context::background().withTimeout(10s));
      ASSERT_TRUE(line) << line.error().text();
      if (line->kind == Line::kEnd) break;
      sizes.push_back(line->text.size());
      // The first ten characters are enough to tell "last" apart from the long lines.
      last = line->text.substr(0, 10);
    }
    EXPECT_EQ(sizes, c.lines);
    EXPECT_EQ(last, "last");
    EXPECT_TRUE(waitOk(p).success());
    // 3000 bytes fits under the default tail of 4096, so nothing is dropped.
    EXPECT_EQ(p.stderrTail().size(), 3000u);
  }
}

TEST_P(ProcessTest, KillReleasesAReaderBlockedByAGrandchild) {
  SpawnSpec s = spec({"grandchild=20000", "print=ready", "sleep=30000"});
  s.drain = 20s;  // the release must come from kill(), not from the drain bound
  s.killRelease = 200ms;
  Process p = start(s);
  noteGrandchild(p);
  // No context is passed here, so the read is not bounded by a deadline.
  auto ready = p.readLine(100);
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->text, "ready");

  std::optional<Result<Line>> got;
  // The read runs on its own thread because it stays blocked until kill() releases it after
  // killRelease.
  std::thread reader([&] { got = p.readLine(100); });  // blocks: the grandchild holds stdout
  p.kill();
  const auto t0 = std::chrono::steady_clock::now();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->kind, Line::kEnd);
  EXPECT_EQ(waitOk(p).signal, SIGKILL);  // stderr, also held, is cut the same way
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_P(ProcessTest, ReadEndsWithTheContextsError) {
  Process p = start(spec({"sleep=30000"}));
  char buf[16];
  auto n = p.read(buf, Context::background().withTimeout(100ms));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(kDeadlineExceeded));
  auto line = p.readLine(10, Context::background().withTimeout(50ms));
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().is(kDeadlineExceeded));
}

TEST_P(ProcessTest, LineReaderReportsOverlongLinesAndSkipsTheirRest) {
  // With a maximum of 50, the 10-character line fits. The 100000-character line comes back as
  // kTooLong holding 50 characters, and the rest is skipped. The 50-character line fits exactly,
  // "after" has 5, and out=3 prints "xxx".
  Process p = start(spec({"line=10", "line=100000", "line=50", "print=after", "out=3"}));
  const Context ctx = Context::background().withTimeout(10s);
  std::vector<std::pair<Line::Kind, std::size_t>> got;
  std::vector<std::string> texts;
  for (;;) {
    auto line = p.readLine(50, ctx);
    ASSERT_TRUE(line) << line.error().text();
    if (line->kind == Line::kEnd) break;
    got.emplace_back(line->kind, line->text.size());
    texts.push_back(line->text);
  }
  const std::vector<std::pair<Line::Kind, std::size_t>> want = {{Line::kLine, 10},
                                                                {Line::kTooLong, 50},
                                                                {Line::kLine, 50},
                                                                {Line::kLine, 5},
                                                                {Line::kLine, 3}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(texts[3], "after");
  EXPECT_EQ(texts[4], "xxx");  // the last line lacks its line feed
}

TEST_P(ProcessTest, StderrTailKeepsTheLastBytes) {
  SpawnSpec s = spec({"errbytes=10000"});
  Process p = start(s);
  EXPECT_TRUE(waitOk(p).success());
  std::string all;
  // Rebuilds the helper's stderr pattern, the digits 0 to 9 repeated. With the default tail of
  // 4096, the expected text starts at index 5904.
  for (int k = 0; k < 10000; ++k) all += static_cast<char>('0' + k % 10);
  EXPECT_EQ(p.stderrTail(), all.substr(10000 - 4096));

  // Lowering stderrMax to 10 keeps only the last ten of the 10000 bytes.
  s.stderrMax = 10;
  Process q = start(s);
  waitOk(q);
  EXPECT_EQ(q.stderrTail(), all.substr(10000 - 10));
}

TEST_P(ProcessTest, StderrToStdoutOrDiscarded) {
  SpawnSpec s = spec({"err=E", "print=O"});
  s.stderrMode = StderrMode::kToStdout;
  Process p = start(s);
  // "E" is written to stderr without a line feed before "O\n" goes to stdout; both arrive through
  // the single merged pipe.
  EXPECT_EQ(readAll(p), "EO\n");
  s.stderrMode = StderrMode::kDiscard;
  Process q = start(s);
  EXPECT_EQ(readAll(q), "O\n");
  EXPECT_EQ(q.stderrTail(), "");
}

TEST_P(ProcessTest, ClosingStdoutStopsAWriterWithSigpipe) {
  // The child writes far more than a pipe holds, so after closeStdout its next write meets a
  // closed reader.
  Process p = start(spec({"out=100000000"}));
  char buf[100];
  ASSERT_TRUE(p.read(buf, Context::background().withTimeout(10s)));
  p.closeStdout();
  // Once stdout is closed, read returns 0 at once, with no context needed.
  EXPECT_EQ(*p.read(buf), 0u);
  EXPECT_EQ(waitOk(p).signal, SIGPIPE);  // the app's own SIGPIPE handling is not inherited
}

TEST_P(ProcessTest, DestroyingARunningProcessKillsAndReapsIt) {
  pid_t pid;
  {
    Process p = start(spec({"sleep=30000"}));
    pid = p.pid();
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  // ECHILD shows that no unreaped child with this pid remains.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);  // already reaped: no zombie left
  EXPECT_EQ(::kill(pid, 0), -1);

  // Also after it has exited on its own but was never waited for.
  Process q = start(spec({}));
  pid = q.pid();
  const Context ctx = Context::background().withTimeout(10s);
  // Polls every 5 ms until an exit status has been recorded or the 10 s context ends.
  while (!q.exitStatus() && !ctx.waitFor(5ms)) {
  }
  q = start(spec({}));  // move-assignment destroys the old one
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST_P(ProcessTest, NoDescriptorOutlivesItsProcess) {
  const auto openFds = [] {
    // The iterator's own descriptor is open during both counts, so it cancels out.
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
  };
  (void)Context::background().withTimeout(1s);  // the timer service keeps its own
  const auto before = openFds();
  for (auto mode : {StdinMode::kNull, StdinMode::kText, StdinMode::kStream}) {
    SpawnSpec s = spec({"cat", "errbytes=10"});
    s.stdinMode = mode;
    s.stdinText = "in";
    Process p = start(s);
    // closeStdin is called even where stdin is not streamed, to check it leaves nothing open in
    // every mode.
    p.closeStdin();
    readAll(p);
    waitOk(p);
  }
  { Process p = start(spec({"sleep=30000"})); }
  SpawnSpec bad = spec({});
  bad.path = dir_ + "/missing";
  // A spawn that fails must also close whatever pipes it opened.
  EXPECT_FALSE(Process::spawn(bad));
  EXPECT_EQ(openFds(), before);
}

TEST_P(ProcessTest, StartFailuresLeaveNothingRunning) {
  SpawnSpec s = spec({});
  s.path = dir_ + "/missing";
  auto p = Process::spawn(s);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(kNotFound));
  // The error text names the missing path.
  EXPECT_NE(p.error().text().find(s.path), std::string::npos);

  s = spec({});
  s.dir = dir_ + "/nowhere";
  p = Process::spawn(s);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().text().find("chdir"), std::string::npos) << p.error().text();

  // An empty folder is rejected as well.
  s.dir.clear();
  EXPECT_FALSE(Process::spawn(s));
}

INSTANTIATE_TEST_SUITE_P(Reaping, ProcessTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "pidfd" : "thread"; });

TEST(TailBuffer, KeepsOnlyTheLastBytes) {
  TailBuffer t(4096);
  // 904 + 4096 = 5000 bytes in one write; only the final 4096, all 'b', remain.
  t.write(std::string(904, 'a') + std::string(4096, 'b'));  // 5000 in one write
  EXPECT_EQ(t.text(), std::string(4096, 'b'));
  TailBuffer small(5);
  // Twelve one-byte writes into a 5-byte buffer leave the last five, "hijkl"; the empty write that
  // follows changes nothing.
  for (char c : std::string("abcdefghijkl")) small.write(std::string(1, c));
  EXPECT_EQ(small.text(), "hijkl");
  small.write("");
  EXPECT_EQ(small.text(), "hijkl");
}

}  // namespace
}  // namespace qb::base
