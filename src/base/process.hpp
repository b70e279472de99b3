#pragma once
// A child process on POSIX. It runs in a process group of its own so that interrupt() and
// kill() reach everything it started; its environment and working folder are always given
// explicitly; it is reaped exactly once, by the object's own monitor.
//
// Output is bounded in time as well as in memory. Once the child has exited, its output may
// drain for `drain` more (a grandchild that keeps a pipe open would otherwise hang the
// reader forever); after that the pipes are closed and reads report the end. After kill(),
// stdout and stderr are cut `kill_release` later even when something outside the group
// still holds them, so a reader blocked on stdout is released.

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
  null,    // /dev/null
  text,    // `stdin_text`, written by the process's monitor, then closed
  stream,  // a pipe the caller fills with write_stdin() and ends with close_stdin()
};

enum class StderrMode {
  tail,       // read into a tail buffer of `stderr_max` bytes (stderr_tail())
  to_stdout,  // the same pipe as stdout
  discard,    // /dev/null
};

struct SpawnSpec {
  std::string path;               // the program; no PATH search is done
  std::vector<std::string> args;  // arguments after the program name, passed as they are
  std::vector<std::string> env;   // the child's whole environment (NAME=value); nothing inherited
  std::string dir;                // working folder; required
  StdinMode stdin_mode = StdinMode::null;
  std::string stdin_text;
  StderrMode stderr_mode = StderrMode::tail;
  std::size_t stderr_max = 4096;
  std::chrono::milliseconds drain{5000};
  std::chrono::milliseconds kill_release{3000};
  bool use_pidfd = true;  // false forces the portable reaper thread (tests cover both)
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
    line,      // `text` is one line without its line feed (the last may lack one)
    too_long,  // the line was longer than the limit: `text` holds its first `max` bytes and
               // the rest of that line is skipped by the next read
    end,       // no more output
  };
  Kind kind = end;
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
  // Kills the group and reaps the child when it is still running; never leaves a zombie.
  ~Process();

  pid_t pid() const;

  // SIGTERM to the group.
  void interrupt();
  // SIGKILL to the group; also schedules the output cut of `kill_release`.
  void kill();

  // Up to buf.size() bytes of stdout; 0 at the end (or once cut). Blocks until data, the end,
  // or `ctx` ends (its error). One reader at a time; read() and read_line() share a buffer.
  Result<std::size_t> read(std::span<char> buf, const Context& ctx = {});
  // The next stdout line, at most `max` bytes held at any time.
  Result<Line> read_line(std::size_t max, const Context& ctx = {});
  // Stops reading stdout: the pipe is closed, so a child still writing gets EPIPE.
  void close_stdout();

  // StdinMode::stream only: writes all of `bytes` unless the child's input is gone (error).
  Status write_stdin(std::string_view bytes, const Context& ctx = {});
  // The child sees the end of its input.
  void close_stdin();

  // The kept end of stderr (StderrMode::tail).
  std::string stderr_tail() const;

  // Blocks until the child has been reaped and its stderr has drained (bounded by `drain`),
  // or `ctx` ends (its error; the child is left running). May be called again.
  Result<ExitStatus> wait(const Context& ctx = {});
  // The status once reaped, without waiting.
  std::optional<ExitStatus> exit_status() const;

  class State;

 private:
  explicit Process(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace qb::base
