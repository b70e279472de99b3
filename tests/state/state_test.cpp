#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "apply/versions.hpp"
#include "fsx/rename.hpp"
#include "state/dirs.hpp"
#include "state/lock.hpp"
#include "state/log.hpp"
#include "state/pid.hpp"
#include "support/sandbox.hpp"

namespace qb {
namespace {

TEST(Versions, Compare) {
  struct Case {
    const char *a, *b;
    int want;
  };
  const Case cases[] = {
      {"2", "1.99.99", 1},    {"", "0", 0},           {"1.10.0", "1.9.50", 1}, {"1.9", "1.9.0", 0},
      {"1.9.50-rc1", "1.9.0", 0}, {"1.9.50", "1.9.50", 0}, {"1.9.49", "1.9.50", -1}, {"1..2", "1.0.2", 0},
      {"dev", "0", 0},       {"99999999999999999999999", "1", 1}, {"1.2.3.4", "1.2.3", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply::CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(apply::CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

// Versions come from the service and from other programs' output, so their length is anyone's
// choice: each is read once, and a text past the limit is never a version worth acting on.
TEST(Versions, LongTextsCompareExactlyOrNotAtAll) {
  const std::size_t max = apply::kMaxVersionText;
  auto repeat = [](std::string_view part, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += part;
    return s;
  };
  const std::string zeros(200, '0'), nines(250, '9');
  struct Case {
    std::string name, a, b;
    int want;
  };
  const Case cases[] = {
      {"leading zeros", zeros + "1.2", "1.2", 0},
      {"leading zeros in a later part", "1." + zeros + "9", "1.9", 0},
      {"leading zeros do not make a number larger", "1." + zeros + "9", "1.10", -1},
      {"many equal parts", repeat("1.", 120) + "1", repeat("1.", 120) + "1", 0},
      {"many parts, the last decides", repeat("1.", 120) + "2", repeat("1.", 120) + "1", 1},
      {"many zero parts equal a short version", "1" + repeat(".0", 127), "1", 0},
      {"a huge number beyond 64 bits", nines, nines.substr(1) + "8", 1},
      {"huge numbers differing in the last digit", nines.substr(1) + "8", nines.substr(1) + "9", -1},
      {"more digits is larger", "1" + std::string(30, '0'), std::string(25, '9'), 1},
      {"huge, with a suffix, counts as 0", nines + "-rc", "0", 0},
      {"at the limit is still read", "2" + std::string(max - 1, '0'), "1", 1},
      {"past the limit ranks below 0", std::string(max + 1, '9'), "0", -1},
      {"past the limit ranks below the empty text", std::string(max + 1, '1'), "", -1},
      {"two texts past the limit are equal", std::string(max + 1, '9'), std::string(max + 5, '1'), 0},
      {"80 KB is not newer", std::string(80 * 1024, '9'), "1.9.50", -1},
      {"a MiB of dots is not newer", std::string(1 << 20, '.'), "1.9.50", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply::CompareVersions(c.a, c.b), c.want) << c.name;
    EXPECT_EQ(apply::CompareVersions(c.b, c.a), -c.want) << c.name << " (reversed)";
  }
}

TEST(Dirs, PerSystem) {
  std::map<std::string, std::string> env;
  auto getenv = [&](std::string_view n) {
    auto it = env.find(std::string(n));
    return it == env.end() ? std::string() : it->second;
  };
  EXPECT_EQ(state::AppDir("linux", "/home/u", getenv), "/home/u/.local/share/quorbel/app");
  EXPECT_EQ(state::DataDir("linux", "/home/u", getenv), "/home/u/.local/share/quorbel/updater");
  EXPECT_EQ(state::AppDir("darwin", "/Users/u", getenv), "/Users/u/Library/Application Support/Quorbel/App");
  EXPECT_EQ(state::DataDir("darwin", "/Users/u", getenv), "/Users/u/Library/Application Support/Quorbel");
  EXPECT_EQ(state::AppDir("windows", "C:\\Users\\u", getenv), "C:\\Users\\u\\AppData\\Local\\Quorbel\\App");
  env["XDG_DATA_HOME"] = "/data";
  env["LOCALAPPDATA"] = "D:\\Local";
  EXPECT_EQ(state::AppDir("linux", "/home/u", getenv), "/data/quorbel/app");
  EXPECT_EQ(state::AppDir("freebsd", "/home/u", getenv), "/data/quorbel/app");
  EXPECT_EQ(state::DataDir("windows", "C:\\Users\\u", getenv), "D:\\Local\\Quorbel\\Updater");

  struct Case {
    const char* os;
    const char* exe;
    const char* want;
  };
  const Case cases[] = {
      {"linux", "/opt/x/quorbel/app/quorbel-app", "/opt/x/quorbel/app"},
      {"linux", "/opt/x/quorbel/./app/../app/quorbel-app", "/opt/x/quorbel/app"},
      {"linux", "/opt/x/quorbel/app/other", "/data/quorbel/app"},
      {"linux", "/opt/x/Quorbel/app/quorbel-app", "/data/quorbel/app"},
      {"linux", "rel/quorbel/app/quorbel-app", "/data/quorbel/app"},
      {"linux", "", "/data/quorbel/app"},
      {"darwin", "/opt/x/quorbel/app/quorbel-app", "/Users/u/Library/Application Support/Quorbel/App"},
  };
  for (const auto& c : cases) {
    std::string home = std::string(c.os) == "darwin" ? "/Users/u" : "/home/u";
    EXPECT_EQ(state::AppDirFor(c.os, home, getenv, c.exe), c.want) << c.exe;
  }
}

TEST(Rename, RetriesOnlyOnWindows) {
  for (const char* os : {"linux", "windows"}) {
    int calls = 0;
    std::vector<int> slept;
    fsx::RenameOps ops{[&](const std::string&, const std::string&) { return ++calls < 4 ? 13 : 0; },
                       [](int code) { return code == 2; },
                       [&](std::chrono::milliseconds d) { slept.push_back(static_cast<int>(d.count())); },
                       [](int code) { return "code " + std::to_string(code); }};
    auto r = fsx::RenameWith(os, ops, "a", "b");
    if (std::string(os) == "windows") {
      EXPECT_TRUE(r);
      EXPECT_EQ(slept, (std::vector<int>{10, 20, 30}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(r.error().text(), "rename a b: code 13");
    }
  }
  int calls = 0;
  fsx::RenameOps missing{[&](const std::string&, const std::string&) { ++calls; return 2; },
                         [](int code) { return code == 2; }, [](std::chrono::milliseconds) {},
                         [](int) { return std::string("gone"); }};
  EXPECT_FALSE(fsx::RenameWith("windows", missing, "a", "b"));
  EXPECT_EQ(calls, 1);
  int always = 0;
  fsx::RenameOps busy{[&](const std::string&, const std::string&) { ++always; return 32; },
                      [](int code) { return code == 2; }, [](std::chrono::milliseconds) {},
                      [](int) { return std::string("busy"); }};
  EXPECT_FALSE(fsx::RenameWith("windows", busy, "a", "b"));
  EXPECT_EQ(always, 8);
}

class StateFiles : public test::Sandbox {};

TEST_F(StateFiles, LockIsExclusiveAndFreedWithItsHolder) {
  const std::string dir = path("app");
  EXPECT_FALSE(state::AppLockHeld(dir));  // no lock file yet
  auto first = state::TryAppLock(dir);
  ASSERT_TRUE(first && first->acquired());
  auto second = state::TryAppLock(dir);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->acquired());
  first->release();
  EXPECT_FALSE(state::AppLockHeld(dir));

  // A holder killed outright frees the lock at once.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto lock = state::TryAppLock(dir);
    char c = lock && lock->acquired() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_TRUE(state::AppLockHeld(dir));
  auto blocked = state::TryAppLock(dir);
  EXPECT_TRUE(blocked && !blocked->acquired());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(state::AppLockHeld(dir));
  auto after = state::TryAppLock(dir);
  EXPECT_TRUE(after && after->acquired());
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(StateFiles, LockErrors) {
  write("file", "x");
  auto r = state::TryAppLock(path("file/app"));
  EXPECT_FALSE(r);
  EXPECT_FALSE(state::AppLockHeld(path("file/app")));
}

TEST_F(StateFiles, PidFile) {
  const std::string dir = path("app");
  EXPECT_EQ(state::ReadPid(dir), 0);
  ASSERT_TRUE(state::WritePid(dir, 4242));
  EXPECT_EQ(read("app/app.pid"), "4242\n");
  EXPECT_EQ(state::ReadPid(dir), 4242);
  for (const char* bad : {"", "abc", "12x", "\n"}) {
    write("app/app.pid", bad);
    EXPECT_EQ(state::ReadPid(dir), 0) << bad;
  }
  write("app/app.pid", "  77 \n");
  EXPECT_EQ(state::ReadPid(dir), 77);
  EXPECT_TRUE(state::pidAlive(::getpid()));
  EXPECT_FALSE(state::pidAlive(0));
  EXPECT_FALSE(state::pidAlive(-1));
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(state::pidAlive(child));
}

std::vector<std::string> logLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST_F(StateFiles, LogJoinsLinesAndKeepsTheLast500) {
  const std::string dir = path("app");
  ASSERT_TRUE(state::AppendLog(dir, "first\nsecond\r\nthird\n\n"));
  auto lines = logLines(read("app/update.log"));
  ASSERT_EQ(lines.size(), 1u);
  auto blank = lines[0].find(' ');
  EXPECT_EQ(lines[0].substr(blank + 1), "first / second / third");
  EXPECT_EQ(lines[0][4], '-');  // RFC 3339 date first
  struct stat st {};
  ASSERT_EQ(::stat(path("app/update.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (int i = 0; i < 520; ++i) ASSERT_TRUE(state::AppendLog(dir, "line " + std::to_string(i)));
  lines = logLines(read("app/update.log"));
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_TRUE(lines.back().ends_with(" line 519"));
  EXPECT_TRUE(lines.front().ends_with(" line 20"));
}

TEST_F(StateFiles, ConcurrentLogWritersLoseNothing) {
  const std::string dir = path("app");
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) (void)state::AppendLog(dir, "w" + std::to_string(w) + "-" + std::to_string(i));
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(logLines(read("app/update.log")).size(), 100u);
}

TEST_F(StateFiles, SecretsNeverReachTheLog) {
  state::AddSecret("s3cr3t-token");
  ASSERT_TRUE(state::AppendLog(path("app"), "hello s3cr3t-token and s3cr3t-token"));
  auto text = read("app/update.log");
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_NE(text.find("hello <token> and <token>"), std::string::npos);
}

}  // namespace
}  // namespace qb
