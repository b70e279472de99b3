/*
 * Tests the updater's state layer: how version texts are ordered, which folders each system uses,
 * how renames are retried, and the app lock, pid file and log kept in an app folder. The
 * StateFiles fixture gives each test a sandbox folder. Its path() maps names into that folder, and
 * read() and write() move whole file contents, so the assertions check exact bytes on disk. Lock
 * tests fork a child that takes the lock and reports back over a pipe, so they observe a lock held
 * by another process. Log tests cover joining and trimming, concurrent writers, masking of
 * registered secrets, cutting of long text and log paths that are not regular files.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "apply/versions.hpp"
#include "fsx/rename.hpp"
#include "state/dirs.hpp"
#include "state/lock.hpp"
#include "state/log.hpp"
#include "state/pid.hpp"
#include "base/text.hpp"
#include "support/no_hang.hpp"
#include "support/sandbox.hpp"

namespace qb {
namespace {

TEST(Versions, Compare) {
  struct Case {
    const char *a, *b;
    int want;
  };
  // The cases fix the rules. Missing parts count as zero, so "1.9" equals "1.9.0", and "1..2"
  // equals "1.0.2". Parts compare by value, so "1.10.0" beats "1.9.50". A part with a suffix, such
  // as "50-rc1", compares like zero, and so do "dev" and the empty text.
  const Case cases[] = {
      {"2", "1.99.99", 1},    {"", "0", 0},           {"1.10.0", "1.9.50", 1}, {"1.9", "1.9.0", 0},
      {"1.9.50-rc1", "1.9.0", 0}, {"1.9.50", "1.9.50", 0}, {"1.9.49", "1.9.50", -1}, {"1..2", "1.0.2", 0},
      {"dev", "0", 0},       {"99999999999999999999999", "1", 1}, {"1.2.3.4", "1.2.3", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply::CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result, so a comparator that is right in only one
    // direction still fails.
    EXPECT_EQ(apply::CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

// Versions come from the service and from other programs' output, so their length is anyone's
// choice: each is read once, and a text past the limit is never a version worth acting on.
TEST(Versions, LongTextsCompareExactlyOrNotAtAll) {
  const std::size_t max = apply::kMaxVersionText;
  // For example, repeat("1.", 120) + "1" is 241 characters holding 121 parts.
  auto repeat = [](std::string_view part, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += part;
    return s;
  };
  // These are 200 zeros and 250 nines, both longer than any 64-bit number.
  const std::string zeros(200, '0'), nines(250, '9');
  struct Case {
    std::string name, a, b;
    int want;
  };
  // Huge numbers compare by digit count and then digit by digit. For example, nines (250 digits)
  // beats 249 nines plus "8" at the last digit, and a 31-digit number beats 25 nines. Any text
  // longer than kMaxVersionText ranks below every readable text, even "", and two such texts
  // compare equal.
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
  // An unset name reads as the empty string, which the folder functions treat as absent, so the
  // first checks get each system's default under the home folder.
  auto getenv = [&](std::string_view n) {
    auto it = env.find(std::string(n));
    return it == env.end() ? std::string() : it->second;
  };
  EXPECT_EQ(state::AppDir(Os::linux, "/home/u", getenv), "/home/u/.local/share/quorbel/app");
  EXPECT_EQ(state::DataDir(Os::linux, "/home/u", getenv), "/home/u/.local/share/quorbel/updater");
  EXPECT_EQ(state::AppDir(Os::darwin, "/Users/u", getenv),
            "/Users/u/Library/Application Support/Quorbel/App");
  EXPECT_EQ(state::DataDir(Os::darwin, "/Users/u", getenv),
            "/Users/u/Library/Application Support/Quorbel");
  EXPECT_EQ(state::AppDir(Os::windows, "C:\\Users\\u", getenv),
            "C:\\Users\\u\\AppData\\Local\\Quorbel\\App");
  // From here on, the Linux app folder follows XDG_DATA_HOME and the Windows data folder follows
  // LOCALAPPDATA.
  env["XDG_DATA_HOME"] = "/data";
  env["LOCALAPPDATA"] = "D:\\Local";
  EXPECT_EQ(state::AppDir(Os::linux, "/home/u", getenv), "/data/quorbel/app");
  EXPECT_EQ(state::DataDir(Os::windows, "C:\\Users\\u", getenv), "D:\\Local\\Quorbel\\Updater");

  struct Case {
    Os os;
    const char* exe;
    const char* want;
  };
  // On Linux, the executable's own folder is used only when the path is absolute, its folder parts
  // match exactly (after "." and ".." are resolved) and the file name is exact. A different file
  // name, a different letter case, a relative path or an empty path falls back to "/data/...",
  // because XDG_DATA_HOME is still set. macOS ignores the executable path.
  const Case cases[] = {
      {Os::linux, "/opt/x/quorbel/app/quorbel-app", "/opt/x/quorbel/app"},
      {Os::linux, "/opt/x/quorbel/./app/../app/quorbel-app", "/opt/x/quorbel/app"},
      {Os::linux, "/opt/x/quorbel/app/other", "/data/quorbel/app"},
      {Os::linux, "/opt/x/Quorbel/app/quorbel-app", "/data/quorbel/app"},
      {Os::linux, "rel/quorbel/app/quorbel-app", "/data/quorbel/app"},
      {Os::linux, "", "/data/quorbel/app"},
      {Os::darwin, "/opt/x/quorbel/app/quorbel-app",
       "/Users/u/Library/Application Support/Quorbel/App"},
  };
  for (const auto& c : cases) {
    // The home folder must match the system, because the macOS fallback expects "/Users/u".
    std::string home = c.os == Os::darwin ? "/Users/u" : "/home/u";
    EXPECT_EQ(state::AppDirFor(c.os, home, getenv, c.exe), c.want) << c.exe;
  }
}

TEST(Rename, RetriesOnlyOnWindows) {
  for (Os os : {Os::linux, Os::windows}) {
    int calls = 0;
    std::vector<int> slept;
    // The fake rename returns 13 on calls 1 to 3 and 0 on call 4. Windows retries with sleeps of
    // 10, 20 and 30 ms before the fourth call succeeds. Linux returns the first failure, with the
    // text from the last op.
    fsx::RenameOps ops{[&](const std::string&, const std::string&) { return ++calls < 4 ? 13 : 0; },
                       [](int code) { return code == 2; },
                       [&](std::chrono::milliseconds d) { slept.push_back(static_cast<int>(d.count())); },
                       [](int code) { return "code " + std::to_string(code); }};
    auto r = fsx::RenameWith(os, ops, "a", "b");
    if (os == Os::windows) {
      EXPECT_TRUE(r);
      EXPECT_EQ(slept, (std::vector<int>{10, 20, 30}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(r.error().text(), "rename a b: code 13");
    }
  }
  // Code 2 counts as missing under the second op, and a missing source is not retried even on
  // Windows, so the rename is called once.
  int calls = 0;
  fsx::RenameOps missing{[&](const std::string&, const std::string&) { ++calls; return 2; },
                         [](int code) { return code == 2; }, [](std::chrono::milliseconds) {},
                         [](int) { return std::string("gone"); }};
  EXPECT_FALSE(fsx::RenameWith(Os::windows, missing, "a", "b"));
  EXPECT_EQ(calls, 1);
  int always = 0;
  // A rename that keeps failing with a code other than "missing" is given up after exactly 8
  // attempts.
  fsx::RenameOps busy{[&](const std::string&, const std::string&) { ++always; return 32; },
                      [](int code) { return code == 2; }, [](std::chrono::milliseconds) {},
                      [](int) { return std::string("busy"); }};
  EXPECT_FALSE(fsx::RenameWith(Os::windows, busy, "a", "b"));
  EXPECT_EQ(always, 8);
}

class StateFiles : public test::Sandbox {};

// Forks a child that takes the app lock of `dir` and waits; `got` is 'y' once it holds it.
pid_t holdLockInChild(const std::string& dir, char& got) {
  // The pipe carries one byte from the child, so the parent returns only after the child has tried
  // the lock.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  // In the child, pause() keeps the process, and so its lock, alive until the test kills it.
  if (child == 0) {
    auto lock = state::TryAppLock(dir);
    char c = lock && lock->acquired() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  // A failed read leaves got at 0, so a caller's check for 'y' fails instead of passing by
  // accident.
  if (::read(ready[0], &got, 1) != 1) got = 0;
  ::close(ready[0]);
  ::close(ready[1]);
  return child;
}

TEST_F(StateFiles, LockIsExclusiveAndFreedWithItsHolder) {
  const std::string dir = path("app");
  EXPECT_FALSE(state::AppLockHeld(dir));  // no lock file yet
  auto first = state::TryAppLock(dir);
  ASSERT_TRUE(first && first->acquired());
  // The second attempt in the same process still returns a lock object, but it is refused, so the
  // lock excludes even its own process.
  auto second = state::TryAppLock(dir);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->acquired());
  first->release();
  EXPECT_FALSE(state::AppLockHeld(dir));

  // A holder killed outright frees the lock at once.
  char c = 0;
  const pid_t child = holdLockInChild(dir, c);
  ASSERT_GT(child, 0);
  EXPECT_EQ(c, 'y');
  EXPECT_TRUE(state::AppLockHeld(dir));
  auto blocked = state::TryAppLock(dir);
  // The lock can be tested for but not taken while the child holds it.
  EXPECT_TRUE(blocked && !blocked->acquired());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(state::AppLockHeld(dir));
  auto after = state::TryAppLock(dir);
  EXPECT_TRUE(after && after->acquired());
}

TEST_F(StateFiles, LockErrors) {
  write("file", "x");
  // "file" is a regular file, so the folder "file/app" cannot be made. TryAppLock reports an
  // error, and AppLockHeld answers false rather than guessing that the lock is held.
  auto r = state::TryAppLock(path("file/app"));
  EXPECT_FALSE(r);
  EXPECT_FALSE(state::AppLockHeld(path("file/app")));
}

TEST_F(StateFiles, PidFile) {
  const std::string dir = path("app");
  // A missing pid file reads as 0. So does any text that is not a lone decimal number, while
  // surrounding spaces and a newline are allowed, as in "  77 \n".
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
  // The child exits at once, and after waitpid its pid no longer names a live process.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(state::pidAlive(child));
}

std::vector<std::string> logLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each '\n', and a trailing newline does not add an empty last line.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST_F(StateFiles, LogJoinsLinesAndKeepsTheLast500) {
  const std::string dir = path("app");
  // CR and empty lines are dropped and the rest are joined with " / ". The line starts with a
  // timestamp and a space, and the file is created with mode 0600.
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
      // Each status is ignored here, because the count of 4 × 25 = 100 lines checks that no append
      // was lost or merged.
      for (int i = 0; i < 25; ++i) (void)state::AppendLog(dir, "w" + std::to_string(w) + "-" + std::to_string(i));
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(logLines(read("app/update.log")).size(), 100u);
}

TEST_F(StateFiles, SecretsNeverReachTheLog) {
  // After this call, every occurrence of the registered text is written as "<token>".
  state::AddSecret("s3cr3t-token");
  ASSERT_TRUE(state::AppendLog(path("app"), "hello s3cr3t-token and s3cr3t-token"));
  auto text = read("app/update.log");
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_NE(text.find("hello <token> and <token>"), std::string::npos);
}


mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask 07777 keeps the setuid, setgid and sticky bits as well as the permissions.
  return st.st_mode & 07777;
}

TEST_F(StateFiles, LockLeavesTheModeOfAnExistingFolderAlone) {
  // A folder the lock creates gets 0755 whatever the umask.
  const mode_t old = ::umask(0077);
  // The umask is restored right after, so later files in the test are not affected.
  auto fresh = state::TryAppLock(path("made/app"));
  ::umask(old);
  ASSERT_TRUE(fresh && fresh->acquired());
  EXPECT_EQ(modeOf(path("made/app")), 0755u);

  // An existing folder, and the folder behind a link, keep what their owner chose.
  std::filesystem::create_directories(path("own"));
  ::chmod(path("own").c_str(), 0700);
  std::filesystem::create_directories(path("elsewhere"));
  ::chmod(path("elsewhere").c_str(), 0750);
  // "linked" points to "elsewhere", so taking the lock through the link must not change the mode
  // of the target.
  std::filesystem::create_directory_symlink(path("elsewhere"), path("linked"));
  for (const char* dir : {"own", "linked"}) {
    auto lock = state::TryAppLock(path(dir));
    ASSERT_TRUE(lock && lock->acquired()) << dir;
  }
  EXPECT_EQ(modeOf(path("own")), 0700u);
  EXPECT_EQ(modeOf(path("elsewhere")), 0750u);
}

TEST_F(StateFiles, LockHolderIsFoundWithoutThePidFile) {
  const std::string dir = path("app");
  EXPECT_EQ(state::AppLockHolder(dir), 0);  // no lock file
  char c = 0;
  const pid_t child = holdLockInChild(dir, c);
  ASSERT_GT(child, 0);
  ASSERT_EQ(c, 'y');
  // A process that merely has the file open (this one, testing the lock) is not the holder.
  const bool held = state::AppLockHeld(dir);
  EXPECT_TRUE(held);
  // The holder is found from the lock itself. With no hint, with the right hint or with a wrong
  // hint (the parent's pid), the answer is always the child.
  EXPECT_EQ(state::AppLockHolder(dir), child);
  EXPECT_EQ(state::AppLockHolder(dir, child), child);
  // A stale or foreign hint is checked, not trusted.
  EXPECT_EQ(state::AppLockHolder(dir, ::getppid()), child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Once the child is reaped, a stale hint naming it gives 0.
  EXPECT_EQ(state::AppLockHolder(dir, child), 0);
}

TEST_F(StateFiles, LongLogTextIsCutOnACharacterBoundary) {
  // Three-byte characters, so the cap falls inside one unless the cut respects them.
  std::string text;
  while (text.size() < 3 * state::kMaxLogText) text += "한";
  // The leading "x" shifts the 3-byte characters off a multiple of three, so a plain byte cut
  // would split one. The body must stay within kMaxLogText but lose no more than 8 bytes, must end
  // in the 3-byte "…", and must be valid UTF-8.
  ASSERT_TRUE(state::AppendLog(path("app"), "x" + text));
  const auto lines = logLines(read("app/update.log"));
  ASSERT_EQ(lines.size(), 1u);
  const std::string body = lines[0].substr(lines[0].find(' ') + 1);
  EXPECT_LE(body.size(), state::kMaxLogText);
  EXPECT_GT(body.size(), state::kMaxLogText - 8);
  EXPECT_TRUE(body.ends_with("…"));
  EXPECT_TRUE(base::valid_utf8(body));
  EXPECT_EQ(state::logText("short"), "short");
}

// Bytes this process has read and written through system calls so far.
std::pair<long long, long long> ioSoFar() {
  // The counters in /proc/self/io are cumulative, so the difference between two reads gives what
  // one call read and wrote. This works on Linux only.
  std::ifstream in("/proc/self/io");
  long long rchar = 0, wchar = 0;
  // The file holds "key: value" pairs, read here as one word and then one number.
  for (std::string key; in >> key;) {
    long long v = 0;
    in >> v;
    if (key == "rchar:") rchar = v;
    if (key == "wchar:") wchar = v;
  }
  return {rchar, wchar};
}

TEST_F(StateFiles, AHugeLogKeepsItsLastLinesAndAppendingStaysCheap) {
  // About 70 MB: some ordinary lines, one enormous line, then the newest ordinary lines.
  std::filesystem::create_directories(path("app"));
  {
    std::ofstream out(path("app/update.log"), std::ios::binary);
    for (int i = 0; i < 100; ++i) out << "2024-01-01T00:00:00Z old " << i << "\n";
    // 70u << 20 is 73,400,320 bytes on one line, which is far more than the bound below.
    out << "2024-01-01T00:00:00Z " << std::string(70u << 20, 'x') << "\n";
    for (int i = 0; i < 600; ++i) out << "2024-01-01T00:00:00Z recent " << i << "\n";
  }
  // Each append must read and write fewer bytes than this, so it can only work on the tail of the
  // file. The second round checks the trimmed file as well.
  const std::size_t bound = 2 * state::kLogLines * state::kMaxStoredLine;
  for (int round = 0; round < 2; ++round) {
    const auto [r0, w0] = ioSoFar();
    ASSERT_TRUE(state::AppendLog(path("app"), "added " + std::to_string(round)));
    const auto [r1, w1] = ioSoFar();
    EXPECT_LT(static_cast<std::size_t>(r1 - r0), bound) << round;
    EXPECT_LT(static_cast<std::size_t>(w1 - w0), bound) << round;
  }
  const auto lines = logLines(read("app/update.log"));
  // The file ends with "recent 102" to "recent 599" (498 lines) plus the two appended lines, which
  // makes kLogLines lines, 500.
  ASSERT_EQ(lines.size(), state::kLogLines);
  EXPECT_TRUE(lines.back().ends_with(" added 1"));
  EXPECT_TRUE(lines[lines.size() - 3].ends_with(" recent 599"));
  EXPECT_TRUE(lines.front().ends_with(" recent 102"));

  // An enormous line near the end is kept, but only up to the line cap.
  {
    std::ofstream out(path("app/update.log"), std::ios::app | std::ios::binary);
    // After the next append this 1 MiB line is second from last. It must be cut to kMaxStoredLine
    // bytes while keeping its start.
    out << "2024-01-01T00:00:00Z " << std::string(1u << 20, 'y') << "\n";
  }
  ASSERT_TRUE(state::AppendLog(path("app"), "after the long one"));
  const auto after = logLines(read("app/update.log"));
  ASSERT_EQ(after.size(), state::kLogLines);
  EXPECT_LE(after[after.size() - 2].size(), state::kMaxStoredLine);
  EXPECT_TRUE(after[after.size() - 2].starts_with("2024-01-01T00:00:00Z yyy"));
}

// Something other than the log's own regular file in its place: a FIFO must not hold the
// writer, a link must not be read through (its target must not be copied into the log, nor
// changed), and a folder makes the append fail rather than hang.
TEST_F(StateFiles, LogInPlaceOfOddThings) {
  using namespace std::chrono_literals;
  // This file stands outside the app folder. Its content must neither show up in any log nor
  // change.
  write("outside/passwd", "root:x:0:0:root:/root:/bin/bash\n");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    bool appends;
  };
  // The FIFO and the link are replaced by a regular log, so the append succeeds. A folder that has
  // something inside it is not replaced, so the append fails.
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"link", [this](const std::string& p) { std::filesystem::create_symlink(path("outside/passwd"), p); }, true},
      {"folder", [](const std::string& p) { std::filesystem::create_directories(p + "/inner"); }, false},
  };
  for (const Case& c : cases) {
    const std::string dir = path(std::string("app-") + c.name);
    std::filesystem::create_directories(dir);
    const std::string log = dir + "/update.log";
    c.plant(log);
    Status st;
    // The 5 s limit turns a hang into a test failure. Only the FIFO case passes the log path to
    // returnsWithin; the others pass an empty string.
    EXPECT_TRUE(test::returnsWithin([&] { st = state::AppendLog(dir, "still logging"); }, 5s,
                                    std::string(c.name) == "fifo" ? log : std::string()))
        << c.name;
    EXPECT_EQ(static_cast<bool>(st), c.appends) << c.name;
    if (c.appends) {
      EXPECT_FALSE(std::filesystem::is_symlink(log)) << c.name;
      const std::string text = read(std::string("app-") + c.name + "/update.log");
      EXPECT_NE(text.find("still logging"), std::string::npos) << c.name;
      // This is the fixed notice that AppendLog writes after it replaces whatever was in the log's
      // place.
      EXPECT_NE(text.find("update.log 을(를) 읽지 못해 새로 시작함"), std::string::npos) << c.name;
      EXPECT_EQ(text.find("root:x"), std::string::npos) << c.name;
    }
  }
  // The target of the link is checked once, after all cases have run.
  EXPECT_EQ(read("outside/passwd"), "root:x:0:0:root:/root:/bin/bash\n");
}

}  // namespace
}  // namespace qb
