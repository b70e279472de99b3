// A stand-in for the app in process tests that must kill or surround the app itself: starts
// one child through qb::base::Process and copies the child's output (stdout and stderr) to
// its own stdout as it comes.
//
//   spawner [--tty] PROGRAM [ARGS...]
//
// It first prints "sid=<its session>". With --tty it first becomes the leader of a new
// session whose controlling terminal is a fresh pseudo-terminal, as `run` started from a
// terminal is. When the child's output ends it prints "exit=<code>" (-1 for a signal).

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/process.hpp"

namespace {

void put(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(1, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Kept open for the whole run: closing the master would hang the terminal up.
int becomeTerminalSession() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
  const char* name = ::ptsname(master);
  if (!name || ::setsid() < 0) return -1;
  const int slave = ::open(name, O_RDWR);
  if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) return -1;
  return master;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 1 && std::string_view(argv[1]) == "--tty") {
    if (becomeTerminalSession() < 0) return 90;
    first = 2;
  }
  if (first >= argc) return 91;
  put("sid=" + std::to_string(::getsid(0)) + "\n");

  qb::base::SpawnSpec spec;
  spec.path = argv[first];
  spec.args.assign(argv + first + 1, argv + argc);
  spec.env = {"PATH=/usr/bin:/bin", "LANG=C"};
  spec.dir = "/";
  spec.stderrMode = qb::base::StderrMode::kToStdout;
  auto p = qb::base::Process::spawn(spec);
  if (!p) {
    put("spawn failed: " + p.error().text() + "\n");
    return 92;
  }
  char buf[4096];
  for (;;) {
    auto n = p->read(buf);
    if (!n || *n == 0) break;
    put(std::string_view(buf, *n));
  }
  auto st = p->wait();
  put("exit=" + std::to_string(st ? st->code : -2) + "\n");
  return 0;
}
