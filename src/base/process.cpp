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

Error sys_error(std::string_view op, int err) {
  return Error(std::string(op) + ": " + ::strerror(err));
}

void signal_fd(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void drain_fd(int fd) {
  std::uint64_t v;
  while (::read(fd, &v, sizeof v) > 0) {
  }
}

Result<UniqueFd> make_eventfd() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(sys_error("eventfd", errno));
  return UniqueFd(fd);
}

// Moves a descriptor above 0..2: a dup2 onto its own number would leave close-on-exec set
// in the child, so a pipe end must never already sit on a standard descriptor.
Status lift(UniqueFd& fd) {
  if (fd.get() > 2) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(sys_error("fcntl", errno));
  fd.reset(moved);
  return {};
}

Status make_pipe(UniqueFd& r, UniqueFd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sys_error("pipe", errno));
  r.reset(fds[0]);
  w.reset(fds[1]);
  if (auto st = lift(r); !st) return st;
  return lift(w);
}

void set_nonblocking(int fd) {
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
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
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
  bool was_pending_ = false;
};

ExitStatus status_of(const siginfo_t& info) {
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
    auto c = make_eventfd();
    if (!c) return fail(c.error());
    auto w = make_eventfd();
    if (!w) return fail(w.error());
    cut_evt = std::move(*c);
    wake = std::move(*w);
    if (fd) set_nonblocking(fd.get());
    return {};
  }
  void cut() {
    if (!cut_evt || is_cut.exchange(true)) return;
    signal_fd(cut_evt.get());  // never drained: wakes every present and later poll
    close_if_cut();
  }
  // Whoever sees the cut after letting go of `use` (or while nobody holds it) closes the fd,
  // so it is closed even when the cut lands while another thread is between uses.
  void close_if_cut() {
    if (is_cut.load() && use.try_lock()) {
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
      c_.close_if_cut();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    Channel& c_;
  };

  // Stops only the waiting: what can be read at once is still read (see Process::read).
  void stop_waiting() {
    if (!wake || no_wait.exchange(true)) return;
    signal_fd(wake.get());
  }

  enum class Ready { io, cut, no_wait, ctx };
  // Caller holds `use`. Waits for `events` on fd, the cut, the end of waiting, or the end of
  // `ctx`.
  Ready await(short events, const Context& ctx) {
    Subscription sub = ctx.on_done([this] { signal_fd(wake.get()); });
    for (;;) {
      if (is_cut.load()) return Ready::cut;
      if (no_wait.load()) return Ready::no_wait;
      if (ctx.done()) return Ready::ctx;
      pollfd p[3] = {{fd.get(), events, 0}, {cut_evt.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return Ready::io;  // the read or write that follows reports the error
      }
      if (p[2].revents) drain_fd(wake.get());
      if (p[1].revents) return Ready::cut;
      if (p[0].revents) return Ready::io;
    }
  }

  std::mutex use;
  UniqueFd fd;  // guarded by `use`
  UniqueFd cut_evt;
  UniqueFd wake;
  std::atomic<bool> is_cut{false};
  std::atomic<bool> no_wait{false};
};

// Bytes that can be read from `fd` right now.
std::size_t readable_now(int fd) {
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
int read_exec_status(int fd) {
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
        kill_release_(spec.kill_release),
        stream_in_(spec.stdin_mode == StdinMode::stream),
        text_(spec.stdin_mode == StdinMode::text ? spec.stdin_text : std::string()),
        tail_(spec.stderr_max) {}

  Status start(const SpawnSpec& spec);
  void shutdown();
  void kill_tree();
  void signal_group(int sig);

  Result<std::size_t> read(std::span<char> buf, const Context& ctx);
  Result<Line> read_line(std::size_t max, const Context& ctx);
  Status write_stdin(std::string_view bytes, const Context& ctx);
  Result<ExitStatus> wait(const Context& ctx);
  std::optional<ExitStatus> exit_status() const {
    std::lock_guard lock(mu_);
    return status_;
  }

  pid_t pid_ = -1;
  Channel out_, in_;
  const TailBuffer& tail() const { return tail_; }

 private:
  void monitor();
  void reaper();
  void record(const ExitStatus& st);
  void observe_exit();
  void finish_stderr();
  void pump_text();
  void wake_monitor() { signal_fd(mon_wake_.get()); }
  Status launch_kept(const SpawnSpec& spec, const ChildEnds& ends);
  Status launch_detached(const SpawnSpec& spec, const ChildEnds& ends);
  void take_ready_stderr();
  // With `out_.use` held: refills the read buffer; 0 at the end.
  Result<std::size_t> fill(const Context& ctx);
  Result<std::size_t> fill_without_waiting();
  bool cut_reads();
  void note_eof();

  const bool detached_;
  const Clock::duration drain_, kill_release_;
  const bool stream_in_;
  const std::string text_;
  std::size_t text_off_ = 0;
  TailBuffer tail_;

  UniqueFd pidfd_;
  UniqueFd control_;  // the keeper's control socket; none for a detached child. Guarded by mu_
  UniqueFd err_fd_;   // monitor only
  UniqueFd text_fd_;  // monitor only
  UniqueFd mon_wake_;
  std::thread monitor_, reaper_;

  std::string rbuf_;  // guarded by out_.use
  std::size_t rpos_ = 0;
  // Once stdout no longer waits: what was readable then, and is still to be taken.
  std::optional<std::size_t> last_bytes_;  // guarded by out_.use
  bool skipping_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ExitStatus> status_;
  std::optional<Clock::time_point> exit_at_, kill_at_;
  bool err_done_ = true;
  bool out_eof_ = false;
  bool stopping_ = false;
  bool reaped_ = false;
};

// Starts the keeper, which starts the program. Everything the keeper touches is made here,
// before fork: after it, the keeper may only make raw system calls.
Status Process::State::launch_kept(const SpawnSpec& spec, const ChildEnds& ends) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail(sys_error("socketpair", errno));
  UniqueFd control(pair[0]), keeper_end(pair[1]);
  UniqueFd status_r, status_w;
  if (auto st = make_pipe(status_r, status_w); !st) return st;
  const ExecArrays exec(spec);
  keeper::Plan plan;
  plan.path = spec.path.c_str();
  plan.argv = exec.argv.data();
  plan.envp = exec.envp.data();
  plan.dir = spec.dir.c_str();
  plan.stdin_fd = ends.in;
  plan.stdout_fd = ends.out;
  plan.stderr_fd = ends.err;
  plan.control_fd = keeper_end.get();
  plan.status_fd = status_w.get();

  const pid_t pid = ::fork();
  if (pid == 0) keeper::run(plan);
  if (pid < 0) return fail(errno_error("start", spec.path, errno));
  keeper_end.reset();
  status_w.reset();
  if (const int err = read_exec_status(status_r.get()); err != 0) {
    control.reset();  // the keeper ends what may have started, and exits
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(errno_error("start", spec.path, err));
  }
  set_nonblocking(control.get());
  control_ = std::move(control);
  pid_ = pid;
  return {};
}

Status Process::State::launch_detached(const SpawnSpec& spec, const ChildEnds& ends) {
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
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  const ExecArrays exec(spec);
  const int rc = ::posix_spawn(&pid_, spec.path.c_str(), &fa, &attr, exec.argv.data(), exec.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    return fail(errno_error("start", spec.path, rc));
  }
  return {};
}

Status Process::State::start(const SpawnSpec& spec) {
  if (spec.path.empty()) return fail("start: no program given");
  if (spec.dir.empty()) return fail("start " + spec.path + ": no working folder given");
  struct stat info {};
  if (::stat(spec.dir.c_str(), &info) != 0) return fail(errno_error("chdir", spec.dir));
  if (!S_ISDIR(info.st_mode)) return fail(errno_error("chdir", spec.dir, ENOTDIR));

  UniqueFd out_r, out_w, err_r, err_w, in_r, in_w;
  if (auto st = make_pipe(out_r, out_w); !st) return st;
  if (spec.stderr_mode == StderrMode::tail) {
    if (auto st = make_pipe(err_r, err_w); !st) return st;
  }
  if (spec.stdin_mode != StdinMode::null) {
    if (auto st = make_pipe(in_r, in_w); !st) return st;
  }
  auto wake = make_eventfd();
  if (!wake) return fail(wake.error());
  mon_wake_ = std::move(*wake);

  ChildEnds ends;
  ends.in = in_r.get();
  ends.out = out_w.get();
  switch (spec.stderr_mode) {
    case StderrMode::tail:
      ends.err = err_w.get();
      break;
    case StderrMode::to_stdout:
      ends.err = out_w.get();
      break;
    case StderrMode::discard:
      break;
  }
  if (auto st = spec.detached ? launch_detached(spec, ends) : launch_kept(spec, ends); !st) return st;

  // From here the child runs: the monitor owns it, and any failure below still ends in it.
  out_w.reset();
  err_w.reset();
  in_r.reset();
  auto out_ok = out_.init(std::move(out_r));
  auto in_ok = in_.init(stream_in_ ? std::move(in_w) : UniqueFd());
  if (spec.stdin_mode == StdinMode::text) {
    text_fd_ = std::move(in_w);
    set_nonblocking(text_fd_.get());
  }
  if (err_r) {
    err_fd_ = std::move(err_r);
    set_nonblocking(err_fd_.get());
    err_done_ = false;
  }
#ifdef SYS_pidfd_open
  if (spec.use_pidfd) {
    const long fd = ::syscall(SYS_pidfd_open, pid_, 0);
    if (fd >= 0) pidfd_.reset(static_cast<int>(fd));
  }
#endif
  try {
    if (!pidfd_) reaper_ = std::thread([this] { reaper(); });
    monitor_ = std::thread([this] { monitor(); });
  } catch (const std::system_error& e) {
    shutdown();
    return fail(sys_error("start " + spec.path + ": thread", e.code().value()));
  }
  if (!out_ok || !in_ok) {
    shutdown();
    return fail((!out_ok ? out_ok : in_ok).error().wrap("start " + spec.path));
  }
  return {};
}

void Process::State::record(const ExitStatus& st) {
  std::lock_guard lock(mu_);
  status_ = st;
  exit_at_ = Clock::now();
  cv_.notify_all();
}

// The status is read without reaping (WNOWAIT): the zombie keeps the pid, and with it the
// group id, reserved until this object reaps it on destruction, so a signal to the group can
// never reach an unrelated process that was given a recycled number.
void Process::State::observe_exit() {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // ECHILD: the app ignores SIGCHLD and the kernel reaped the child itself.
    record(ExitStatus{});
    return;
  }
  if (info.si_pid == 0) return;  // not yet
  record(status_of(info));
}

void Process::State::reaper() {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  record(rc == 0 ? status_of(info) : ExitStatus{});
  wake_monitor();
}

void Process::State::finish_stderr() {
  err_fd_.reset();
  std::lock_guard lock(mu_);
  err_done_ = true;
  cv_.notify_all();
}

// The last of stderr: what can be read at once, no more (a writer may still be at it).
void Process::State::take_ready_stderr() {
  char buf[kChunk];
  for (std::size_t left = readable_now(err_fd_.get()); left > 0;) {
    const ssize_t r = ::read(err_fd_.get(), buf, std::min(left, sizeof buf));
    if (r <= 0) break;
    tail_.write(std::string_view(buf, static_cast<std::size_t>(r)));
    left -= static_cast<std::size_t>(r);
  }
  finish_stderr();
}

void Process::State::pump_text() {
  SigpipeGuard guard;
  while (text_off_ < text_.size()) {
    const ssize_t n = ::write(text_fd_.get(), text_.data() + text_off_, text_.size() - text_off_);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      break;  // the child no longer reads its input
    }
    text_off_ += static_cast<std::size_t>(n);
  }
  text_fd_.reset();
}

void Process::State::monitor() {
  if (text_fd_ && text_.empty()) text_fd_.reset();
  for (;;) {
    bool stopping, exited, eof;
    std::optional<Clock::time_point> exit_at, kill_at;
    {
      std::lock_guard lock(mu_);
      stopping = stopping_;
      exited = status_.has_value();
      eof = out_eof_;
      exit_at = exit_at_;
      kill_at = kill_at_;
    }
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    const auto until = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (exited) {
      const auto drain_end = *exit_at + drain_;
      if (now >= drain_end) {
        // Whatever still holds the pipes is not the child; stop waiting for it, but keep
        // what the child already wrote.
        if (err_fd_) take_ready_stderr();
        text_fd_.reset();
        out_.stop_waiting();
        in_.cut();
      } else {
        until(drain_end);
      }
    }
    if (kill_at && (!(out_.is_cut || out_.no_wait) || err_fd_)) {
      const auto release = *kill_at + kill_release_;
      if (now >= release) {
        out_.stop_waiting();
        if (err_fd_) take_ready_stderr();
      } else {
        until(release);
      }
    }
    if (exited && (stopping || (!err_fd_ && !text_fd_ && (eof || out_.is_cut || out_.no_wait) &&
                                (!stream_in_ || in_.is_cut)))) {
      return;
    }

    pollfd p[4];
    nfds_t n = 0;
    p[n++] = {mon_wake_.get(), POLLIN, 0};
    const int pid_i = (!exited && pidfd_) ? static_cast<int>(n) : -1;
    if (pid_i >= 0) p[n++] = {pidfd_.get(), POLLIN, 0};
    const int err_i = (!stopping && err_fd_) ? static_cast<int>(n) : -1;
    if (err_i >= 0) p[n++] = {err_fd_.get(), POLLIN, 0};
    const int in_i = (!stopping && text_fd_) ? static_cast<int>(n) : -1;
    if (in_i >= 0) p[n++] = {text_fd_.get(), POLLOUT, 0};

    int timeout = -1;
    if (next) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    if (::poll(p, n, timeout) < 0 && errno != EINTR) return;  // cannot happen with valid fds

    if (p[0].revents) drain_fd(mon_wake_.get());
    if (pid_i >= 0 && p[pid_i].revents) observe_exit();
    if (err_i >= 0 && p[err_i].revents) {
      char buf[kChunk];
      const ssize_t r = ::read(err_fd_.get(), buf, sizeof buf);
      if (r > 0) {
        tail_.write(std::string_view(buf, static_cast<std::size_t>(r)));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        finish_stderr();
      }
    }
    if (in_i >= 0 && p[in_i].revents) pump_text();
  }
}

void Process::State::signal_group(int sig) {
  // The group id stays reserved by our unreaped child (see observe_exit), so this is safe
  // until shutdown() reaps it; `reaped_` is only set there.
  std::lock_guard lock(mu_);
  if (!reaped_ && pid_ > 0) ::kill(-pid_, sig);
}

void Process::State::kill_tree() {
  {
    std::lock_guard lock(mu_);
    if (!detached_) {
      // The keeper ends the tree; a SIGKILL to the group would end the keeper first and
      // leave what escaped the group running. A keeper already gone makes this a no-op.
      if (control_) (void)::send(control_.get(), &keeper::kKillRequest, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else if (!reaped_ && pid_ > 0) {
      ::kill(-pid_, SIGKILL);
    }
    if (!kill_at_) kill_at_ = Clock::now();
  }
  wake_monitor();
}

void Process::State::shutdown() {
  bool exited;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    exited = status_.has_value();
    control_.reset();  // the keeper sees the end, ends the tree and exits
  }
  if (!exited && detached_) signal_group(SIGKILL);
  if (mon_wake_) wake_monitor();
  if (monitor_.joinable()) monitor_.join();
  if (reaper_.joinable()) reaper_.join();
  // Reap exactly once. The monitor has seen the exit by now, unless it never started (then
  // this waits for the SIGKILL above to take effect).
  if (pid_ > 0) {
    std::lock_guard lock(mu_);
    if (!reaped_) {
      int st;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
  }
}

void Process::State::note_eof() {
  {
    std::lock_guard lock(mu_);
    out_eof_ = true;
  }
  out_.fd.reset();
  wake_monitor();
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
    if (!out_.fd) return 0;
    if (out_.no_wait.load()) return fill_without_waiting();
    const auto ready = out_.await(POLLIN, ctx);
    if (ready == Channel::Ready::cut) {
      out_.fd.reset();
      return 0;
    }
    if (ready == Channel::Ready::no_wait) continue;
    if (ready == Channel::Ready::ctx) return fail(*ctx.err());
    const std::size_t old = rbuf_.size();
    rbuf_.resize(old + kChunk);
    const ssize_t n = ::read(out_.fd.get(), rbuf_.data() + old, kChunk);
    rbuf_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      note_eof();
      return 0;
    }
    if (errno == EAGAIN || errno == EINTR) continue;
    return fail(sys_error("read stdout", errno));
  }
}

// Takes what was readable when waiting stopped, and not more: a writer outside the tree that
// keeps writing must not hold the reader.
Result<std::size_t> Process::State::fill_without_waiting() {
  if (!last_bytes_) last_bytes_ = readable_now(out_.fd.get());
  for (;;) {
    if (*last_bytes_ == 0) break;
    const std::size_t old = rbuf_.size();
    const std::size_t want = std::min(kChunk, *last_bytes_);
    rbuf_.resize(old + want);
    const ssize_t n = ::read(out_.fd.get(), rbuf_.data() + old, want);
    rbuf_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) {
      *last_bytes_ -= static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  out_.fd.reset();
  return 0;
}

bool Process::State::cut_reads() {
  if (!out_.is_cut.load()) return false;
  // close_stdout() drops output already buffered here too: the reader asked for the end.
  rbuf_.clear();
  rpos_ = 0;
  skipping_ = false;
  out_.fd.reset();
  return true;
}

Result<std::size_t> Process::State::read(std::span<char> buf, const Context& ctx) {
  Channel::Use use(out_);
  if (cut_reads()) return 0;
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

Result<Line> Process::State::read_line(std::size_t max, const Context& ctx) {
  Channel::Use use(out_);
  if (cut_reads()) return Line{};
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
      Line line{Line::line, std::string(pending.substr(0, nl))};
      rpos_ += nl + 1;
      return line;
    } else if (pending.size() > max) {
      Line line{Line::too_long, std::string(pending.substr(0, max))};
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
      return Line{Line::line, std::string(rest)};
    }
  }
}

Status Process::State::write_stdin(std::string_view bytes, const Context& ctx) {
  if (!stream_in_) return fail("write stdin: the child's input is not a stream");
  Channel::Use use(in_);
  SigpipeGuard guard;
  while (!bytes.empty()) {
    if (!in_.fd) return fail("write stdin: closed");
    const auto ready = in_.await(POLLOUT, ctx);
    if (ready == Channel::Ready::cut) {
      in_.fd.reset();
      return fail("write stdin: closed");
    }
    if (ready == Channel::Ready::ctx) return fail(*ctx.err());
    const ssize_t n = ::write(in_.fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail(sys_error("write stdin", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<ExitStatus> Process::State::wait(const Context& ctx) {
  // Registered before taking mu_: the callback takes mu_ itself, and may run right here.
  Subscription sub = ctx.on_done([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return (status_ && err_done_) || ctx.done(); });
  if (status_ && err_done_) return *status_;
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

pid_t Process::pid() const { return s_->pid_; }
void Process::interrupt() { s_->signal_group(SIGTERM); }
void Process::kill() { s_->kill_tree(); }
Result<std::size_t> Process::read(std::span<char> buf, const Context& ctx) {
  return s_->read(buf, ctx);
}
Result<Line> Process::read_line(std::size_t max, const Context& ctx) {
  return s_->read_line(max, ctx);
}
void Process::close_stdout() { s_->out_.cut(); }
Status Process::write_stdin(std::string_view bytes, const Context& ctx) {
  return s_->write_stdin(bytes, ctx);
}
void Process::close_stdin() { s_->in_.cut(); }
std::string Process::stderr_tail() const { return s_->tail().text(); }
Result<ExitStatus> Process::wait(const Context& ctx) { return s_->wait(ctx); }
std::optional<ExitStatus> Process::exit_status() const { return s_->exit_status(); }

}  // namespace qb::base
