// Running commands: request checks, the shell choice, output and exit codes, the environment a
// child sees, and the bounds on stopping: a command that ignores SIGTERM, a grandchild that
// keeps the output open, and no process left behind.

#include "terminal/run.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "base/text.hpp"
#include "support/sandbox.hpp"
#include "terminal/outbuf.hpp"
#include "terminal/proc.hpp"
#include "terminal/shell.hpp"

namespace qb::terminal {
namespace {

using namespace std::chrono_literals;

const Shell kBash{"/bin/bash", {"-c"}};

// Short bounds so the stop rules are tested without multi-second waits.
RunTimings quick() {
  RunTimings t;
  t.grace = 150ms;
  t.bounds = {200ms, 200ms};
  return t;
}

// True once `pid` is gone or a zombie, polled until `within` passes.
bool goneWithin(pid_t pid, std::chrono::milliseconds within) {
  const auto until = Clock::now() + within;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z')
      return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);  // polling another process's state; no event to wait on
  }
}

TEST(CheckReq, LengthInCodePointsAndAnExistingAbsoluteFolder) {
  struct Case {
    std::string command, cwd;
    const Sentinel* err;
  };
  std::string hangul8000;
  for (int i = 0; i < 8000; ++i) hangul8000 += "\ud55c";
  const std::vector<Case> cases = {
      {std::string(8000, 'a'), "/", nullptr},
      {hangul8000, "/tmp", nullptr},  // 24,000 bytes, 8,000 characters
      {std::string(8001, 'a'), "/", &kCommandTooLong},
      {hangul8000 + "a", "/", &kCommandTooLong},
      {"ls", "tmp", &kBadCwd},
      {"ls", "", &kBadCwd},
      {"ls", "/etc/hostname", &kBadCwd},
      {"ls", "/no/such/folder", &kBadCwd},
  };
  for (const auto& c : cases) {
    const auto st = checkReq(RunReq{.command = c.command, .cwd = c.cwd});
    if (!c.err) {
      EXPECT_TRUE(st) << c.cwd;
      continue;
    }
    ASSERT_FALSE(st) << c.cwd;
    EXPECT_TRUE(st.error().is(*c.err));
    EXPECT_EQ(st.error().text(), c.err->text);
  }
  EXPECT_EQ(kCommandTooLong.text, "command is longer than 8000 characters");
  EXPECT_EQ(kBadCwd.text, "cwd must be an absolute path to an existing folder");
}

TEST(PickShell, ByOsAndEnvironment) {
  struct Case {
    Os os;
    std::string shellVar;
    bool pwshFound;
    Shell want;
  };
  const std::vector<std::string> ps = {"-NoLogo", "-NonInteractive", "-Command"};
  const std::vector<Case> cases = {
      {Os::kWindows, "", true, {"C:\\pwsh\\pwsh.exe", ps}},
      {Os::kWindows, "/bin/zsh", false, {"powershell.exe", ps}},
      {Os::kLinux, "  /usr/bin/fish \n", false, {"/usr/bin/fish", {"-c"}}},
      {Os::kLinux, "", false, {"/bin/bash", {"-c"}}},
      {Os::kLinux, "   ", false, {"/bin/bash", {"-c"}}},
      {Os::kDarwin, "", false, {"/bin/zsh", {"-c"}}},
  };
  for (const auto& c : cases) {
    const auto sh = pickShell(
        c.os, [&](std::string_view n) { return n == "SHELL" ? c.shellVar : std::string(); },
        [&](std::string_view n) -> std::optional<std::string> {
          if (c.pwshFound && n == "pwsh.exe") return "C:\\pwsh\\pwsh.exe";
          return std::nullopt;
        });
    EXPECT_EQ(sh.path, c.want.path) << platform::osName(c.os) << "/" << c.shellVar;
    EXPECT_EQ(sh.args, c.want.args) << platform::osName(c.os) << "/" << c.shellVar;
  }
}

TEST(ShellCommand, PowerShellIsToldToWriteUtf8) {
  const std::string prefix =
      "[Console]::OutputEncoding=[Text.Encoding]::UTF8; $OutputEncoding=[Text.Encoding]::UTF8; ";
  const std::map<std::string, bool> cases = {
      {"C:\\Program Files\\PowerShell\\7\\pwsh.exe", true},
      {"powershell.exe", true},
      {"C:/Windows/PowerShell.EXE", true},
      {"/usr/local/bin/pwsh-preview", true},
      {"/bin/bash", false},
      {"C:\\tools\\mypwsh.exe", false},
  };
  for (const auto& [path, prefixed] : cases) {
    EXPECT_EQ(shellCommand(Shell{path, {}}, "ls"), prefixed ? prefix + "ls" : "ls") << path;
  }
}

TEST(RunRules, DeadlineAndPassword) {
  EXPECT_EQ(runDeadline(0ms), 120s);
  EXPECT_EQ(runDeadline(-5s), 120s);
  EXPECT_EQ(runDeadline(30s), 30s);
  EXPECT_EQ(runDeadline(600s), 600s);
  EXPECT_EQ(runDeadline(900s), 600s);

  struct Case {
    int exit;
    std::string out;
    bool want;
  };
  for (const Case& c : {Case{1, "sudo: a terminal is required to read the password", true},
                        Case{1, "sudo: a password is required\n", true}, Case{1, "Password:", true},
                        Case{0, "Password:", false}, Case{-1, "[sudo] password for me:", false},
                        Case{2, "no such file", false}}) {
    EXPECT_EQ(needsPassword(c.exit, c.out), c.want) << c.exit << " " << c.out;
  }
}

class RunTest : public test::Sandbox {};

TEST_F(RunTest, OutputExitCodeAndFolder) {
  struct Case {
    std::string command;
    bool noStderr;
    int exit;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"echo hi; pwd", false, 0, "hi\n" + path() + "\n"},
      {"echo out; echo err >&2; exit 3", false, 3, "out\nerr\n"},
      {"echo out; echo err >&2", true, 0, "out\n"},
      {"printf '%s' \"it's \\\"quoted\\\" $((1+1))\"", false, 0, "it's \"quoted\" 2"},
  };
  for (const auto& c : cases) {
    auto out =
        terminal::run(Context::background(), kBash, {"PATH=/usr/bin:/bin"},
                      RunReq{.command = c.command, .cwd = path(), .noStderr = c.noStderr}, quick());
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->exitCode, c.exit) << c.command;
    EXPECT_EQ(out->output, c.output) << c.command;
    EXPECT_EQ(out->cwd, path());
    EXPECT_FALSE(out->timedOut);
    EXPECT_FALSE(out->truncated);
    EXPECT_EQ(out->logPath, "");
    EXPECT_GE(out->ms, 0);
  }
}

TEST_F(RunTest, RefusedRequestsStartNothing) {
  write("marker-file", "");
  const std::string cmd = "touch " + path("ran");
  for (const std::string& cwd : {std::string("relative"), path("marker-file")}) {
    auto out = terminal::run(Context::background(), kBash, {}, RunReq{.command = cmd, .cwd = cwd});
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is(kBadCwd));
  }
  EXPECT_FALSE(exists("ran"));
}

TEST_F(RunTest, AShellThatCannotStartIsAResult) {
  auto out = terminal::run(Context::background(), Shell{path("no-shell"), {"-c"}}, {},
                           RunReq{.command = "echo", .cwd = path()});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exitCode, -1);
  EXPECT_TRUE(out->output.starts_with("could not start the shell: ")) << out->output;
  EXPECT_TRUE(out->output.ends_with("\n"));
  EXPECT_EQ(out->cwd, path());
}

TEST_F(RunTest, ChildrenSeeNoSecretsAndPlainTextSettings) {
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "QUORBEL_RUN_TOKEN=secret1",
                                        "quorbel_x=secret2",
                                        "Moltgrid_Key=secret3",
                                        "AGENT_DESKTOP_HOME=secret4",
                                        "TERM=xterm-256color",
                                        "no_color=0",
                                        "KEEP_ME=yes"};
  auto out = terminal::run(Context::background(), kBash, env,
                           RunReq{.command = "env", .cwd = path()}, quick());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output.find("secret"), std::string::npos) << out->output;
  EXPECT_NE(out->output.find("KEEP_ME=yes\n"), std::string::npos);
  EXPECT_NE(out->output.find("TERM=dumb\n"), std::string::npos);
  EXPECT_NE(out->output.find("NO_COLOR=1\n"), std::string::npos);
  EXPECT_EQ(out->output.find("xterm"), std::string::npos);
  EXPECT_EQ(out->output.find("no_color"), std::string::npos);
}

TEST_F(RunTest, NeedsPasswordOnlyWhenTheCommandFailed) {
  for (const auto& [command, want] :
       std::map<std::string, bool>{{"echo 'Password:'; exit 1", true},
                                   {"echo 'Password:'", false},
                                   {"echo 'sudo: a password is required' >&2; exit 1", true}}) {
    auto out = terminal::run(Context::background(), kBash, {},
                             RunReq{.command = command, .cwd = path()}, quick());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->needsPassword, want) << command;
  }
}

TEST_F(RunTest, SpillsPastTheLimitWithTheRightCount) {
  for (std::size_t n : {24576, 24577}) {
    auto out =
        terminal::run(Context::background(), kBash, {"PATH=/usr/bin:/bin"},
                      RunReq{.command = "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' x",
                             .cwd = path(),
                             .logDir = path("terminal")},
                      quick());
    ASSERT_TRUE(out);
    if (n == 24576) {
      EXPECT_FALSE(out->truncated);
      EXPECT_EQ(out->output, std::string(n, 'x'));
      EXPECT_EQ(out->logPath, "");
    } else {
      EXPECT_TRUE(out->truncated);
      EXPECT_EQ(out->output, std::string(8192, 'x') + "\n\u2026 (1 bytes omitted) \u2026\n" +
                                 std::string(16384, 'x'));
      ASSERT_NE(out->logPath, "");
      struct stat st {};
      ASSERT_EQ(::stat(out->logPath.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, 24577);
    }
  }
}

TEST_F(RunTest, HundredMegabytesKeepTheBuffersBounded) {
  auto buf = std::make_shared<OutBuf>(path("terminal"));
  auto p = start(
      kBash, {"PATH=/usr/bin:/bin"},
      RunReq{.command =
                 "yes '\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9' | head -n 5263158",
             .cwd = path()},
      buf, {200ms, 200ms});
  ASSERT_TRUE(p);
  const auto w = (*p)->wait(Context::background().withTimeout(60s), 150ms);
  p->reset();
  EXPECT_EQ(w.exitCode, 0);
  EXPECT_FALSE(w.cancelled);
  EXPECT_EQ(buf->total(),
            5263158u * 19u);  // 100 MB of two-byte characters, cut mid-character at 8 KiB
  EXPECT_LE(buf->heldBytes(), kSpillAt);
  EXPECT_LE(buf->reservedBytes(), kHeadBytes + kRingBytes + 65536);
  auto log = buf->log();
  ASSERT_TRUE(log);
  EXPECT_LE(log->size(), LogLimits{}.cap + 65536);
  EXPECT_EQ(log->size() + log->dropped(), buf->total());
  const auto text = buf->string();
  EXPECT_TRUE(text.truncated);
  EXPECT_TRUE(base::validUtf8(text.text));
  EXPECT_NE(text.text.find(" bytes omitted) "), std::string::npos);
}

TEST_F(RunTest, ATimeOutEndsACommandThatIgnoresSigterm) {
  RunTimings t = quick();
  const auto t0 = Clock::now();
  auto out = terminal::run(Context::background(), kBash, {"PATH=/usr/bin:/bin"},
                           RunReq{.command = "trap '' TERM; echo started; sleep 30; echo never",
                                  .cwd = path(),
                                  .timeout = 200ms},
                           t);
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timedOut);
  EXPECT_EQ(out->exitCode, -1);
  EXPECT_EQ(out->output, "started\n");
  // Deadline, two grace periods and the two copy bounds, with room for a loaded machine.
  EXPECT_LT(took, 200ms + 2 * t.grace + t.bounds.copyWait + t.bounds.closeWait + 1500ms);
}

TEST_F(RunTest, TheCallersCancelIsNotATimeOut) {
  const Context ctx = Context::background().withCancel();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(
        100ms);  // lets the command start; the cancel is the event under test
    ctx.cancel();
  });
  auto out = terminal::run(ctx, kBash, {"PATH=/usr/bin:/bin"},
                           RunReq{.command = "sleep 30", .cwd = path()}, quick());
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->timedOut);
  EXPECT_EQ(out->exitCode, -1);
}

TEST_F(RunTest, AGrandchildHoldingTheOutputDoesNotHoldTheRun) {
  // setsid takes the grandchild out of the command's process group, so no group kill reaches it.
  const auto t0 = Clock::now();
  auto out = terminal::run(Context::background(), kBash, {"PATH=/usr/bin:/bin"},
                           RunReq{.command = "setsid sleep 30 & echo $!", .cwd = path()}, quick());
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exitCode, 0);
  EXPECT_FALSE(out->timedOut);
  const pid_t grandchild = std::stoi(out->output);
  EXPECT_LT(took, 200ms + 200ms + 1500ms);
  ::kill(grandchild, SIGKILL);
}

TEST_F(RunTest, NoProcessOfTheCommandOutlivesIt) {
  struct Case {
    std::string name, command;
    std::chrono::milliseconds timeout;
  };
  for (const auto& c :
       {Case{"exited, child left in background", "sleep 30 & echo $!", 0ms},
        Case{"timed out", "sleep 30 & echo $!; wait", 300ms},
        Case{"timed out, all ignore SIGTERM", "trap '' TERM; sleep 30 & echo $!; wait", 300ms}}) {
    auto out =
        terminal::run(Context::background(), kBash, {"PATH=/usr/bin:/bin"},
                      RunReq{.command = c.command, .cwd = path(), .timeout = c.timeout}, quick());
    ASSERT_TRUE(out) << c.name;
    const pid_t child = std::stoi(out->output);
    EXPECT_TRUE(goneWithin(child, 2s)) << c.name;
    ::kill(child, SIGKILL);
  }
}

TEST_F(RunTest, WaitReportsTheExitWhenTheProcessEndsFirst) {
  auto buf = std::make_shared<OutBuf>("");
  auto p = start(kBash, {}, RunReq{.command = "exit 7", .cwd = path()}, buf, {200ms, 200ms});
  ASSERT_TRUE(p);
  const auto w = (*p)->wait(Context::background(), 150ms);
  EXPECT_EQ(w.exitCode, 7);
  EXPECT_FALSE(w.cancelled);
}

}  // namespace
}  // namespace qb::terminal
