// The command-line front, tested by running the built executable.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "support/run.hpp"
#include "support/sandbox.hpp"

namespace qb {
namespace {

// Expected exactly as shown for every rejected form, even though run() passes the English language
// variable.
const std::string kUsage =
    "사용: quorbel-app [pair|run|status|stop|uninstall|allow|deny|--version]\n"
    "      quorbel-app terminal on|off\n";

class Cli : public test::Sandbox {
 protected:
  // Builds a small environment pointing home and XDG folders into the sandbox. Passing extra
  // replaces the English default, so the ko cases below carry no English setting.
  std::vector<std::string> env(std::vector<std::string> extra = {"QUORBEL_UPDATER_LANG=en"}) const {
    std::vector<std::string> e{"HOME=" + path("home"), "XDG_DATA_HOME=" + path("data"),
                               "XDG_CONFIG_HOME=" + path("config"), "PATH=/usr/bin:/bin"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  test::Ran run(std::vector<std::string> args, std::vector<std::string> extra = {"QUORBEL_UPDATER_LANG=en"}) const {
    return test::runApp(QB_APP_EXE, args, env(std::move(extra)));
  }
  std::string appDir() const { return path("data") + "/quorbel/app"; }
  // A token with its trailing newline, which commands accept as paired.
  void pairFake() const { write("data/quorbel/app/app-token", "test-token\n"); }

  // Waits (bounded) until `status` says the app runs or not.
  bool waitRunning(bool want) const {
    // Each poll runs the executable's status command. It tries every 20 ms for up to 20 s, and
    // returns false if the wanted line never appears.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::string line = want ? "Running: yes" : "Running: no";
    while (std::chrono::steady_clock::now() < until) {
      if (run({"status"}).out.find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(Cli, VersionForms) {
  // "-psn_..." arguments are skipped wherever they appear. "version" without dashes and "-v" are
  // accepted too.
  const std::vector<std::vector<std::string>> forms = {
      {"--version"}, {"-v"}, {"version"}, {"-psn_0_1", "--version"}, {"-psn_0_1", "-v", "-psn_9"}};
  for (const auto& args : forms) {
    auto r = run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "1.9.50\n");
  }
}

TEST_F(Cli, EverythingElsePrintsUsage) {
  // Extra arguments, an empty argument, an unknown word or wrong letter case all give exit code 2
  // and the usage text.
  const std::vector<std::vector<std::string>> forms = {
      {"run", "x"}, {"terminal"}, {"terminal", "maybe"}, {"status", "extra"}, {"bogus"},
      {"--version", "x"}, {"run", "--after-update", "x"}, {"terminal", "on", "x"}, {"RUN"}, {"pair", ""}};
  for (const auto& args : forms) {
    auto r = run(args);
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_EQ(r.out, kUsage) << args[0];
  }
}

TEST_F(Cli, StatusInBothLanguages) {
  auto en = run({"status"});
  EXPECT_EQ(en.code, 0);
  EXPECT_EQ(en.out,
            "Version: 1.9.50\nConnected: no\nRunning: no\nStarts at login: no\n"
            "Computer control: not in this build\n");
  const std::string ko =
      "버전: 1.9.50\n연결: 아니요\n실행 중: 아니요\n로그인 때 자동 실행: 아니요\n컴퓨터 조작: 이 판에는 없음\n";
  EXPECT_EQ(run({"status"}, {"QUORBEL_UPDATER_LANG=ko"}).out, ko);
  // LANG alone can select Korean.
  EXPECT_EQ(run({"status"}, {"LANG=ko_KR.UTF-8"}).out, ko);
  // An uppercase "KO" is not taken as Korean, and with LANG=en_US the output matches the English
  // run.
  EXPECT_EQ(run({"status"}, {"QUORBEL_UPDATER_LANG=KO", "LANG=en_US.UTF-8"}).out, en.out);

  pairFake();
  // A user unit file under config/systemd/user is enough for "Starts at login: yes".
  write("config/systemd/user/quorbel-app.service", "[Unit]\n");
  auto paired = run({"status"});
  EXPECT_NE(paired.out.find("Connected: yes\n"), std::string::npos);
  EXPECT_NE(paired.out.find("Starts at login: yes\n"), std::string::npos);
}

// Without a token, run exits 0 and creates no lock file.
TEST_F(Cli, RunWithoutTokenTakesNoLock) {
  auto r = run({"run"});
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(exists("data/quorbel/app/app.lock"));
}

TEST_F(Cli, OneRunAtATimeAndAKilledHolderFreesTheLock) {
  pairFake();
  pid_t first = test::spawnApp(QB_APP_EXE, {"run"}, env(), -1);
  ASSERT_TRUE(waitRunning(true));
  EXPECT_EQ(read("data/quorbel/app/app.pid"), std::to_string(first) + "\n");

  // A second run while the first holds the lock exits 0 silently and leaves the first process's
  // pid in app.pid.
  auto second = run({"run"});
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(read("data/quorbel/app/app.pid"), std::to_string(first) + "\n");

  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  // After SIGKILL the holder can clean nothing up, yet status must report it as not running.
  ASSERT_TRUE(waitRunning(false));
}

// stop ends the app with exit 0, and the app itself writes "0" to app.pid on the way out.
TEST_F(Cli, StopEndsTheRunningAppWhichResetsItsPid) {
  pairFake();
  pid_t app = test::spawnApp(QB_APP_EXE, {"run"}, env(), -1);
  ASSERT_TRUE(waitRunning(true));
  auto r = run({"stop"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "The app is off. It starts again at your next login.\n");
  int status = 0;
  ::waitpid(app, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read("data/quorbel/app/app.pid"), "0\n");
  EXPECT_FALSE(run({"status"}).out.find("Running: no") == std::string::npos);
}

TEST_F(Cli, AfterUpdateWaitsForTheLock) {
  pairFake();
  pid_t old = test::spawnApp(QB_APP_EXE, {"run"}, env(), -1);
  ASSERT_TRUE(waitRunning(true));
  // With --after-update the new process waits for the lock instead of exiting as a plain second
  // run does.
  pid_t fresh = test::spawnApp(QB_APP_EXE, {"run", "--after-update"}, env(), -1);
  // During this wait the old pid must still be in app.pid, showing the new process has not taken
  // over.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it find the lock held
  EXPECT_EQ(read("data/quorbel/app/app.pid"), std::to_string(old) + "\n");
  ::kill(old, SIGKILL);
  ::waitpid(old, nullptr, 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Once the old holder is killed, the waiting process should take the lock and write its own pid
  // within 10 s.
  while (read("data/quorbel/app/app.pid") != std::to_string(fresh) + "\n" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(read("data/quorbel/app/app.pid"), std::to_string(fresh) + "\n");
  ::kill(fresh, SIGTERM);
  int status = 0;
  ::waitpid(fresh, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Cli, UninstallPrintsBothTextsAndRemovesTheFolder) {
  pairFake();
  write("data/quorbel/app/chats/c1.json", "{}");
  auto r = run({"uninstall"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "The app is off. It starts again at your next login.\n"
            "The app is gone. Your usual Claude Code and Codex settings are unchanged.\n");
  EXPECT_FALSE(exists("data/quorbel/app"));
}

// Without computer control, allow and deny exit 1. terminal on exits 2 because stdin is not a
// terminal. terminal off needs pairing first. Once paired, it records an "off" choice in
// desktop-grants.json and notes the app isn't running.
TEST_F(Cli, ConsentAndTerminalSwitchesWithoutComputerControl) {
  EXPECT_EQ(run({"allow"}).out, "This build has no computer control.\n");
  EXPECT_EQ(run({"allow"}).code, 1);
  EXPECT_EQ(run({"deny"}).code, 1);
  // Not from a terminal (standard input is /dev/null here): nothing changes.
  auto on = run({"terminal", "on"});
  EXPECT_EQ(on.code, 2);
  EXPECT_NE(on.out.find("Terminal commands are turned on by the person at this computer"), std::string::npos);
  EXPECT_EQ(run({"terminal", "off"}).out, "Connect this computer first: quorbel-app pair\n");
  pairFake();
  auto off = run({"terminal", "off"});
  EXPECT_EQ(off.code, 0);
  EXPECT_NE(off.out.find("Terminal commands are off."), std::string::npos);
  EXPECT_NE(off.out.find("The app isn't running."), std::string::npos);
  EXPECT_NE(read("data/quorbel/app/desktop-grants.json").find("\"terminal\":{\"choice\":\"off\""), std::string::npos);
}

}  // namespace
}  // namespace qb
