// The command-line front, tested by running the built executable.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/run.hpp"
#include "support/sandbox.hpp"

namespace qb {
namespace {

// Runs the built app executable in a sandbox whose home, XDG data and config folders lie inside
// it, as a build without a desktop engine, checking each command's exit code and output. Helpers
// run a command to its end, run one under a time limit that kills it if it hangs, and poll status
// until the app reports running or not. The tests cover the version and usage forms, status in two
// languages, the single-run lock, stop, uninstall, the consent and terminal switches, and FIFOs in
// place of the app's files.
const std::string kUsage =
    "사용: quorbel-app [pair|run|status|stop|uninstall|allow|deny|--version]\n"
    "      quorbel-app terminal on|off\n";

class Cli : public test::Sandbox {
 protected:
  std::vector<std::string> env(std::vector<std::string> extra = {"QUORBEL_UPDATER_LANG=en"}) const {
    // As a build without a desktop engine: these commands' texts for that case are checked
    // here, the ones with an engine where the stand-in engine runs.
    std::vector<std::string> e{"HOME=" + path("home"), "XDG_DATA_HOME=" + path("data"),
                               "XDG_CONFIG_HOME=" + path("config"), "PATH=/usr/bin:/bin",
                               "QUORBEL_DESKTOP_ENGINE=none"};
    // Extra variables go after the defaults; unless a test passes its own, the language is set to
    // English.
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  test::Ran run(std::vector<std::string> args,
                std::vector<std::string> extra = {"QUORBEL_UPDATER_LANG=en"}) const {
    return test::runApp(QB_APP_EXE, args, env(std::move(extra)));
  }
  std::string appDir() const { return path("data") + "/quorbel/app"; }
  // A token file in the app folder is what makes status report the computer as connected.
  void pairFake() const { write("data/quorbel/app/app-token", "test-token\n"); }

  // Runs a command that must end by itself within `limit`; nullopt (after killing it) if not.
  std::optional<test::Ran> runWithin(std::vector<std::string> args,
                                     std::chrono::seconds limit) const {
    int fds[2];
    // The child writes into a pipe so its output can be read once it has ended.
    if (::pipe(fds) != 0) return std::nullopt;
    pid_t pid = test::spawnApp(QB_APP_EXE, args, env(), fds[1]);
    ::close(fds[1]);
    const int status = waitExit(pid, limit);
    test::Ran r;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      r.out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    if (status < 0) return std::nullopt;
    // A normal exit gives its code; death by a signal gives 128 plus the signal number.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }
  // The exit status of `pid` once it ends within `limit`; -1 (after SIGKILL) if it does not.
  static int waitExit(pid_t pid, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // Polls every 20 ms without blocking; past the limit it kills and reaps the child so no zombie
    // is left.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status;
  }

  // Waits (bounded) until `status` says the app runs or not.
  bool waitRunning(bool want) const {
    // Polls status for up to 20 s of real time.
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
  const std::vector<std::vector<std::string>> forms = {
      {"--version"}, {"-v"}, {"version"}, {"-psn_0_1", "--version"}, {"-psn_0_1", "-v", "-psn_9"}};
  for (const auto& args : forms) {
    auto r = run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "1.9.50\n");
  }
}

// An update key that is not 32 bytes of Base64 would leave the build trusting the wrong thing:
// the program stops before any command, saying which key.
TEST_F(Cli, ADamagedUpdateKeyStopsEveryCommand) {
  // Each bad key follows this valid one in the list, so one bad entry is enough to stop every
  // command.
  const std::string good = "Qb/o46qo+CVKZIAkWp/T4u81ODkRLQdrB7VSE6eI76k=";
  for (const std::string& bad :
       std::vector<std::string>{"AAAA", good.substr(0, 40), "not base64!"}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"status"}}) {
      auto r = run(args, {"QUORBEL_UPDATER_LANG=en", "QUORBEL_UPDATE_KEYS=" + good + "," + bad});
      EXPECT_EQ(r.code, 2) << bad;
      EXPECT_EQ(r.out, "consts: 잘못된 공개키 " + bad + "\n") << bad;
    }
  }
  // The valid key alone lets the version print.
  EXPECT_EQ(run({"--version"}, {"QUORBEL_UPDATE_KEYS=" + good}).out, "1.9.50\n");
}

TEST_F(Cli, EverythingElsePrintsUsage) {
  // Extra arguments, an empty argument and the wrong case are all refused with the usage and code
  // 2.
  const std::vector<std::vector<std::string>> forms = {
      {"run", "x"}, {"terminal"},       {"terminal", "maybe"},          {"status", "extra"},
      {"bogus"},    {"--version", "x"}, {"run", "--after-update", "x"}, {"terminal", "on", "x"},
      {"RUN"},      {"pair", ""}};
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
      "버전: 1.9.50\n연결: 아니요\n실행 중: 아니요\n로그인 때 자동 실행: 아니요\n컴퓨터 조작: 이 "
      "판에는 없음\n";
  EXPECT_EQ(run({"status"}, {"QUORBEL_UPDATER_LANG=ko"}).out, ko);
  EXPECT_EQ(run({"status"}, {"LANG=ko_KR.UTF-8"}).out, ko);
  // An uppercase KO is not taken as Korean, so the English LANG decides.
  EXPECT_EQ(run({"status"}, {"QUORBEL_UPDATER_LANG=KO", "LANG=en_US.UTF-8"}).out, en.out);

  pairFake();
  // The service unit file is what makes status report starting at login.
  write("config/systemd/user/quorbel-app.service", "[Unit]\n");
  auto paired = run({"status"});
  EXPECT_NE(paired.out.find("Connected: yes\n"), std::string::npos);
  EXPECT_NE(paired.out.find("Starts at login: yes\n"), std::string::npos);
}

TEST_F(Cli, RunWithoutTokenTakesNoLock) {
  auto r = run({"run"});
  EXPECT_EQ(r.code, 0);
  // Without a token run exits 0 and creates no lock file.
  EXPECT_FALSE(exists("data/quorbel/app/app.lock"));
}

TEST_F(Cli, OneRunAtATimeAndAKilledHolderFreesTheLock) {
  pairFake();
  pid_t first = test::spawnApp(QB_APP_EXE, {"run"}, env(), -1);
  ASSERT_TRUE(waitRunning(true));
  EXPECT_EQ(read("data/quorbel/app/app.pid"), std::to_string(first) + "\n");

  // A second run while the lock is held exits quietly with code 0 and leaves the pid file naming
  // the first.
  auto second = run({"run"});
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(read("data/quorbel/app/app.pid"), std::to_string(first) + "\n");

  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  // Killing the holder outright still frees the lock, so status then reports not running.
  ASSERT_TRUE(waitRunning(false));
}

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
  // The app rewrites its pid file to 0 as it ends.
  EXPECT_EQ(read("data/quorbel/app/app.pid"), "0\n");
  EXPECT_FALSE(run({"status"}).out.find("Running: no") == std::string::npos);
}

TEST_F(Cli, AfterUpdateWaitsForTheLock) {
  pairFake();
  pid_t old = test::spawnApp(QB_APP_EXE, {"run"}, env(), -1);
  ASSERT_TRUE(waitRunning(true));
  pid_t fresh = test::spawnApp(QB_APP_EXE, {"run", "--after-update"}, env(), -1);
  // Three hundred milliseconds of real time so the new process meets the lock held before the old
  // one dies.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it find the lock held
  EXPECT_EQ(read("data/quorbel/app/app.pid"), std::to_string(old) + "\n");
  ::kill(old, SIGKILL);
  ::waitpid(old, nullptr, 0);
  // Polls up to 10 s for the pid file to name the new process once it takes the lock.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (read("data/quorbel/app/app.pid") != std::to_string(fresh) + "\n" &&
         std::chrono::steady_clock::now() < until) {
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

TEST_F(Cli, ConsentAndTerminalSwitchesWithoutComputerControl) {
  EXPECT_EQ(run({"allow"}).out, "This build has no computer control.\n");
  EXPECT_EQ(run({"allow"}).code, 1);
  EXPECT_EQ(run({"deny"}).code, 1);
  // Not from a terminal (standard input is /dev/null here): nothing changes.
  auto on = run({"terminal", "on"});
  EXPECT_EQ(on.code, 2);
  EXPECT_NE(on.out.find("Terminal commands are turned on by the person at this computer"),
            std::string::npos);
  // Switching off before pairing is refused with the pair hint.
  EXPECT_EQ(run({"terminal", "off"}).out, "Connect this computer first: quorbel-app pair\n");
  pairFake();
  auto off = run({"terminal", "off"});
  EXPECT_EQ(off.code, 0);
  EXPECT_NE(off.out.find("Terminal commands are off."), std::string::npos);
  EXPECT_NE(off.out.find("The app isn't running."), std::string::npos);
  // The grant file records the choice as off.
  EXPECT_NE(read("data/quorbel/app/desktop-grants.json").find("\"terminal\":{\"choice\":\"off\""),
            std::string::npos);
}

// `stop` finds the app by its lock, not by trusting app.pid: a pid file the app could not
// write (a folder in its place) still ends the app, and a stale pid in it is never signalled.
TEST_F(Cli, StopFindsTheAppByItsLock) {
  for (const std::string pidFile : {"folder", "stale"}) {
    SCOPED_TRACE(pidFile);
    // Starts each case from an empty data folder.
    std::filesystem::remove_all(path("data"));
    pairFake();
    // A folder with a file inside sits where app.pid goes, so the app cannot write it.
    if (pidFile == "folder") write("data/quorbel/app/app.pid/x", "");
    pid_t app = test::spawnApp(QB_APP_EXE, {"run"}, env(), -1);
    ASSERT_TRUE(waitRunning(true));
    // An unrelated process; in the stale case its pid is written into the file after the app has
    // started.
    pid_t bystander = test::spawnApp("/bin/sleep", {"30"}, env(), -1);
    if (pidFile == "stale") write("data/quorbel/app/app.pid", std::to_string(bystander) + "\n");

    auto r = runWithin({"stop"}, std::chrono::seconds(30));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0);
    EXPECT_EQ(r->out, "The app is off. It starts again at your next login.\n");
    const int status = waitExit(app, std::chrono::seconds(10));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // WNOHANG returning 0 means the bystander is still alive, so stop never signalled it.
    EXPECT_EQ(::waitpid(bystander, nullptr, WNOHANG), 0) << "the stale pid was signalled";
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, nullptr, 0);
  }
}

// A FIFO where the app keeps its token or pid holds no command.
TEST_F(Cli, CommandsReturnWithAFifoInPlaceOfTheirFiles) {
  struct Case {
    const char* file;
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"app-token", {"status"}, 0, "Connected: no\n"},
      {"app-token", {"stop"}, 0, "The app is off."},
      {"app-token", {"run"}, 1, "Connect this computer first: quorbel-app pair\n"},
      {"app.pid", {"stop"}, 0, "The app is off."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.args[0]);
    std::filesystem::remove_all(path("data"));
    std::filesystem::create_directories(appDir());
    // The token is written only when the FIFO takes another file's place, so the pid case runs
    // paired.
    if (std::string(c.file) != "app-token") pairFake();
    // Opening a FIFO for reading blocks until a writer appears, so a command that opened one would
    // hang; runWithin's 10 s limit catches that.
    ASSERT_EQ(::mkfifo((appDir() + "/" + c.file).c_str(), 0600), 0);
    auto r = runWithin(c.args, std::chrono::seconds(10));
    ASSERT_TRUE(r) << "did not return";
    EXPECT_EQ(r->code, c.code);
    EXPECT_NE(r->out.find(c.says), std::string::npos) << r->out;
  }
}

}  // namespace
}  // namespace qb
