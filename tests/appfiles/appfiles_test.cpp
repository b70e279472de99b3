/*
 * Tests the app's on-disk state helpers: how the per-system app and data folders are chosen from
 * the home folder, the environment and the executable's path; the exclusive app lock, checked
 * across forked child processes; the pid file and the liveness check; and the update log. The log
 * tests cover joining multi-line messages, keeping a bounded tail, hiding registered secrets,
 * cutting long text on character boundaries, and coping with odd files in the log's place. Each
 * StateFiles test runs inside a Sandbox folder that it reaches through path(), read() and write().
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

#include "appfiles/dirs.hpp"
#include "appfiles/lock.hpp"
#include "appfiles/log.hpp"
#include "appfiles/pid.hpp"
#include "base/text.hpp"
#include "support/no_hang.hpp"
#include "support/sandbox.hpp"

namespace qb {
namespace {

TEST(Dirs, PerSystem) {
  // Environment lookups go through this map, so variables can be added midway. A name that is not
  // set yields an empty string, and the first checks rely on that to get the home-based defaults.
  std::map<std::string, std::string> env;
  auto getenv = [&](std::string_view n) {
    auto it = env.find(std::string(n));
    return it == env.end() ? std::string() : it->second;
  };
  EXPECT_EQ(appfiles::appDir(Os::kLinux, "/home/u", getenv), "/home/u/.local/share/quorbel/app");
  EXPECT_EQ(appfiles::dataDir(Os::kLinux, "/home/u", getenv),
            "/home/u/.local/share/quorbel/updater");
  EXPECT_EQ(appfiles::appDir(Os::kDarwin, "/Users/u", getenv),
            "/Users/u/Library/Application Support/Quorbel/App");
  EXPECT_EQ(appfiles::dataDir(Os::kDarwin, "/Users/u", getenv),
            "/Users/u/Library/Application Support/Quorbel");
  EXPECT_EQ(appfiles::appDir(Os::kWindows, "C:\\Users\\u", getenv),
            "C:\\Users\\u\\AppData\\Local\\Quorbel\\App");
  // Once these are set, XDG_DATA_HOME replaces the Linux home default and LOCALAPPDATA replaces
  // the Windows one. For example, the Windows data folder becomes D:\Local followed by the updater
  // folder.
  env["XDG_DATA_HOME"] = "/data";
  env["LOCALAPPDATA"] = "D:\\Local";
  EXPECT_EQ(appfiles::appDir(Os::kLinux, "/home/u", getenv), "/data/quorbel/app");
  EXPECT_EQ(appfiles::dataDir(Os::kWindows, "C:\\Users\\u", getenv), "D:\\Local\\Quorbel\\Updater");

  struct Case {
    Os os;
    const char* exe;
    const char* want;
  };
  // Only an absolute path ending in the exact lowercase layout and file name gives the folder the
  // executable sits in, after . and .. are resolved. Another file name, other letter case, a
  // relative path or an empty path falls back to the environment-based folder. The Darwin case
  // shows the executable's place is not used there.
  const Case cases[] = {
      {Os::kLinux, "/opt/x/quorbel/app/quorbel-app", "/opt/x/quorbel/app"},
      {Os::kLinux, "/opt/x/quorbel/./app/../app/quorbel-app", "/opt/x/quorbel/app"},
      {Os::kLinux, "/opt/x/quorbel/app/other", "/data/quorbel/app"},
      {Os::kLinux, "/opt/x/Quorbel/app/quorbel-app", "/data/quorbel/app"},
      {Os::kLinux, "rel/quorbel/app/quorbel-app", "/data/quorbel/app"},
      {Os::kLinux, "", "/data/quorbel/app"},
      {Os::kDarwin, "/opt/x/quorbel/app/quorbel-app",
       "/Users/u/Library/Application Support/Quorbel/App"},
  };
  for (const auto& c : cases) {
    // The Darwin expectation is built from /Users/u, all the others from /home/u.
    std::string home = c.os == Os::kDarwin ? "/Users/u" : "/home/u";
    EXPECT_EQ(appfiles::appDirFor(c.os, home, getenv, c.exe), c.want) << c.exe;
  }
}

class StateFiles : public test::Sandbox {};

// Forks a child that takes the app lock of `dir` and waits; `got` is 'y' once it holds it.
pid_t holdLockInChild(const std::string& dir, char& got) {
  // The pipe carries one byte from the child to the parent, so the parent returns only after the
  // child has tried the lock. The child then waits in pause() until it is killed, keeping the lock
  // the whole time.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    auto lock = appfiles::tryAppLock(dir);
    char c = lock && lock->acquired() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  // On a failed read, got becomes 0, so the callers' checks against 'y' fail instead of reading a
  // stale value.
  if (::read(ready[0], &got, 1) != 1) got = 0;
  ::close(ready[0]);
  ::close(ready[1]);
  return child;
}

TEST_F(StateFiles, LockIsExclusiveAndFreedWithItsHolder) {
  const std::string dir = path("app");
  EXPECT_FALSE(appfiles::appLockHeld(dir));  // no lock file yet
  auto first = appfiles::tryAppLock(dir);
  ASSERT_TRUE(first && first->acquired());
  // A second attempt in the same process still returns an object, but one that does not hold the
  // lock. As LockErrors shows, tryAppLock itself is false only when the lock cannot be set up at
  // all.
  auto second = appfiles::tryAppLock(dir);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->acquired());
  // After release, appLockHeld reports false even though the lock file now exists.
  first->release();
  EXPECT_FALSE(appfiles::appLockHeld(dir));

  // A holder killed outright frees the lock at once.
  char c = 0;
  const pid_t child = holdLockInChild(dir, c);
  ASSERT_GT(child, 0);
  EXPECT_EQ(c, 'y');
  EXPECT_TRUE(appfiles::appLockHeld(dir));
  auto blocked = appfiles::tryAppLock(dir);
  EXPECT_TRUE(blocked && !blocked->acquired());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child is killed with SIGKILL and reaped, so none of its own cleanup runs. The lock must
  // still be free, and a new attempt must take it.
  EXPECT_FALSE(appfiles::appLockHeld(dir));
  auto after = appfiles::tryAppLock(dir);
  EXPECT_TRUE(after && after->acquired());
}

TEST_F(StateFiles, LockErrors) {
  // A regular file stands where a folder is needed, so the lock's path cannot be made. tryAppLock
  // fails outright, and appLockHeld reports the lock as not held.
  write("file", "x");
  auto r = appfiles::tryAppLock(path("file/app"));
  EXPECT_FALSE(r);
  EXPECT_FALSE(appfiles::appLockHeld(path("file/app")));
}

TEST_F(StateFiles, PidFile) {
  const std::string dir = path("app");
  // A missing pid file reads as 0, the same value any unparsable content gives.
  EXPECT_EQ(appfiles::readPid(dir), 0);
  ASSERT_TRUE(appfiles::writePid(dir, 4242));
  EXPECT_EQ(read("app/app.pid"), "4242\n");
  EXPECT_EQ(appfiles::readPid(dir), 4242);
  // Empty text, letters, trailing junk and a bare newline all read as 0. Whitespace around a
  // number is allowed, as the next check shows.
  for (const char* bad : {"", "abc", "12x", "\n"}) {
    write("app/app.pid", bad);
    EXPECT_EQ(appfiles::readPid(dir), 0) << bad;
  }
  write("app/app.pid", "  77 \n");
  EXPECT_EQ(appfiles::readPid(dir), 77);
  EXPECT_TRUE(appfiles::pidAlive(::getpid()));
  // Zero and negative pids count as not alive.
  EXPECT_FALSE(appfiles::pidAlive(0));
  EXPECT_FALSE(appfiles::pidAlive(-1));
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // The child has exited and been reaped by waitpid, so its pid no longer names a live process.
  EXPECT_FALSE(appfiles::pidAlive(child));
}

// Splits on newlines. A trailing newline adds no empty last element, so the count equals the
// number of log entries.
std::vector<std::string> logLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST_F(StateFiles, LogJoinsLinesAndKeepsTheLast500) {
  const std::string dir = path("app");
  // One call with LF and CRLF line ends and trailing blank lines becomes a single log line. The
  // pieces are joined with " / " and the empty ones dropped, after a timestamp and one space.
  ASSERT_TRUE(appfiles::appendLog(dir, "first\nsecond\r\nthird\n\n"));
  auto lines = logLines(read("app/update.log"));
  ASSERT_EQ(lines.size(), 1u);
  auto blank = lines[0].find(' ');
  EXPECT_EQ(lines[0].substr(blank + 1), "first / second / third");
  // Index 4 is the dash after the four-digit year.
  EXPECT_EQ(lines[0][4], '-');  // RFC 3339 date first
  struct stat st {};
  ASSERT_EQ(::stat(path("app/update.log").c_str(), &st), 0);
  // The log is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (int i = 0; i < 520; ++i) ASSERT_TRUE(appfiles::appendLog(dir, "line " + std::to_string(i)));
  lines = logLines(read("app/update.log"));
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_TRUE(lines.back().ends_with(" line 519"));
  EXPECT_TRUE(lines.front().ends_with(" line 20"));
}

TEST_F(StateFiles, ConcurrentLogWritersLoseNothing) {
  const std::string dir = path("app");
  std::vector<std::thread> writers;
  // Four threads each append 25 lines. Every line must survive, so the file ends with exactly 100
  // lines, not fewer from overlapping trims and rewrites.
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i)
        (void)appfiles::appendLog(dir, "w" + std::to_string(w) + "-" + std::to_string(i));
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(logLines(read("app/update.log")).size(), 100u);
}

TEST_F(StateFiles, SecretsNeverReachTheLog) {
  // Once a text is registered with addSecret, each occurrence of it in a message is written as
  // <token>; here that happens to both.
  appfiles::addSecret("s3cr3t-token");
  ASSERT_TRUE(appfiles::appendLog(path("app"), "hello s3cr3t-token and s3cr3t-token"));
  auto text = read("app/update.log");
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_NE(text.find("hello <token> and <token>"), std::string::npos);
}

// Keeps the setuid, setgid and sticky bits too (07777), so any stray extra bit also fails the
// comparisons.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(StateFiles, LockLeavesTheModeOfAnExistingFolderAlone) {
  // A folder the lock creates gets 0755 whatever the umask.
  const mode_t old = ::umask(0077);
  // Under umask 0077, a folder made with the default mode would be 0700. The lock's folder must
  // still come out 0755, so its mode cannot depend on the umask.
  auto fresh = appfiles::tryAppLock(path("made/app"));
  ::umask(old);
  ASSERT_TRUE(fresh && fresh->acquired());
  EXPECT_EQ(modeOf(path("made/app")), 0755u);

  // An existing folder, and the folder behind a link, keep what their owner chose.
  std::filesystem::create_directories(path("own"));
  ::chmod(path("own").c_str(), 0700);
  std::filesystem::create_directories(path("elsewhere"));
  ::chmod(path("elsewhere").c_str(), 0750);
  // linked is a symlink to elsewhere, so locking through it must not change the target folder's
  // 0750.
  std::filesystem::create_directory_symlink(path("elsewhere"), path("linked"));
  for (const char* dir : {"own", "linked"}) {
    auto lock = appfiles::tryAppLock(path(dir));
    ASSERT_TRUE(lock && lock->acquired()) << dir;
  }
  EXPECT_EQ(modeOf(path("own")), 0700u);
  EXPECT_EQ(modeOf(path("elsewhere")), 0750u);
}

TEST_F(StateFiles, LockHolderIsFoundWithoutThePidFile) {
  const std::string dir = path("app");
  // Without a lock file, the holder is 0.
  EXPECT_EQ(appfiles::appLockHolder(dir), 0);  // no lock file
  char c = 0;
  const pid_t child = holdLockInChild(dir, c);
  ASSERT_GT(child, 0);
  ASSERT_EQ(c, 'y');
  // A process that merely has the file open (this one, testing the lock) is not the holder.
  const bool held = appfiles::appLockHeld(dir);
  EXPECT_TRUE(held);
  // appLockHolder finds the child that really holds the lock, and a hint naming that child is
  // confirmed.
  EXPECT_EQ(appfiles::appLockHolder(dir), child);
  EXPECT_EQ(appfiles::appLockHolder(dir, child), child);
  // A stale or foreign hint is checked, not trusted.
  EXPECT_EQ(appfiles::appLockHolder(dir, ::getppid()), child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Once the child is dead, even its own pid given as the hint yields 0, because the hint is
  // checked against the lock.
  EXPECT_EQ(appfiles::appLockHolder(dir, child), 0);
}

TEST_F(StateFiles, LongLogTextIsCutOnACharacterBoundary) {
  // Three-byte characters, so the cap falls inside one unless the cut respects them.
  std::string text;
  while (text.size() < 3 * appfiles::kMaxLogText) text += "한";
  // Each character here takes three bytes in UTF-8. The leading "x" shifts the text by one byte,
  // so a plain byte cut at kMaxLogText would land inside a character.
  ASSERT_TRUE(appfiles::appendLog(path("app"), "x" + text));
  const auto lines = logLines(read("app/update.log"));
  ASSERT_EQ(lines.size(), 1u);
  const std::string body = lines[0].substr(lines[0].find(' ') + 1);
  EXPECT_LE(body.size(), appfiles::kMaxLogText);
  // The lower bound leaves room for the three-byte ellipsis plus a dropped partial character, so a
  // cut far short of the cap also fails.
  EXPECT_GT(body.size(), appfiles::kMaxLogText - 8);
  EXPECT_TRUE(body.ends_with("…"));
  EXPECT_TRUE(base::validUtf8(body));
  // Text under the cap passes through logText unchanged.
  EXPECT_EQ(appfiles::logText("short"), "short");
}

// Bytes this process has read and written through system calls so far.
std::pair<long long, long long> ioSoFar() {
  // Linux /proc/self/io counts the bytes passed through read and write calls, cached or not. That
  // measures how much of the log the append touches, whatever the disk does.
  std::ifstream in("/proc/self/io");
  long long rchar = 0, wchar = 0;
  // Each key is followed by its number, so reading the two in pairs walks the whole file; other
  // keys are skipped.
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
    // 70u << 20 makes one line of 70 MiB of 'x', far past kMaxStoredLine.
    out << "2024-01-01T00:00:00Z " << std::string(70u << 20, 'x') << "\n";
    for (int i = 0; i < 600; ++i) out << "2024-01-01T00:00:00Z recent " << i << "\n";
  }
  // This allows reading and rewriting about twice the kept tail at its largest line size. An
  // append that reads or copies the whole 70 MB file fails the checks.
  const std::size_t bound = 2 * appfiles::kLogLines * appfiles::kMaxStoredLine;
  // The first round meets the huge file; the second meets the trimmed result.
  for (int round = 0; round < 2; ++round) {
    const auto [r0, w0] = ioSoFar();
    ASSERT_TRUE(appfiles::appendLog(path("app"), "added " + std::to_string(round)));
    const auto [r1, w1] = ioSoFar();
    EXPECT_LT(static_cast<std::size_t>(r1 - r0), bound) << round;
    EXPECT_LT(static_cast<std::size_t>(w1 - w0), bound) << round;
  }
  const auto lines = logLines(read("app/update.log"));
  ASSERT_EQ(lines.size(), appfiles::kLogLines);
  EXPECT_TRUE(lines.back().ends_with(" added 1"));
  EXPECT_TRUE(lines[lines.size() - 3].ends_with(" recent 599"));
  // 600 recent lines plus 2 added lines, with the tail ending at recent 102, means 500 are kept:
  // recent 102 to 599 (498 lines) and the two added lines. The huge line and all the old lines are
  // gone.
  EXPECT_TRUE(lines.front().ends_with(" recent 102"));

  // An enormous line near the end is kept, but only up to the line cap.
  {
    std::ofstream out(path("app/update.log"), std::ios::app | std::ios::binary);
    // A 1 MiB line of 'y' is written straight to the file. After one normal append, it sits second
    // from last.
    out << "2024-01-01T00:00:00Z " << std::string(1u << 20, 'y') << "\n";
  }
  ASSERT_TRUE(appfiles::appendLog(path("app"), "after the long one"));
  const auto after = logLines(read("app/update.log"));
  ASSERT_EQ(after.size(), appfiles::kLogLines);
  // The long line is kept but cut to kMaxStoredLine, with its timestamp prefix intact.
  EXPECT_LE(after[after.size() - 2].size(), appfiles::kMaxStoredLine);
  EXPECT_TRUE(after[after.size() - 2].starts_with("2024-01-01T00:00:00Z yyy"));
}

// Something other than the log's own regular file in its place: a FIFO must not hold the
// writer, a link must not be read through (its target must not be copied into the log, nor
// changed), and a folder makes the append fail rather than hang.
TEST_F(StateFiles, LogInPlaceOfOddThings) {
  using namespace std::chrono_literals;
  // A file outside the log folder. Its contents must neither be copied into the log nor changed.
  write("outside/passwd", "root:x:0:0:root:/root:/bin/bash\n");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    bool appends;
  };
  // A FIFO or a symlink in the log's place is replaced by a fresh regular log, and the append
  // succeeds. A folder that has contents cannot be replaced, so the append fails.
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"link",
       [this](const std::string& p) { std::filesystem::create_symlink(path("outside/passwd"), p); },
       true},
      {"folder", [](const std::string& p) { std::filesystem::create_directories(p + "/inner"); },
       false},
  };
  for (const Case& c : cases) {
    const std::string dir = path(std::string("app-") + c.name);
    std::filesystem::create_directories(dir);
    const std::string log = dir + "/update.log";
    c.plant(log);
    Status st;
    EXPECT_TRUE(test::returnsWithin([&] { st = appfiles::appendLog(dir, "still logging"); }, 5s,
                                    std::string(c.name) == "fifo" ? log : std::string()))
        << c.name;
    EXPECT_EQ(static_cast<bool>(st), c.appends) << c.name;
    if (c.appends) {
      // The link was replaced by a regular file, not followed.
      EXPECT_FALSE(std::filesystem::is_symlink(log)) << c.name;
      const std::string text = read(std::string("app-") + c.name + "/update.log");
      EXPECT_NE(text.find("still logging"), std::string::npos) << c.name;
      // The fresh log also carries a notice that the previous update.log could not be read.
      EXPECT_NE(text.find("update.log 을(를) 읽지 못해 새로 시작함"), std::string::npos) << c.name;
      EXPECT_EQ(text.find("root:x"), std::string::npos) << c.name;
    }
  }
  // The link's target is byte for byte as it was written.
  EXPECT_EQ(read("outside/passwd"), "root:x:0:0:root:/root:/bin/bash\n");
}

}  // namespace
}  // namespace qb
