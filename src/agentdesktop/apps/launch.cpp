/*
 * Starts apps detached from the engine through a double fork, and watches processes end. startApp
 * forks a middle process that calls setsid, forks the app, sends the app's pid (or a negative
 * errno) back through a pipe and exits. The engine reaps the middle process, then reads a second
 * pipe that receives an errno only when chdir or execve fails in the app. processRuns and
 * waitForExit watch processes through pidfds when the kernel offers them, and otherwise fall back
 * to kill with signal 0 and 100 ms checks.
 */
#include "agentdesktop/apps/launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/files.hpp"
#include "base/unique_fd.hpp"

extern char** environ;

namespace qb::agentdesktop {
namespace {

using base::UniqueFd;

// The pointers borrow from `items`, which must outlive the array; the trailing nullptr ends it for
// execve.
std::vector<char*> cArray(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads exactly sizeof(T) bytes; false at an early end.
template <class T>
bool readValue(int fd, T& value) {
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&value);
  while (got < sizeof(T)) {
    const ssize_t n = ::read(fd, bytes + got, sizeof(T) - got);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 means the writer closed the pipe, as the error pipe does after a successful
    // exec.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Runs in the app's own process after fork: only async-signal-safe calls from here on.
[[noreturn]] void execApp(const AppCommand& command, char* const* argv, char* const* envp,
                          int errFd) {
  // The signal mask survives exec, so it is cleared for the app.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    ::sigaction(sig, &dfl, nullptr);  // ignored ones survive exec
  // If /dev/null cannot be opened, the inherited descriptors 0 to 2 stay.
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  // Everything else of the engine's goes; errFd is close-on-exec and tells of a failed exec.
  if (errFd > 3) ::close_range(3, static_cast<unsigned>(errFd) - 1, 0);
  ::close_range(static_cast<unsigned>(errFd) + 1, ~0U, 0);
  // A failed chdir is reported through the same pipe as a failed execve.
  int err = 0;
  if (::chdir(command.dir.c_str()) != 0) {
    err = errno;
  } else {
    ::execve(command.path.c_str(), argv, envp);
    err = errno;
  }
  (void)!::write(errFd, &err, sizeof err);
  ::_exit(127);
}

bool makePipe(UniqueFd& r, UniqueFd& w) {
  int fds[2];
  // Close-on-exec makes the app's successful execve close the error pipe's write end, so only a
  // failure writes to it.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  r.reset(fds[0]);
  w.reset(fds[1]);
  return true;
}

UniqueFd openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Gives an empty UniqueFd when the call is missing or fails.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#endif
  return {};
}

}  // namespace

Result<pid_t> startApp(const AppCommand& command) {
  const std::vector<char*> argv = cArray(command.argv);
  const std::vector<char*> envp = cArray(command.env);
  UniqueFd pidR, pidW, errR, errW;
  // Both pipes exist before the fork, so the middle process and the app inherit the write ends.
  if (!makePipe(pidR, pidW) || !makePipe(errR, errW))
    return fail(base::errnoError("pipe", command.path));

  const pid_t middle = ::fork();
  if (middle < 0) return fail(base::errnoError("fork", command.path));
  if (middle == 0) {
    ::setsid();
    const pid_t app = ::fork();
    if (app == 0) execApp(command, argv.data(), envp.data(), errW.get());
    // A failed fork is sent as a negative errno.
    const int sent = app > 0 ? app : -errno;
    (void)!::write(pidW.get(), &sent, sizeof sent);
    ::_exit(0);
  }
  // The engine drops its own write ends; otherwise the reads below would never see an end of file.
  pidW.reset();
  errW.reset();
  int status = 0;
  // Reaps the middle process, so it leaves no zombie.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int app = 0;
  // If the pid pipe closes empty, the error is reported as EAGAIN.
  if (!readValue(pidR.get(), app) || app < 0)
    return fail(base::errnoError("fork", command.path, app < 0 ? -app : EAGAIN));
  // The error pipe closes without a word when exec succeeds.
  int execErr = 0;
  // Blocks until the app execs (end of file, success) or writes the errno of its failed chdir or
  // execve.
  if (readValue(errR.get(), execErr)) return fail(base::errnoError("start", command.path, execErr));
  return app;
}

std::vector<std::string> appEnvironment() {
  constexpr std::string_view kOwn = "AGENT_DESKTOP_";
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(kOwn)) env.emplace_back(*e);
  }
  return env;
}

// A pidfd turns readable once the process ends, so a zero-timeout poll that returns 0 means it
// still runs. Without a pidfd, EPERM from kill still means the process exists.
bool processRuns(pid_t pid) {
  if (pid <= 0) return false;
  UniqueFd fd = openPidfd(pid);
  if (!fd) return ::kill(pid, 0) == 0 || errno == EPERM;
  pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

std::vector<pid_t> waitForExit(std::span<const pid_t> pids, std::chrono::milliseconds within) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + within;
  struct Watched {
    pid_t pid;
    UniqueFd fd;
  };
  std::vector<Watched> left;
  for (pid_t pid : pids) {
    // Processes already gone are dropped; one without a pidfd stays in the list for the periodic
    // checks.
    if (processRuns(pid)) left.push_back({pid, openPidfd(pid)});
  }
  while (!left.empty()) {
    // Rounding up makes 0.4 ms left wait 1 ms rather than spin at 0.
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0) break;
    std::vector<pollfd> watch;
    bool unwatched = false;
    for (const Watched& w : left) {
      if (w.fd) {
        watch.push_back({w.fd.get(), POLLIN, 0});
      } else {
        unwatched = true;
      }
    }
    // A process without a pidfd (an old kernel) is looked at every 100 ms instead.
    const auto wait = unwatched ? std::min<long long>(remaining, 100) : remaining;
    // Any poll error other than EINTR stops the wait and returns the pids still listed.
    if (::poll(watch.data(), watch.size(), static_cast<int>(wait)) < 0 && errno != EINTR) break;
    // poll does not say which process ended, so every pid is checked again.
    std::erase_if(left, [](const Watched& w) { return !processRuns(w.pid); });
  }
  std::vector<pid_t> running;
  for (const Watched& w : left) running.push_back(w.pid);
  return running;
}

}  // namespace qb::agentdesktop
