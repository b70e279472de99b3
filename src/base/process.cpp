#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/files.hpp"
#include "base/process_keeper.hpp"
#include "base/tail_buffer.hpp"
#include "base/unique_fd.hpp"

namespace qb::base {
namespace {

constexpr std::size_t kChunk = 65536;

Error sysError(std::string_view op, int err) {
  return Error(std::string(op) + ": " + ::strerror(err));
}

void signalFd(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void drainFd(int fd) {
  std::uint64_t v;
  while (::read(fd, &v, sizeof v) > 0) {
  }
}

Result<UniqueFd> makeEventfd() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(sysError("eventfd", errno));
  return UniqueFd(fd);
}

// Moves a descriptor above 0..2: a dup2 onto its own number would leave close-on-exec set
// in the child, so a pipe end must never already sit on a standard descriptor.
Status lift(UniqueFd& fd) {
  if (fd.get() > 2) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(sysError("fcntl", errno));
  fd.reset(moved);
  return {};
}

Status makePipe(UniqueFd& r, UniqueFd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sysError("pipe", errno));
  r.reset(fds[0]);
  w.reset(fds[1]);
  if (auto st = lift(r); !st) return st;
  return lift(w);
}

void setNonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writing to a pipe whose reader is gone raises SIGPIPE, which would end the whole app. The
// signal is blocked for the write and a SIGPIPE it caused is taken off this thread again.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      const timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_{}, old_{};
  bool wasPending_ = false;
};

ExitStatus statusOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {info.si_status, 0};
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return {-1, info.si_status};
  return {};
}

// One parent-side pipe end that the caller's threads use (stdout reads, stdin writes). Cutting
// it, from any thread, ends the current and every later use at once; the descriptor is then
// closed by whoever holds `use`, so it is never closed under another thread's poll.
struct Channel {
  Status init(UniqueFd end) {
    fd = std::move(end);
    auto c = makeEventfd();
    if (!c) return fail(c.error());
    auto w = makeEventfd();
    if (!w) return fail(w.error());
    cutEvt = std::move(*c);
    wake = std::move(*w);
    if (fd) setNonblocking(fd.get());
    return {};
  }
  void cut() {
    if (!cutEvt || isCut.exchange(true)) return;
    signalFd(cutEvt.get());  // never drained: wakes every present and later poll
    closeIfCut();
  }
  // Whoever sees the cut after letting go of `use` (or while nobody holds it) closes the fd,
  // so it is closed even when the cut lands while another thread is between uses.
  void closeIfCut() {
    if (isCut.load() && use.try_lock()) {
      fd.reset();
      use.unlock();
    }
  }

  // Holds `use` for one read or write and closes a cut descriptor on the way out.
  class Use {
   public:
    explicit Use(Channel& c) : c_(c) { c_.use.lock(); }
    ~Use() {
      c_.use.unlock();
      c_.closeIfCut();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    Channel& c_;
  };

  // Stops only the waiting: what can be read at once is still read (see Process::read).
  void stopWaiting() {
    if (!wake || noWait.exchange(true)) return;
    signalFd(wake.get());
  }

  enum class Ready { kIo, kCut, kNoWait, kCtx };
  // Caller holds `use`. Waits for `events` on fd, the cut, the end of waiting, or the end of
  // `ctx`.
  Ready await(short events, const Context& ctx) {
    Subscription sub = ctx.onDone([this] { signalFd(wake.get()); });
    for (;;) {
      if (isCut.load()) return Ready::kCut;
      if (noWait.load()) return Ready::kNoWait;
      if (ctx.done()) return Ready::kCtx;
      pollfd p[3] = {{fd.get(), events, 0}, {cutEvt.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return Ready::kIo;  // the read or write that follows reports the error
      }
      if (p[2].revents) drainFd(wake.get());
      if (p[1].revents) return Ready::kCut;
      if (p[0].revents) return Ready::kIo;
    }
  }

  std::mutex use;
  UniqueFd fd;  // guarded by `use`
  UniqueFd cutEvt;
  UniqueFd wake;
  std::atomic<bool> isCut{false};
  std::atomic<bool> noWait{false};
};

// Bytes that can be read from `fd` right now.
std::size_t readableNow(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

// The child's ends of its standard streams; -1 for /dev/null. They must not sit on 0..2.
struct ChildEnds {
  int in = -1, out = -1, err = -1;
};

// The program and its arguments as exec wants them, built before any fork.
struct ExecArrays {
  explicit ExecArrays(const SpawnSpec& spec) {
    argv.push_back(const_cast<char*>(spec.path.c_str()));
    for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  std::vector<char*> argv, envp;
};

// Reads the exec status the keeper or the program reports: 0 once exec has happened (the
// pipe ends with nothing in it), else the errno that stopped the start.
int readExecStatus(int fd) {
  int err = 0;
  std::size_t got = 0;
  while (got < sizeof err) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return got == sizeof err ? (err != 0 ? err : EIO) : 0;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  const char* d = ::sigdescr_np(signal);
  std::string text = d ? d : "signal " + std::to_string(signal);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return "signal: " + text;
}

class Process::State {
 public:
  explicit State(const SpawnSpec& spec)
      : detached_(spec.detached),
        drain_(spec.drain),
        killRelease_(spec.killRelease),
        streamIn_(spec.stdinMode == StdinMode::kStream),
        text_(spec.stdinMode == StdinMode::kText ? spec.stdinText : std::string()),
        tail_(spec.stderrMax) {}

  Status start(const SpawnSpec& spec);
  void shutdown();
  void killTree();
  void signalGroup(int sig);

  Result<std::size_t> read(std::span<char> buf, const Context& ctx);
  Result<Line> readLine(std::size_t max, const Context& ctx);
  Status writeStdin(std::string_view bytes, const Context& ctx);
  Result<ExitStatus> wait(const Context& ctx);
  std::optional<ExitStatus> exitStatus() const {
    std::lock_guard lock(mu_);
    return status_;
  }

  pid_t pid = -1;
  Channel out, in;
  const TailBuffer& tail() const { return tail_; }

 private:
  void monitor();
  void reaper();
  void record(const ExitStatus& st);
  void observeExit();
  void finishStderr();
  void pumpText();
  void wakeMonitor() { signalFd(monWake_.get()); }
  Status launchKept(const SpawnSpec& spec, const ChildEnds& ends);
  Status launchDetached(const SpawnSpec& spec, const ChildEnds& ends);
  void takeReadyStderr();
  // With `out_.use` held: refills the read buffer; 0 at the end.
  Result<std::size_t> fill(const Context& ctx);
  Result<std::size_t> fillWithoutWaiting();
  bool cutReads();
  void noteEof();

  const bool detached_;
  const Clock::duration drain_, killRelease_;
  const bool streamIn_;
  const std::string text_;
  std::size_t textOff_ = 0;
  TailBuffer tail_;

  UniqueFd pidfd_;
  UniqueFd control_;  // the keeper's control socket; none for a detached child. Guarded by mu_
  UniqueFd errFd_;    // monitor only
  UniqueFd textFd_;   // monitor only
  UniqueFd monWake_;
  std::thread monitor_, reaper_;

  std::string rbuf_;  // guarded by out_.use
  std::size_t rpos_ = 0;
  // Once stdout no longer waits: what was readable then, and is still to be taken.
  std::optional<std::size_t> lastBytes_;  // guarded by out_.use
  bool skipping_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ExitStatus> status_;
  std::optional<Clock::time_point> exitAt_, killAt_;
  bool errDone_ = true;
  bool outEof_ = false;
  bool stopping_ = false;
  bool reaped_ = false;
};

// Starts the keeper, which starts the program. Everything the keeper touches is made here,
// before fork: after it, the keeper may only make raw system calls.
Status Process::State::launchKept(const SpawnSpec& spec, const ChildEnds& ends) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return fail(sysError("socketpair", errno));
  UniqueFd control(pair[0]), keeperEnd(pair[1]);
  UniqueFd statusR, statusW;
  if (auto st = makePipe(statusR, statusW); !st) return st;
  const ExecArrays exec(spec);
  keeper::Plan plan;
  plan.path = spec.path.c_str();
  plan.argv = exec.argv.data();
  plan.envp = exec.envp.data();
  plan.dir = spec.dir.c_str();
  plan.stdinFd = ends.in;
  plan.stdoutFd = ends.out;
  plan.stderrFd = ends.err;
  plan.controlFd = keeperEnd.get();
  plan.statusFd = statusW.get();

  const pid_t child = ::fork();
  if (child == 0) keeper::run(plan);
  if (child < 0) return fail(errnoError("start", spec.path, errno));
  keeperEnd.reset();
  statusW.reset();
  if (const int err = readExecStatus(statusR.get()); err != 0) {
    control.reset();  // the keeper ends what may have started, and exits
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(errnoError("start", spec.path, err));
  }
  setNonblocking(control.get());
  control_ = std::move(control);
  pid = child;
  return {};
}

Status Process::State::launchDetached(const SpawnSpec& spec, const ChildEnds& ends) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (ends.in >= 0) {
    posix_spawn_file_actions_adddup2(&fa, ends.in, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, ends.out, 1);
  if (ends.err >= 0) {
    posix_spawn_file_actions_adddup2(&fa, ends.err, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // A session of its own, no blocked signals, and the default action for every signal, since
  // ignored dispositions (the app ignores SIGPIPE) survive exec.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  const ExecArrays exec(spec);
  const int rc =
      ::posix_spawn(&pid, spec.path.c_str(), &fa, &attr, exec.argv.data(), exec.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid = -1;
    return fail(errnoError("start", spec.path, rc));
  }
  return {};
}

Status Process::State::start(const SpawnSpec& spec) {
  if (spec.path.empty()) return fail("start: no program given");
  if (spec.dir.empty()) return fail("start " + spec.path + ": no working folder given");
  struct stat info {};
  if (::stat(spec.dir.c_str(), &info) != 0) return fail(errnoError("chdir", spec.dir));
  if (!S_ISDIR(info.st_mode)) return fail(errnoError("chdir", spec.dir, ENOTDIR));

  UniqueFd outR, outW, errR, errW, inR, inW;
  if (auto st = makePipe(outR, outW); !st) return st;
  if (spec.stderrMode == StderrMode::kTail) {
    if (auto st = makePipe(errR, errW); !st) return st;
  }
  if (spec.stdinMode != StdinMode::kNull) {
    if (auto st = makePipe(inR, inW); !st) return st;
  }
  auto wake = makeEventfd();
  if (!wake) return fail(wake.error());
  monWake_ = std::move(*wake);

  ChildEnds ends;
  ends.in = inR.get();
  ends.out = outW.get();
  switch (spec.stderrMode) {
    case StderrMode::kTail:
      ends.err = errW.get();
      break;
    case StderrMode::kToStdout:
      ends.err = outW.get();
      break;
    case StderrMode::kDiscard:
      break;
  }
  if (auto st = spec.detached ? launchDetached(spec, ends) : launchKept(spec, ends); !st) return st;

  // From here the child runs: the monitor owns it, and any failure below still ends in it.
  outW.reset();
  errW.reset();
  inR.reset();
  auto outOk = out.init(std::move(outR));
  auto inOk = in.init(streamIn_ ? std::move(inW) : UniqueFd());
  if (spec.stdinMode == StdinMode::kText) {
    textFd_ = std::move(inW);
    setNonblocking(textFd_.get());
  }
  if (errR) {
    errFd_ = std::move(errR);
    setNonblocking(errFd_.get());
    errDone_ = false;
  }
#ifdef SYS_pidfd_open
  if (spec.usePidfd) {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) pidfd_.reset(static_cast<int>(fd));
  }
#endif
  try {
    if (!pidfd_) reaper_ = std::thread([this] { reaper(); });
    monitor_ = std::thread([this] { monitor(); });
  } catch (const std::system_error& e) {
    shutdown();
    return fail(sysError("start " + spec.path + ": thread", e.code().value()));
  }
  if (!outOk || !inOk) {
    shutdown();
    return fail((!outOk ? outOk : inOk).error().wrap("start " + spec.path));
  }
  return {};
}

void Process::State::record(const ExitStatus& st) {
  std::lock_guard lock(mu_);
  status_ = st;
  exitAt_ = Clock::now();
  cv_.notify_all();
}

// The status is read without reaping (WNOWAIT): the zombie keeps the pid, and with it the
// group id, reserved until this object reaps it on destruction, so a signal to the group can
// never reach an unrelated process that was given a recycled number.
void Process::State::observeExit() {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // ECHILD: the app ignores SIGCHLD and the kernel reaped the child itself.
    record(ExitStatus{});
    return;
  }
  if (info.si_pid == 0) return;  // not yet
  record(statusOf(info));
}

void Process::State::reaper() {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  record(rc == 0 ? statusOf(info) : ExitStatus{});
  wakeMonitor();
}

void Process::State::finishStderr() {
  errFd_.reset();
  std::lock_guard lock(mu_);
  errDone_ = true;
  cv_.notify_all();
}

// The last of stderr: what can be read at once, no more (a writer may still be at it).
void Process::State::takeReadyStderr() {
  char buf[kChunk];
  for (std::size_t left = readableNow(errFd_.get()); left > 0;) {
    const ssize_t r = ::read(errFd_.get(), buf, std::min(left, sizeof buf));
    if (r <= 0) break;
    tail_.write(std::string_view(buf, static_cast<std::size_t>(r)));
    left -= static_cast<std::size_t>(r);
  }
  finishStderr();
}

void Process::State::pumpText() {
  SigpipeGuard guard;
  while (textOff_ < text_.size()) {
    const ssize_t n = ::write(textFd_.get(), text_.data() + textOff_, text_.size() - textOff_);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      break;  // the child no longer reads its input
    }
    textOff_ += static_cast<std::size_t>(n);
  }
  textFd_.reset();
}

void Process::State::monitor() {
  if (textFd_ && text_.empty()) textFd_.reset();
  for (;;) {
    bool stopping, exited, eof;
    std::optional<Clock::time_point> exitAt, killAt;
    {
      std::lock_guard lock(mu_);
      stopping = stopping_;
      exited = status_.has_value();
      eof = outEof_;
      exitAt = exitAt_;
      killAt = killAt_;
    }
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    const auto until = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (exited) {
      const auto drainEnd = *exitAt + drain_;
      if (now >= drainEnd) {
        // Whatever still holds the pipes is not the child; stop waiting for it, but keep
        // what the child already wrote.
        if (errFd_) takeReadyStderr();
        textFd_.reset();
        out.stopWaiting();
        in.cut();
      } else {
        until(drainEnd);
      }
    }
    if (killAt && (!(out.isCut || out.noWait) || errFd_)) {
      const auto release = *killAt + killRelease_;
      if (now >= release) {
        out.stopWaiting();
        if (errFd_) takeReadyStderr();
      } else {
        until(release);
      }
    }
    if (exited && (stopping || (!errFd_ && !textFd_ && (eof || out.isCut || out.noWait) &&
                                (!streamIn_ || in.isCut)))) {
      return;
    }

    pollfd p[4];
    nfds_t n = 0;
    p[n++] = {monWake_.get(), POLLIN, 0};
    const int pidI = (!exited && pidfd_) ? static_cast<int>(n) : -1;
    if (pidI >= 0) p[n++] = {pidfd_.get(), POLLIN, 0};
    const int errI = (!stopping && errFd_) ? static_cast<int>(n) : -1;
    if (errI >= 0) p[n++] = {errFd_.get(), POLLIN, 0};
    const int inI = (!stopping && textFd_) ? static_cast<int>(n) : -1;
    if (inI >= 0) p[n++] = {textFd_.get(), POLLOUT, 0};

    int timeout = -1;
    if (next) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    if (::poll(p, n, timeout) < 0 && errno != EINTR) return;  // cannot happen with valid fds

    if (p[0].revents) drainFd(monWake_.get());
    if (pidI >= 0 && p[pidI].revents) observeExit();
    if (errI >= 0 && p[errI].revents) {
      char buf[kChunk];
      const ssize_t r = ::read(errFd_.get(), buf, sizeof buf);
      if (r > 0) {
        tail_.write(std::string_view(buf, static_cast<std::size_t>(r)));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        finishStderr();
      }
    }
    if (inI >= 0 && p[inI].revents) pumpText();
  }
}

void Process::State::signalGroup(int sig) {
  // The group id stays reserved by our unreaped child (see observe_exit), so this is safe
  // until shutdown() reaps it; `reaped_` is only set there.
  std::lock_guard lock(mu_);
  if (!reaped_ && pid > 0) ::kill(-pid, sig);
}

void Process::State::killTree() {
  {
    std::lock_guard lock(mu_);
    if (!detached_) {
      // The keeper ends the tree; a SIGKILL to the group would end the keeper first and
      // leave what escaped the group running. A keeper already gone makes this a no-op.
      if (control_)
        (void)::send(control_.get(), &keeper::kKillRequest, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else if (!reaped_ && pid > 0) {
      ::kill(-pid, SIGKILL);
    }
    if (!killAt_) killAt_ = Clock::now();
  }
  wakeMonitor();
}

void Process::State::shutdown() {
  bool exited;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    exited = status_.has_value();
    control_.reset();  // the keeper sees the end, ends the tree and exits
  }
  if (!exited && detached_) signalGroup(SIGKILL);
  if (monWake_) wakeMonitor();
  if (monitor_.joinable()) monitor_.join();
  if (reaper_.joinable()) reaper_.join();
  // Reap exactly once. The monitor has seen the exit by now, unless it never started (then
  // this waits for the SIGKILL above to take effect).
  if (pid > 0) {
    std::lock_guard lock(mu_);
    if (!reaped_) {
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
  }
}

void Process::State::noteEof() {
  {
    std::lock_guard lock(mu_);
    outEof_ = true;
  }
  out.fd.reset();
  wakeMonitor();
}

Result<std::size_t> Process::State::fill(const Context& ctx) {
  if (rpos_ > 0 && rpos_ == rbuf_.size()) {
    rbuf_.clear();
    rpos_ = 0;
  } else if (rpos_ > kChunk) {
    rbuf_.erase(0, rpos_);
    rpos_ = 0;
  }
  for (;;) {
    if (!out.fd) return 0;
    if (out.noWait.load()) return fillWithoutWaiting();
    const auto ready = out.await(POLLIN, ctx);
    if (ready == Channel::Ready::kCut) {
      out.fd.reset();
      return 0;
    }
    if (ready == Channel::Ready::kNoWait) continue;
    if (ready == Channel::Ready::kCtx) return fail(*ctx.err());
    const std::size_t old = rbuf_.size();
    rbuf_.resize(old + kChunk);
    const ssize_t n = ::read(out.fd.get(), rbuf_.data() + old, kChunk);
    rbuf_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      noteEof();
      return 0;
    }
    if (errno == EAGAIN || errno == EINTR) continue;
    return fail(sysError("read stdout", errno));
  }
}

// Takes what was readable when waiting stopped, and not more: a writer outside the tree that
// keeps writing must not hold the reader.
Result<std::size_t> Process::State::fillWithoutWaiting() {
  if (!lastBytes_) lastBytes_ = readableNow(out.fd.get());
  for (;;) {
    if (*lastBytes_ == 0) break;
    const std::size_t old = rbuf_.size();
    const std::size_t want = std::min(kChunk, *lastBytes_);
    rbuf_.resize(old + want);
    const ssize_t n = ::read(out.fd.get(), rbuf_.data() + old, want);
    rbuf_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) {
      *lastBytes_ -= static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  out.fd.reset();
  return 0;
}

bool Process::State::cutReads() {
  if (!out.isCut.load()) return false;
  // close_stdout() drops output already buffered here too: the reader asked for the end.
  rbuf_.clear();
  rpos_ = 0;
  skipping_ = false;
  out.fd.reset();
  return true;
}

Result<std::size_t> Process::State::read(std::span<char> buf, const Context& ctx) {
  Channel::Use use(out);
  if (cutReads()) return 0;
  if (rpos_ == rbuf_.size()) {
    auto n = fill(ctx);
    if (!n) return fail(n.error());
    if (*n == 0) return 0;
  }
  const std::size_t take = std::min(buf.size(), rbuf_.size() - rpos_);
  std::copy_n(rbuf_.data() + rpos_, take, buf.data());
  rpos_ += take;
  return take;
}

Result<Line> Process::State::readLine(std::size_t max, const Context& ctx) {
  Channel::Use use(out);
  if (cutReads()) return Line{};
  std::size_t scanned = 0;  // bytes after rpos_ known to hold no line feed
  for (;;) {
    const std::string_view pending(rbuf_.data() + rpos_, rbuf_.size() - rpos_);
    const auto nl = pending.find('\n', scanned);
    if (skipping_) {
      // The rest of an over-long line is dropped, chunk by chunk.
      rpos_ += nl == std::string_view::npos ? pending.size() : nl + 1;
      skipping_ = nl == std::string_view::npos;
      scanned = 0;
      if (!skipping_) continue;
    } else if (nl != std::string_view::npos && nl <= max) {
      Line line{Line::kLine, std::string(pending.substr(0, nl))};
      rpos_ += nl + 1;
      return line;
    } else if (pending.size() > max) {
      Line line{Line::kTooLong, std::string(pending.substr(0, max))};
      rpos_ += max;
      skipping_ = true;
      return line;
    } else {
      scanned = pending.size();
    }
    auto n = fill(ctx);
    if (!n) return fail(n.error());
    if (*n == 0) {
      const std::string_view rest(rbuf_.data() + rpos_, rbuf_.size() - rpos_);
      rpos_ = rbuf_.size();
      skipping_ = false;
      if (rest.empty()) return Line{};
      return Line{Line::kLine, std::string(rest)};
    }
  }
}

Status Process::State::writeStdin(std::string_view bytes, const Context& ctx) {
  if (!streamIn_) return fail("write stdin: the child's input is not a stream");
  Channel::Use use(in);
  SigpipeGuard guard;
  while (!bytes.empty()) {
    if (!in.fd) return fail("write stdin: closed");
    const auto ready = in.await(POLLOUT, ctx);
    if (ready == Channel::Ready::kCut) {
      in.fd.reset();
      return fail("write stdin: closed");
    }
    if (ready == Channel::Ready::kCtx) return fail(*ctx.err());
    const ssize_t n = ::write(in.fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail(sysError("write stdin", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<ExitStatus> Process::State::wait(const Context& ctx) {
  // Registered before taking mu_: the callback takes mu_ itself, and may run right here.
  Subscription sub = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return (status_ && errDone_) || ctx.done(); });
  if (status_ && errDone_) return *status_;
  lock.unlock();
  return fail(*ctx.err());
}

Process::Process(std::unique_ptr<State> s) : s_(std::move(s)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    if (s_) s_->shutdown();
    s_ = std::move(o.s_);
  }
  return *this;
}
Process::~Process() {
  if (s_) s_->shutdown();
}

Result<Process> Process::spawn(const SpawnSpec& spec) {
  auto s = std::make_unique<State>(spec);
  if (auto st = s->start(spec); !st) return fail(st.error());
  return Process(std::move(s));
}

pid_t Process::pid() const { return s_->pid; }
void Process::interrupt() { s_->signalGroup(SIGTERM); }
void Process::kill() { s_->killTree(); }
Result<std::size_t> Process::read(std::span<char> buf, const Context& ctx) {
  return s_->read(buf, ctx);
}
Result<Line> Process::readLine(std::size_t max, const Context& ctx) {
  return s_->readLine(max, ctx);
}
void Process::closeStdout() { s_->out.cut(); }
Status Process::writeStdin(std::string_view bytes, const Context& ctx) {
  return s_->writeStdin(bytes, ctx);
}
void Process::closeStdin() { s_->in.cut(); }
std::string Process::stderrTail() const { return s_->tail().text(); }
Result<ExitStatus> Process::wait(const Context& ctx) { return s_->wait(ctx); }
std::optional<ExitStatus> Process::exitStatus() const { return s_->exitStatus(); }

}  // namespace qb::base
