/*
 * Unit tests that call the CLI command functions directly, against a sandbox folder and a fake
 * platform. SetUp points a Deps at the sandbox's "app" folder, so files written under "app/" are
 * the files the commands read and remove. Tests check the printed text in fake_->out, messages
 * shown through messages_, return codes and which files remain. Lock states come either from
 * appfiles::tryAppLock in this process or from StubbornHolder, a child process that keeps the lock
 * and ignores SIGTERM.
 */
#include "app/cli/commands.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "app/cli/control_cmds.hpp"
#include "app/core/cleanup.hpp"
#include "app/core/typed_command.hpp"
#include "appfiles/lock.hpp"
#include "schedule/scheduler.hpp"
#include "selfupdate/self.hpp"
#include "support/fake_platform.hpp"
#include "support/sandbox.hpp"

namespace qb {
namespace {

class Commands : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    d_ = newDepsAt(fake_, path("home"), "");
    // appDir and self->names.dir both point at the sandbox's app folder, so d_.dir(), appCmd and
    // the test's "app/..." paths all name the same place.
    d_.appDir = path("app");
    d_.self->names.dir = d_.appDir;
    d_.pairClean = std::chrono::milliseconds(300);
  }
  std::shared_ptr<test::FakePlatform> fake_ = std::make_shared<test::FakePlatform>();
  // These three are references into fake_, so they must stay declared after fake_: members are
  // initialised in declaration order, and placing them earlier would dereference an empty pointer.
  std::map<std::string, std::string, std::less<>>& env_ = fake_->env;
  Deps d_;
  std::string& out_ = fake_->out;
  std::vector<std::string>& messages_ = fake_->messages;
};

TEST_F(Commands, AppCmdQuotesForTheShell) {
  struct Case {
    Os os;
    std::string home, dir, want;
  };
  // On Windows and Darwin the bare name is expected. On Linux a dir under home is shortened to ~,
  // and a trailing slash on home still matches. Any other path is single-quoted whole, and so is
  // one under home that holds a space. An embedded quote becomes '\''. "/home/user2" is not under
  // "/home/u", so the match needs a separator after the home prefix. An empty home never shortens.
  const Case cases[] = {
      {Os::kWindows, "C:\\u", "C:\\x", "quorbel-app allow"},
      {Os::kDarwin, "/Users/u", "/Users/u/x", "quorbel-app allow"},
      {Os::kLinux, "/home/u", "/home/u/.local/share/quorbel/app",
       "~/.local/share/quorbel/app/quorbel-app allow"},
      {Os::kLinux, "/home/u/", "/home/u/.local/share/quorbel/app",
       "~/.local/share/quorbel/app/quorbel-app allow"},
      {Os::kLinux, "/home/u", "/home/u/my apps/quorbel/app",
       "'/home/u/my apps/quorbel/app/quorbel-app' allow"},
      {Os::kLinux, "/home/u", "/home/u/it's/app", "'/home/u/it'\\''s/app/quorbel-app' allow"},
      {Os::kLinux, "/home/u", "/opt/q/app", "'/opt/q/app/quorbel-app' allow"},
      {Os::kLinux, "/home/u", "/home/user2/app", "'/home/user2/app/quorbel-app' allow"},
      {Os::kLinux, "", "/x/app", "'/x/app/quorbel-app' allow"},
  };
  for (const auto& c : cases) {
    d_.os = c.os;
    d_.home = c.home;
    d_.self->os = c.os;
    d_.self->names.dir = c.dir;
    EXPECT_EQ(appCmd(d_, "allow"), c.want) << c.dir;
  }
}

// Engine data alone counts as left over only while the token file is absent; an empty token file
// still counts as present.
TEST_F(Commands, LeftEnginesNeedsTheTokenFileGone) {
  EXPECT_FALSE(leftEngines(d_));
  write("app/chats/a.json", "{}");
  EXPECT_TRUE(leftEngines(d_));
  write("app/app-token", "");  // empty, but present: not removed
  EXPECT_FALSE(leftEngines(d_));
}

// Only the claude engine folder exists, so exactly one sign-out is expected, with that folder.
// Afterwards both data folders are gone and app.pid reads "0".
TEST_F(Commands, ClearLeftSignsOutAndRemovesEngineData) {
  std::vector<std::string> signedOut;
  d_.logoutClaude = [&](const Context&, const std::string& dir) { signedOut.push_back(dir); };
  d_.logoutCodex = [&](const Context&, const std::string& dir) { signedOut.push_back(dir); };
  write("app/engines/claude/settings.json", "{}");
  write("app/chats/a.json", "{}");
  ASSERT_TRUE(clearLeft(Context::background(), d_));
  EXPECT_EQ(signedOut, (std::vector<std::string>{path("app/engines/claude")}));
  EXPECT_FALSE(exists("app/engines"));
  EXPECT_FALSE(exists("app/chats"));
  EXPECT_EQ(read("app/app.pid"), "0\n");
}

// The lock taken here stays held for the whole test, so clearLeft fails with kLeftFiles and the
// chat file survives.
TEST_F(Commands, ClearLeftGivesUpWhileAnAppHoldsTheLock) {
  write("app/chats/a.json", "{}");
  auto held = appfiles::tryAppLock(d_.dir());
  ASSERT_TRUE(held && held->acquired());
  auto r = clearLeft(Context::background(), d_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kLeftFiles));
  EXPECT_EQ(r.error().text(), "앞 연결에서 남은 파일을 지우지 못함");
  EXPECT_TRUE(exists("app/chats/a.json"));

  // With the lock still held, a context cancelled beforehand yields kCancelled rather than
  // kLeftFiles.
  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  auto c = clearLeft(cancelled, d_);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(kCancelled));
}

// window.json is the one written name missing from the removal list below, so it must survive. The
// two sign-outs match the claude and codex folders, one per hook.
TEST_F(Commands, CleanupLegacyRemovesOnlyLegacyNames) {
  for (const char* name :
       {"claude/x", "codex/y", "prompts/p.md", "work/w", "mcp.json", "codex-probe.json",
        "probe-canary.txt", "login-browser.sh", "login-urls.txt", "window.json"}) {
    write(std::string("app/") + name, "x");
  }
  int signOuts = 0;
  d_.logoutClaude = [&](const Context&, const std::string&) { ++signOuts; };
  d_.logoutCodex = [&](const Context&, const std::string&) { ++signOuts; };
  cleanupLegacy(Context::background(), d_);
  EXPECT_EQ(signOuts, 2);
  for (const char* name : {"claude", "codex", "prompts", "work", "mcp.json", "codex-probe.json",
                           "probe-canary.txt", "login-browser.sh", "login-urls.txt"}) {
    EXPECT_FALSE(exists(std::string("app/") + name)) << name;
  }
  EXPECT_TRUE(exists("app/window.json"));
}

// Logging after removeDataDir must not recreate the folder, so the log has to be closed by the
// removal.
TEST_F(Commands, RemoveDataDirStopsTheLog) {
  write("app/x", "1");
  ASSERT_TRUE(removeDataDir(d_, d_.dir()));
  d_.log("after");
  EXPECT_FALSE(exists("app"));
}

// With appDir equal to home, removeFromComputer must leave home's files in place.
TEST_F(Commands, RemoveFromComputerNeverRemovesHome) {
  d_.appDir = d_.home;
  write("home/keep", "1");
  removeFromComputer(Context::background(), d_);
  EXPECT_TRUE(exists("home/keep"));
}

// Nothing is installed in the sandbox, so installAndStart returns 1 and reports through messages_
// rather than out_.
TEST_F(Commands, InstallFailureIsShown) {
  EXPECT_EQ(installAndStart(d_), 1);
  EXPECT_EQ(messages_, (std::vector<std::string>{"Couldn't install the app. Open it again."}));
}

// Steps in order: with a window, allow is refused and sent to the window. Without a window and
// without a terminal on stdin, allow is refused and writes no consent file. Deny before pairing
// asks to pair. After pairing, deny records "later" and notes the app isn't running. With a
// terminal, a Wayland session and the lock held, allow succeeds. It prints the Wayland note, drops
// the not-running line, leaves the changed marker and status turns on.
TEST_F(Commands, ConsentCommandRules) {
  d_.desktopAvail = true;
  d_.canWindow = true;
  EXPECT_EQ(setConsentCmd(d_, true), 1);
  EXPECT_EQ(out_.rfind("On this computer, computer control is turned on in the Quorbel window.", 0),
            0u);
  d_.canWindow = false;
  out_.clear();
  fake_->stdinTerminal = false;
  EXPECT_EQ(setConsentCmd(d_, true), 1);
  EXPECT_NE(out_.find("It does not turn anything on when another program"), std::string::npos);
  EXPECT_FALSE(exists("app/desktop-consent.json"));

  out_.clear();
  EXPECT_EQ(setConsentCmd(d_, false), 1);
  EXPECT_EQ(out_, "Connect this computer first: quorbel-app pair\n");
  write("app/app-token", "t\n");
  out_.clear();
  EXPECT_EQ(setConsentCmd(d_, false), 0);
  EXPECT_NE(out_.find("Computer control is off. To turn it back on"), std::string::npos);
  EXPECT_NE(out_.find("The app isn't running."), std::string::npos);
  EXPECT_NE(read("app/desktop-consent.json").find("\"choice\":\"later\""), std::string::npos);

  fake_->stdinTerminal = true;
  env_["XDG_SESSION_TYPE"] = "Wayland";
  auto held = appfiles::tryAppLock(d_.dir());
  out_.clear();
  EXPECT_EQ(setConsentCmd(d_, true), 0);
  EXPECT_NE(out_.find("On a Wayland desktop"), std::string::npos);
  EXPECT_EQ(out_.find("The app isn't running."), std::string::npos);
  EXPECT_TRUE(exists("app/desktop-consent-changed"));
  EXPECT_EQ(desktopStatus(d_), "Computer control: on");
}

TEST_F(Commands, DesktopStatusLine) {
  d_.desktopAvail = false;  // as a build that carries no engine
  EXPECT_EQ(desktopStatus(d_), "Computer control: not in this build");
  d_.desktopAvail = true;
  d_.canWindow = true;
  EXPECT_EQ(desktopStatus(d_),
            "Computer control: off (turn it on in the Quorbel window or with \"Computer control\" "
            "in its menu)");
  // Without a window the hint uses appCmd. The sandbox's app and home folders are siblings, so the
  // path is not under home and is quoted whole.
  d_.canWindow = false;
  d_.home = path("home");
  EXPECT_EQ(
      desktopStatus(d_),
      "Computer control: off (to turn it on, the person at this computer types in a terminal: '" +
          path("app") + "/quorbel-app' allow)");
}

// A process that holds the app's lock and ignores SIGTERM, as an app that no longer listens
// would. It ends when the test kills it.
class StubbornHolder {
 public:
  // The pipe makes the parent block until the child has tried the lock, so ok() is true only when
  // another process really holds it. If pipe() fails, pid_ stays -1 and ok_ false.
  explicit StubbornHolder(const std::string& dir) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::signal(SIGTERM, SIG_IGN);
      auto lock = appfiles::tryAppLock(dir);
      const char c = lock && lock->acquired() ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      for (;;) ::pause();
    }
    char c = 0;
    ok_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
    ::close(ready[1]);
  }
  // SIGKILL is needed because the child ignores SIGTERM; waitpid reaps it so no zombie outlives
  // the test.
  ~StubbornHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// stopWait bounds how long stop waits for the lock to be freed. 300 ms keeps the failing case
// short.
TEST_F(Commands, StopSaysOffOnlyOnceTheLockIsFree) {
  d_.stopWait = std::chrono::milliseconds(300);
  // Nothing runs: off at once.
  EXPECT_EQ(stop(Context::background(), d_), 0);
  EXPECT_EQ(out_, "The app is off. It starts again at your next login.\n");

  write("app/app-token", "t\n");
  StubbornHolder holder(d_.dir());
  ASSERT_TRUE(holder.ok());
  out_.clear();
  // The holder ignores SIGTERM and keeps the lock, so stop returns 1 once stopWait runs out, and
  // logs the failure.
  EXPECT_EQ(stop(Context::background(), d_), 1);
  EXPECT_EQ(out_, "Couldn't turn the app off. It is still running.\n");
  EXPECT_NE(read("app/update.log").find("앱을 끄지 못함"), std::string::npos);

  // Nor is a running app removed from under itself.
  out_.clear();
  EXPECT_EQ(uninstall(Context::background(), d_), 1);
  EXPECT_EQ(out_.find("The app is gone."), std::string::npos);
  EXPECT_EQ(out_.find("The app is off."), std::string::npos);
  EXPECT_TRUE(exists("app/app-token"));
}

// A damaged token file is never sent: `run` says to pair again, logs why, exits non-zero and
// removes nothing; `status` says not connected and to pair again.
TEST_F(Commands, DamagedTokenIsNotUsed) {
  // A token without its trailing newline is treated as damaged. runApp must refuse it before
  // touching engine data and must leave the app lock free.
  write("app/app-token", "qat_cut-sho");  // no newline: cut short
  write("app/chats/c1.json", "{}");
  write("app/engines/claude/settings.json", "{}");
  EXPECT_EQ(runApp(Context::background(), d_, false), 1);
  EXPECT_EQ(out_, "Connect this computer first: quorbel-app pair\n");
  EXPECT_NE(read("app/update.log").find("앱 토큰을 쓸 수 없어 연결하지 않음"), std::string::npos);
  EXPECT_TRUE(exists("app/chats/c1.json"));
  EXPECT_TRUE(exists("app/engines/claude/settings.json"));
  EXPECT_TRUE(exists("app/app-token"));
  EXPECT_FALSE(appfiles::appLockHeld(d_.dir()));

  out_.clear();
  EXPECT_EQ(status(d_), 0);
  EXPECT_NE(out_.find("Connected: no\n"), std::string::npos);
  EXPECT_TRUE(out_.ends_with("Connect this computer first: quorbel-app pair\n")) << out_;
}

}  // namespace
}  // namespace qb
