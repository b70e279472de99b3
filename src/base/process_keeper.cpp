// Built without sanitizers (see src/base/CMakeLists.txt): this code runs in a child forked
// from a many-threaded process, where an intercepted call could wait for ever on a lock that
// a thread of the parent held at the moment of the fork. Only raw system calls are made;
// signal sets are the kernel's 64-bit masks; every buffer is on the stack.

#include "base/process_keeper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace qb::base::keeper {
namespace {

constexpr int kFirstFree = kStatusFd + 1;
constexpr int kMaxSignal = 64;

using KSigset = std::uint64_t;  // bit sig-1 stands for signal sig
constexpr long kSigsetSize = sizeof(KSigset);

KSigset bit(int sig) { return KSigset{1} << (sig - 1); }

template <class T>
long arg(T v) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<long>(v);
  } else if constexpr (std::is_null_pointer_v<T>) {
    return 0;
  } else {
    return static_cast<long>(v);
  }
}

// One system call: its result, or -errno. Arguments are widened to long first, since the
// variadic syscall() reads every one as a long.
template <class... A>
long sys(long nr, A... a) {
  const long r = ::syscall(nr, arg(a)...);
  return r == -1 ? -errno : r;
}

[[noreturn]] void exitNow(int code) {
  for (;;) ::syscall(SYS_exit_group, static_cast<long>(code));
}

void closeFd(int fd) { (void)sys(SYS_close, fd); }

// Reports why the program could not be started, then gives up.
[[noreturn]] void failStart(int statusFd, long negErrno) {
  const int err = static_cast<int>(-negErrno);
  (void)sys(SYS_write, statusFd, &err, sizeof err);
  exitNow(127);
}

long setMask(int how, KSigset mask) {
  return sys(SYS_rt_sigprocmask, how, &mask, nullptr, kSigsetSize);
}

// The default action for `sig`. A zeroed record reads the same whether or not the kernel's
// layout has a restorer member: handler SIG_DFL, no flags, an empty mask.
void defaultAction(int sig) {
  struct {
    void* handler;
    unsigned long flags;
    void* restorer;
    KSigset mask;
  } action{};
  (void)sys(SYS_rt_sigaction, sig, &action, nullptr, kSigsetSize);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A pid written in decimal and ended by a NUL; -1 when it is not one.
long parsePid(const char* s) {
  long v = 0;
  if (!isDigit(*s)) return -1;
  for (; *s; ++s) {
    if (!isDigit(*s) || v > 100'000'000) return -1;
    v = v * 10 + (*s - '0');
  }
  return v;
}

// Calls fn(number, name, folder's fd) for each entry of the folder `path` named by a decimal
// number (the processes in /proc, the descriptors in /proc/self/fd). False when it cannot be
// opened.
template <class Fn>
bool forEachNumbered(const char* path, Fn fn) {
  const long dir = sys(SYS_openat, AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(struct dirent64) char buf[4096];
  for (;;) {
    const long got = sys(SYS_getdents64, dir, buf, sizeof buf);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
      off += d->d_reclen;
      const long n = parsePid(d->d_name);
      if (n >= 0) fn(n, d->d_name, dir);
    }
  }
  closeFd(static_cast<int>(dir));
  return true;
}

// The parent of `pid` from /proc/<pid>/stat, or -1.
long parentOf(const char* pid) {
  char path[64] = "/proc/";
  std::size_t n = 6;
  for (const char* s = pid; *s && n < sizeof path - 8; ++s) path[n++] = *s;
  for (const char* s = "/stat"; *s; ++s) path[n++] = *s;
  path[n] = '\0';
  const long fd = sys(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  const long got = sys(SYS_read, fd, buf, sizeof buf);
  closeFd(static_cast<int>(fd));
  if (got <= 0) return -1;
  // "pid (comm) state ppid ...": the name may hold anything, so look after its last ')'.
  long closeParen = -1;
  for (long i = 0; i < got; ++i) {
    if (buf[i] == ')') closeParen = i;
  }
  long i = closeParen + 4;  // ") S "
  if (closeParen < 0 || i >= got) return -1;
  long v = 0;
  for (; i < got && isDigit(buf[i]); ++i) v = v * 10 + (buf[i] - '0');
  return v;
}

void killPid(long pid) { (void)sys(SYS_kill, pid, SIGKILL); }

// SIGKILL to every child of the keeper. Children cannot be reaped by anyone else, so their
// numbers cannot be reused under us. False when /proc cannot tell who they are.
bool killChildren(long self) {
  const long list = sys(SYS_openat, AT_FDCWD, "/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (list >= 0) {
    char buf[1024];
    long pid = 0;
    bool inNumber = false;
    for (;;) {
      const long got = sys(SYS_read, list, buf, sizeof buf);
      if (got <= 0) break;
      for (long i = 0; i < got; ++i) {
        if (isDigit(buf[i])) {
          pid = pid * 10 + (buf[i] - '0');
          inNumber = true;
        } else if (inNumber) {
          killPid(pid);
          pid = 0;
          inNumber = false;
        }
      }
    }
    if (inNumber) killPid(pid);
    closeFd(static_cast<int>(list));
    return true;
  }
  // Kernels built without the children file: look through every process.
  return forEachNumbered("/proc", [self](long pid, const char* name, long) {
    if (pid > 0 && pid != self && parentOf(name) == self) killPid(pid);
  });
}

// Closes every descriptor from `from` up, for kernels without close_range.
void closeFrom(int from) {
  (void)forEachNumbered("/proc/self/fd", [from](long fd, const char*, long dir) {
    if (fd >= from && fd != dir) closeFd(static_cast<int>(fd));
  });
}

// Puts stdin, stdout, stderr, the control end and the status end on 0..4 and closes every
// other descriptor the app had open. Each end is first copied above 4, so one that already
// sits on a target number cannot be overwritten before it is moved.
void arrangeFds(const Plan& plan) {
  int src[kFirstFree] = {plan.stdinFd, plan.stdoutFd, plan.stderrFd, plan.controlFd, plan.statusFd};
  const int nullFlags[kFirstFree] = {O_RDONLY, O_WRONLY, O_WRONLY, 0, 0};
  int high[kFirstFree];
  for (int i = 0; i < kFirstFree; ++i) {
    long fd = src[i];
    if (fd < 0) {
      fd = sys(SYS_openat, AT_FDCWD, "/dev/null", nullFlags[i] | O_CLOEXEC);
      if (fd < 0) failStart(plan.statusFd, fd);
      src[i] = static_cast<int>(fd);
    }
    const long copy = sys(SYS_fcntl, fd, F_DUPFD_CLOEXEC, kFirstFree);
    if (copy < 0) failStart(plan.statusFd, copy);
    high[i] = static_cast<int>(copy);
  }
  for (int i = 0; i < kFirstFree; ++i) {
    // Only the status end keeps close-on-exec: the program must not see it.
    const long r = sys(SYS_dup3, high[i], i, i == kStatusFd ? O_CLOEXEC : 0);
    if (r < 0) failStart(plan.statusFd, r);
  }
  if (sys(SYS_close_range, kFirstFree, ~0U, 0) < 0) closeFrom(kFirstFree);
}

// The program's side of the second fork: plain signal state, only 0..2 open, then exec.
[[noreturn]] void startProgram(const Plan& plan) {
  // Ignored signals would survive exec (the app ignores SIGPIPE), and so would the mask.
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) defaultAction(sig);
  }
  (void)setMask(SIG_SETMASK, 0);
  closeFd(kControlFd);
  if (const long r = sys(SYS_chdir, plan.dir); r < 0) failStart(kStatusFd, r);
  const long r = sys(SYS_execve, plan.path, plan.argv, plan.envp);
  failStart(kStatusFd, r);
}

struct Tree {
  long program = -1;
  bool programDone = false;
  int status = 0;  // the program's wait status once done

  void note(long pid, int st) {
    if (pid != program) return;
    programDone = true;
    status = st;
  }
  // Reaps whatever has ended, without waiting.
  void reapReady() {
    int st = 0;
    for (long pid; (pid = sys(SYS_wait4, -1, &st, WNOHANG | __WALL, nullptr)) > 0;) note(pid, st);
  }
  // Kills and reaps every descendant. Those that escaped into sessions or groups of their
  // own become the keeper's children when their parents die, and are found in the next round.
  void endAll(long self) {
    for (;;) {
      if (!programDone) killPid(program);
      if (!killChildren(self)) {
        // Nothing tells who the others are; end at least the program.
        while (!programDone) {
          int st = 0;
          const long pid = sys(SYS_wait4, program, &st, __WALL, nullptr);
          if (pid == program) note(pid, st);
          if (pid < 0 && pid != -EINTR) break;
        }
        reapReady();
        return;
      }
      int st = 0;
      const long pid = sys(SYS_wait4, -1, &st, __WALL, nullptr);
      if (pid == -EINTR) continue;
      if (pid < 0) return;  // ECHILD: none left
      note(pid, st);
      reapReady();
    }
  }
};

// Ends the keeper the way the program ended, so the app sees the program's own status.
[[noreturn]] void exitLike(const Tree& tree) {
  if (!tree.programDone) exitNow(127);
  if (WIFEXITED(tree.status)) exitNow(WEXITSTATUS(tree.status));
  const int sig = WTERMSIG(tree.status);
  // The program's signal may dump core; a copy of the app's memory must not.
  const struct {
    std::uint64_t cur, max;
  } noCore{0, 0};
  (void)sys(SYS_prlimit64, 0, RLIMIT_CORE, &noCore, nullptr);
  (void)sys(SYS_prctl, PR_SET_DUMPABLE, 0, 0, 0, 0);
  defaultAction(sig);
  // Only this signal is unblocked: a SIGTERM that interrupt() left pending stays blocked.
  (void)setMask(SIG_UNBLOCK, bit(sig));
  (void)sys(SYS_kill, sys(SYS_getpid), sig);
  exitNow(128 + sig);
}

// One line of /proc/self/maps, as far as the drop needs it:
// "start-end perms offset dev inode path".
struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  char perms[4] = {};
  unsigned long inode = 0;

  bool holds(std::uintptr_t addr) const { return addr >= start && addr < end; }
};

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads the maps a byte at a time, so a line split across reads, or a path of any length,
// needs no buffer of its own.
class MapsParser {
 public:
  enum class Step { kMore, kLineDone, kMalformed };

  Step feed(char c) {
    switch (field_) {
      case Field::kStart:
        if (c == '-' && digits_ > 0) return next(Field::kEnd);
        return addHex(line_.start, c);
      case Field::kEnd:
        if (c == ' ' && digits_ > 0) return next(Field::kPerms);
        return addHex(line_.end, c);
      case Field::kPerms:
        if (digits_ == 4) return c == ' ' ? next(Field::kOffset) : Step::kMalformed;
        if (c == ' ' || c == '\n') return Step::kMalformed;
        line_.perms[digits_++] = c;
        return Step::kMore;
      case Field::kOffset:
        if (c == ' ' && digits_ > 0) return next(Field::kDev);
        return hexValue(c) >= 0 ? (++digits_, Step::kMore) : Step::kMalformed;
      case Field::kDev:
        if (c == ' ' && digits_ > 0) return next(Field::kInode);
        return hexValue(c) >= 0 || c == ':' ? (++digits_, Step::kMore) : Step::kMalformed;
      case Field::kInode:
        if ((c == ' ' || c == '\n') && digits_ > 0)
          return c == ' ' ? next(Field::kPath) : endLine();
        if (!isDigit(c) || digits_ >= 19) return Step::kMalformed;
        line_.inode = line_.inode * 10 + static_cast<unsigned long>(c - '0');
        ++digits_;
        return Step::kMore;
      case Field::kPath:
        return c == '\n' ? endLine() : Step::kMore;
    }
    return Step::kMalformed;
  }
  // The line that feed() has just completed.
  const Mapping& line() const { return done_; }

 private:
  enum class Field { kStart, kEnd, kPerms, kOffset, kDev, kInode, kPath };

  Step next(Field f) {
    field_ = f;
    digits_ = 0;
    return Step::kMore;
  }
  Step addHex(std::uintptr_t& v, char c) {
    const int d = hexValue(c);
    if (d < 0 || digits_ >= 16) return Step::kMalformed;
    v = v * 16 + static_cast<std::uintptr_t>(d);
    ++digits_;
    return Step::kMore;
  }
  Step endLine() {
    done_ = line_;
    line_ = Mapping{};
    next(Field::kStart);
    return Step::kLineDone;
  }

  Field field_ = Field::kStart;
  int digits_ = 0;
  Mapping line_;
  Mapping done_;
};

// Addresses whose mappings the keeper still uses after the drop.
struct Kept {
  std::uintptr_t stack = 0;   // the current stack
  std::uintptr_t thread = 0;  // the thread pointer: the TCB, with the stack-protector canary
  std::uintptr_t error = 0;   // errno, in the thread's static TLS

  bool covers(const Mapping& m) const {
    return m.holds(stack) || m.holds(thread) || m.holds(error);
  }
};

// Only anonymous private writable memory is dropped. A private mapping of a file is the
// data of a program or library: dropping it would bring back the file's bytes and undo the
// relocations that the keeper's calls go through; it is small anyway. Shared mappings are
// the app's own as much as the keeper's, and read-only ones never grow by copy-on-write.
bool droppable(const Mapping& m, const Kept& kept) {
  const bool writable = m.perms[1] == 'w';
  const bool isPrivate = m.perms[3] == 'p';
  return writable && isPrivate && m.inode == 0 && m.end > m.start && !kept.covers(m);
}

// The keeper is a fork of the app: every page the app changes while the keeper lives would
// stay behind in the keeper as a private copy, so over a long command the keeper grows toward
// a copy of the app's heap. Once the program has its own copy-on-write view, the keeper gives
// its copy of the app's memory back to the kernel; from here on it reads only its stack,
// constants and its thread's TLS. When the maps cannot be read whole, what was read is
// dropped and the rest is kept: a bigger keeper, never a broken one.
void dropAppMemory() {
  int stackMarker = 0;
  Kept kept;
  kept.stack = reinterpret_cast<std::uintptr_t>(&stackMarker);
  kept.thread = reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
  // Taking errno's address also binds the lazy call that finds it now, while the loader's
  // data that such binding reads is still there.
  kept.error = reinterpret_cast<std::uintptr_t>(&errno);

  const long maps = sys(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return;
  MapsParser parser;
  char buf[1024];
  for (bool reading = true; reading;) {
    const long got = sys(SYS_read, maps, buf, sizeof buf);
    if (got == -EINTR) continue;
    if (got <= 0) break;
    for (long i = 0; i < got && reading; ++i) {
      switch (parser.feed(buf[i])) {
        case MapsParser::Step::kMore:
          break;
        case MapsParser::Step::kLineDone:
          if (const Mapping& m = parser.line(); droppable(m, kept)) {
            (void)sys(SYS_madvise, m.start, m.end - m.start, MADV_DONTNEED);
          }
          break;
        case MapsParser::Step::kMalformed:
          reading = false;
          break;
      }
    }
  }
  closeFd(static_cast<int>(maps));
}

}  // namespace

void run(const Plan& plan) {
  // Blocked, never handled: the app's handlers were copied by fork, and interrupt()'s
  // SIGTERM to the group must reach the program without ending the keeper.
  (void)setMask(SIG_SETMASK, ~KSigset{0});
  // A session of its own: no controlling terminal, and a group that interrupt() can reach.
  if (const long r = sys(SYS_setsid); r < 0) failStart(plan.statusFd, r);
  if (const long r = sys(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); r < 0)
    failStart(plan.statusFd, r);
  arrangeFds(plan);
  const KSigset chld = bit(SIGCHLD);
  const long sigfd = sys(SYS_signalfd4, -1, &chld, kSigsetSize, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd < 0) failStart(kStatusFd, sigfd);

  Tree tree;
  tree.program = sys(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (tree.program == 0) startProgram(plan);
  if (tree.program < 0) failStart(kStatusFd, tree.program);
  // The pipes belong to the program now: the app sees their end when the program's tree
  // ends, and the exec status ends with the exec.
  for (int fd = 0; fd <= 2; ++fd) closeFd(fd);
  closeFd(kStatusFd);
  // `plan` points into the app's memory: it must not be read after this.
  dropAppMemory();

  const long self = sys(SYS_getpid);
  for (;;) {
    pollfd p[2] = {{kControlFd, POLLIN, 0}, {static_cast<int>(sigfd), POLLIN, 0}};
    const long r = sys(SYS_ppoll, p, 2, nullptr, nullptr, 0);
    if (r < 0 && r != -EINTR) break;  // cannot watch any more: end everything
    if (p[1].revents) {
      signalfd_siginfo info;
      while (sys(SYS_read, sigfd, &info, sizeof info) > 0) {
      }
      tree.reapReady();
      if (tree.programDone) break;
    }
    if (p[0].revents) {
      char c = 0;
      const long n = sys(SYS_read, kControlFd, &c, 1);
      // A kill request, or the app's end of the socket is gone (closed, or the app died).
      if (n == 0 || (n == 1 && c == kKillRequest) || (n < 0 && n != -EINTR && n != -EAGAIN)) break;
    }
  }
  tree.endAll(self);
  exitLike(tree);
}

}  // namespace qb::base::keeper
