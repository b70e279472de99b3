// What a child may reach and what it may leave behind: its descriptors, its session and
// terminal, and every descendant, however it left the child's group.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/process.hpp"
#include "support/eventually.hpp"
#include "support/run.hpp"

namespace qb::base {
namespace {

using namespace std::chrono_literals;

bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, session, tty_nr.
std::vector<long> statFields(const std::string& line) {
  std::vector<long> out;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream in(line.substr(close + 2));
  std::string state;
  in >> state;
  for (long v; out.size() < 4 && in >> v;) out.push_back(v);
  return out;
}

long groupOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto f = statFields(line);
  return f.size() > 1 ? f[1] : -1;
}

std::vector<pid_t> numbersIn(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  for (long v; in >> v;) out.push_back(static_cast<pid_t>(v));
  return out;
}

class ProcessTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qb-tree-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
    std::filesystem::remove_all(dir_);
  }

  SpawnSpec spec(std::string path, std::vector<std::string> args) const {
    SpawnSpec s;
    s.path = std::move(path);
    s.args = std::move(args);
    s.env = {"PATH=/usr/bin:/bin", "LANG=C", "HOME=" + dir_};
    s.dir = dir_;
    return s;
  }
  static Process start(const SpawnSpec& s) {
    auto p = Process::spawn(s);
    EXPECT_TRUE(p) << p.error().text();
    return std::move(*p);
  }
  static std::string readAll(Process& p) {
    const Context ctx = Context::background().withTimeout(10s);
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = p.read(buf, ctx);
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }
  static std::string readLine(Process& p) {
    auto l = p.readLine(4096, Context::background().withTimeout(10s));
    EXPECT_TRUE(l && l->kind == Line::kLine);
    return l && l->kind == Line::kLine ? l->text : std::string();
  }

  std::string dir_;
  std::vector<pid_t> started_;  // killed in TearDown whatever happens
};

// The descriptors the test holds open without close-on-exec, as a careless library would:
// a file, a listening socket and a connected one.
class LeakyDescriptors {
 public:
  LeakyDescriptors() {
    fds_.push_back(::open("/dev/null", O_RDONLY));
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&addr), len);
    fds_.push_back(listener);
    fds_.push_back(client);
    fds_.push_back(::accept(listener, nullptr, nullptr));
    for (int fd : fds_) EXPECT_GE(fd, 0);
  }
  ~LeakyDescriptors() {
    for (int fd : fds_) ::close(fd);
  }
  LeakyDescriptors(const LeakyDescriptors&) = delete;
  LeakyDescriptors& operator=(const LeakyDescriptors&) = delete;

 private:
  std::vector<int> fds_;
};

TEST_F(ProcessTreeTest, AChildHoldsOnlyItsStandardDescriptors) {
  LeakyDescriptors leaky;
  for (bool detached : {false, true}) {
    for (auto mode : {StdinMode::kNull, StdinMode::kStream}) {
      SpawnSpec s = spec(QB_ECHO_PROC, {"fds"});
      s.detached = detached;
      s.stdinMode = mode;
      Process p = start(s);
      EXPECT_EQ(readAll(p), "0 1 2\n") << "detached=" << detached;
      p.closeStdin();
      EXPECT_TRUE(p.wait(Context::background().withTimeout(10s)));
    }
  }
}

TEST_F(ProcessTreeTest, ConcurrentStartsDoNotLeakEachOthersPipes) {
  LeakyDescriptors leaky;
  std::vector<std::string> seen[4];
  {
    std::vector<std::jthread> threads;
    for (auto& out : seen) {
      threads.emplace_back([&] {
        for (int k = 0; k < 8; ++k) {
          SpawnSpec s = spec(QB_ECHO_PROC, {"fds", "sleep=20"});
          s.stdinMode = StdinMode::kStream;
          auto p = Process::spawn(s);
          if (!p) return;
          out.push_back(readAll(*p));
        }
      });
    }
  }
  for (const auto& out : seen) {
    ASSERT_EQ(out.size(), 8u);
    for (const auto& fds : out) EXPECT_EQ(fds, "0 1 2\n");
  }
}

TEST_F(ProcessTreeTest, AChildRunsInASessionOfItsOwn) {
  Process p = start(spec(QB_ECHO_PROC, {"ids"}));
  const std::string got = readAll(p);
  const std::string want =
      "sid=" + std::to_string(p.pid()) + " pgid=" + std::to_string(p.pid()) + "\n";
  EXPECT_EQ(got, want);
  EXPECT_NE(got.find("sid=" + std::to_string(::getsid(0)) + " "), 0u);
}

// The app started from a terminal: a child must not reach that terminal, so a program that
// asks for a password on /dev/tty fails at once instead of waiting.
TEST_F(ProcessTreeTest, AChildHasNoControllingTerminal) {
  const std::string script =
      "if true 2>/dev/null 3</dev/tty; then echo tty=yes; else echo tty=no; fi; cat /proc/$$/stat";
  const auto ran =
      qb::test::runApp(QB_SPAWNER, {"--tty", "/bin/sh", "-c", script}, {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(ran.code, 0) << ran.out;
  std::istringstream lines(ran.out);
  std::string sidLine, ttyLine, statLine, exitLine;
  std::getline(lines, sidLine);
  std::getline(lines, ttyLine);
  std::getline(lines, statLine);
  std::getline(lines, exitLine);
  ASSERT_EQ(sidLine.rfind("sid=", 0), 0u) << ran.out;
  EXPECT_EQ(ttyLine, "tty=no");
  const auto f = statFields(statLine);
  ASSERT_EQ(f.size(), 4u) << statLine;
  EXPECT_NE(f[2], std::stol(sidLine.substr(4)));  // session
  EXPECT_EQ(f[3], 0);                             // tty_nr: none
  EXPECT_EQ(exitLine, "exit=0");
}

// Ways a descendant leaves the child's process group. Each route starts the script
// `escapee`, which writes its pid into a FIFO and becomes `sleep 300`; the command then prints
// that pid and any other process the route started. $0 is the escapee, $1 the FIFO, $2 a
// private tmux socket.
struct EscapeRoute {
  const char* name;
  const char* launch;
  const char* more;  // prints further pids once the escapee runs
  bool leavesGroup;
};

const EscapeRoute kRoutes[] = {
    {"background job", R"("$0" "$1" &)", "", false},
    {"setsid", R"(setsid "$0" "$1" &)", "", true},
    {"set -m", R"(bash -c 'set -m; "$0" "$1" &' "$0" "$1")", "", true},
    {"double-fork daemon", R"(setsid sh -c '"$0" "$1" &' "$0" "$1" &)", "", true},
    {"tmux new -d", R"(tmux -S "$2" -f /dev/null new-session -d "'$0' '$1'")",
     R"(tmux -S "$2" display-message -p '#{pid}')", true},
};

enum class Ending { kOnItsOwn, kInterruptThenKill, kDestroyed };

class EscapeTest : public ProcessTreeTest,
                   public ::testing::WithParamInterface<std::tuple<int, Ending>> {};

TEST_P(EscapeTest, TheEndOfTheChildReachesEveryDescendant) {
  const auto& route = kRoutes[std::get<0>(GetParam())];
  const Ending ending = std::get<1>(GetParam());
  const std::string escapee = dir_ + "/escapee", fifo = dir_ + "/fifo";
  { std::ofstream(escapee) << "#!/bin/sh\necho $$ > \"$1\"\nexec sleep 300\n"; }
  ASSERT_EQ(::chmod(escapee.c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string script =
      std::string(route.launch) + "\nread pid < \"$1\"; echo $pid\n" + route.more + "\n";
  // Ending on its own waits for a word on stdin first, so the test sees everything running.
  script +=
      ending == Ending::kOnItsOwn ? "echo ready; read go; exit 0\n" : "echo ready; sleep 300\n";

  SpawnSpec s = spec("/bin/sh", {"-c", script, escapee, fifo, dir_ + "/tmux"});
  s.stdinMode = StdinMode::kStream;
  std::optional<Process> p = start(s);
  std::string printed;
  for (std::string l; (l = readLine(*p)) != "ready" && !l.empty();) printed += l + "\n";
  const auto pids = numbersIn(printed);
  ASSERT_FALSE(pids.empty()) << route.name << ": " << printed;
  started_.insert(started_.end(), pids.begin(), pids.end());
  for (pid_t pid : pids) {
    ASSERT_FALSE(gone(pid)) << route.name;
    if (route.leavesGroup) {
      EXPECT_NE(groupOf(pid), p->pid()) << route.name << ": the route did not escape";
    }
  }

  switch (ending) {
    case Ending::kOnItsOwn: {
      ASSERT_TRUE(p->writeStdin("go\n"));
      auto st = p->wait(Context::background().withTimeout(10s));
      ASSERT_TRUE(st);
      EXPECT_TRUE(st->success()) << st->describe();
      break;
    }
    case Ending::kInterruptThenKill: {
      p->interrupt();
      p->kill();
      EXPECT_TRUE(p->wait(Context::background().withTimeout(10s)));
      break;
    }
    case Ending::kDestroyed:
      p.reset();
      break;
  }
  // The keeper reaps every descendant before it exits, so they are gone by now, not later.
  for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << route.name << ": pid " << pid << " survived";
}

std::string caseName(const ::testing::TestParamInfo<EscapeTest::ParamType>& info) {
  std::string name = kRoutes[std::get<0>(info.param)].name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  static const char* const kEndings[] = {"_ends", "_killed", "_destroyed"};
  return name + kEndings[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Routes, EscapeTest,
    ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kRoutes))),
                       ::testing::Values(Ending::kOnItsOwn, Ending::kInterruptThenKill,
                                         Ending::kDestroyed)),
    caseName);

// What `pid` alone holds, in memory or swap: the private lines of its smaps_rollup, in bytes.
std::optional<std::size_t> privateBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::optional<std::size_t> total;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    std::size_t kib = 0;
    if (!(fields >> key >> kib)) continue;
    if (key == "Private_Clean:" || key == "Private_Dirty:" || key == "Swap:")
      total = total.value_or(0) + kib * 1024;
  }
  return total;
}

// The keeper is forked from the app; whatever the app rewrites while a command runs must not
// pile up in the keeper as its private copy of the old pages.
TEST_F(ProcessTreeTest, TheKeeperHoldsNoCopyOfTheAppsMemory) {
  constexpr std::size_t kAppMemory = 64 << 20;
  constexpr std::size_t kKeeperLimit = 16 << 20;
  std::vector<char> memory(kAppMemory, 'a');
  Process p = start(spec("/bin/sleep", {"30"}));
  std::fill(memory.begin(), memory.end(), 'b');
  ASSERT_EQ(memory.back(), 'b');

  ASSERT_TRUE(privateBytes(p.pid())) << "no smaps_rollup for the keeper";
  std::size_t held = 0;
  EXPECT_TRUE(qb::test::eventually([&] {
    held = privateBytes(p.pid()).value_or(kAppMemory);
    return held < kKeeperLimit;
  })) << "the keeper holds "
      << (held >> 20) << " MiB";
}

// SIGKILL gives the app no chance to clean up; its children must still not outlive it.
TEST_F(ProcessTreeTest, NothingOutlivesAnAppKilledWithSigkill) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const std::string script = "sleep 300 & echo $!; setsid sh -c 'echo $$; exec sleep 300' & wait";
  const pid_t app =
      qb::test::spawnApp(QB_SPAWNER, {"/bin/sh", "-c", script}, {"PATH=/usr/bin:/bin"}, out[1]);
  ::close(out[1]);
  std::string text;
  char buf[256];
  while (std::count(text.begin(), text.end(), '\n') < 3) {  // sid= and the two pids
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  const auto sidEnd = text.find('\n');
  ASSERT_NE(sidEnd, std::string::npos) << text;
  const auto pids = numbersIn(text.substr(sidEnd + 1));
  ASSERT_EQ(pids.size(), 2u) << text;
  started_.insert(started_.end(), pids.begin(), pids.end());
  for (pid_t pid : pids) ASSERT_FALSE(gone(pid));

  ::kill(app, SIGKILL);
  ::waitpid(app, nullptr, 0);
  for (pid_t pid : pids)
    EXPECT_TRUE(qb::test::eventually([&] { return gone(pid); })) << "pid " << pid;
}

}  // namespace
}  // namespace qb::base
