#pragma once
// A child process on POSIX. Its environment and working folder are always given explicitly;
// it is reaped exactly once, by the object's own monitor.
//
// Containment. A contained child (the default) is started through a keeper: a small process
// forked from the app that never execs. The keeper starts a new session (no controlling
// terminal, so nothing can stop on SIGTTIN, write to the person's terminal or wait for a
// password on /dev/tty), becomes a child subreaper, and starts the program with only its
// standard descriptors open. Whatever the program starts stays below the keeper, even after
// `setsid`, `set -m` or a daemon's double fork: orphans are re-parented to it. When the program
// ends, when kill() asks, or when the app goes away (its end of the keeper's control socket
// closes, also on SIGKILL), the keeper kills and reaps every descendant and then exits the way
// the program did, so callers see the program's own status. pid() is the keeper's: it leads
// the group the program runs in, so interrupt() (SIGTERM to the group) reaches the program
// while the keeper, which blocks it, stays to clean up.
//   Why not a cgroup: the user's systemd may be absent, and a scope costs D-Bus round trips at
// every start. Why not PR_SET_PDEATHSIG alone: it fires when the spawning thread ends (our task
// threads do), and it reaches only the direct child, never what escaped from it.
//   The keeper is a copy-on-write copy of the app made by fork(), so it would keep every page
// the app changes while it lives. Once the program is started, it gives back its anonymous
// private memory (the heap and every anonymous mapping) but for the mappings of its own stack
// and TLS; what stays is those and the small data segments of the app and its libraries.
//
// A detached child (SpawnSpec::detached) is meant to outlive its start, like the browser that
// xdg-open launches: it gets a new session and only descriptors 0..2, but no keeper, so
// nothing ends what it leaves behind.
//
// Output is bounded in time as well as in memory. Once the child has exited, its output may
// drain for `drain` more (something outside the tree that holds a pipe would otherwise hang
// the reader forever); after that the reader no longer waits: output already read or readable
// without waiting is still delivered, then reads report the end. After kill(), the same
// happens to stdout and stderr `killRelease` later, so a reader blocked on stdout is released.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace qb::base {

enum class StdinMode {
  kNull,    // /dev/null
  kText,    // `stdinText`, written by the process's monitor, then closed
  kStream,  // a pipe the caller fills with write_stdin() and ends with close_stdin()
};

enum class StderrMode {
  kTail,      // read into a tail buffer of `stderrMax` bytes (stderr_tail())
  kToStdout,  // the same pipe as stdout
  kDiscard,   // /dev/null
};

struct SpawnSpec {
  std::string path;               // the program; no PATH search is done
  std::vector<std::string> args;  // arguments after the program name, passed as they are
  std::vector<std::string> env;   // the child's whole environment (NAME=value); nothing inherited
  std::string dir;                // working folder; required
  StdinMode stdinMode = StdinMode::kNull;
  std::string stdinText;
  StderrMode stderrMode = StderrMode::kTail;
  std::size_t stderrMax = 4096;
  std::chrono::milliseconds drain{5000};
  std::chrono::milliseconds killRelease{3000};
  bool usePidfd = true;   // false forces the portable reaper thread (tests cover both)
  bool detached = false;  // no keeper: what the child starts may outlive it (see above)
};

struct ExitStatus {
  int code = -1;   // the exit code, or -1 when ended by a signal
  int signal = 0;  // the ending signal, 0 for a normal exit

  bool success() const { return signal == 0 && code == 0; }
  // "exit status 3" or "signal: killed".
  std::string describe() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct Line {
  enum Kind {
    kLine,     // `text` is one line without its line feed (the last may lack one)
    kTooLong,  // the line was longer than the limit: `text` holds its first `max` bytes and
               // the rest of that line is skipped by the next read
    kEnd,      // no more output
  };
  Kind kind = kEnd;
  std::string text;
};

class Process {
 public:
  // Starts the child. Fails, with nothing left running, when the program cannot be started,
  // the folder is missing or a pipe cannot be made.
  static Result<Process> spawn(const SpawnSpec& spec);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Ends the child's whole tree (a detached child's group) when it still runs, and reaps it;
  // never leaves a zombie.
  ~Process();

  pid_t pid() const;

  // SIGTERM to the group.
  void interrupt();
  // SIGKILL to the whole tree (a detached child: to its group); also schedules the output
  // release of `killRelease`.
  void kill();

  // Up to buf.size() bytes of stdout; 0 at the end (or once closed). Blocks until data, the end,
  // or `ctx` ends (its error). One reader at a time; read() and read_line() share a buffer.
  Result<std::size_t> read(std::span<char> buf, const Context& ctx = {});
  // The next stdout line, at most `max` bytes held at any time.
  Result<Line> readLine(std::size_t max, const Context& ctx = {});
  // Stops reading stdout: the pipe is closed, so a child still writing gets EPIPE.
  void closeStdout();

  // StdinMode::stream only: writes all of `bytes` unless the child's input is gone (error).
  Status writeStdin(std::string_view bytes, const Context& ctx = {});
  // The child sees the end of its input.
  void closeStdin();

  // The kept end of stderr (StderrMode::tail).
  std::string stderrTail() const;

  // Blocks until the child has been reaped and its stderr has drained (bounded by `drain`),
  // or `ctx` ends (its error; the child is left running). May be called again.
  Result<ExitStatus> wait(const Context& ctx = {});
  // The status once reaped, without waiting.
  std::optional<ExitStatus> exitStatus() const;

  class State;

 private:
  explicit Process(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace qb::base
