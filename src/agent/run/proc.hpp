#pragma once
// One engine child as the rest of the module sees it. `spawn` makes the real one on the
// base process layer; tests and the dependency record may put their own in its place.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/cmd.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/inbox.hpp"
#include "base/process.hpp"

namespace qb::agent {

// A started child. Stopping reaches its whole process group.
class Proc {
 public:
  virtual ~Proc() = default;
  // Asks the child (and its group) to stop.
  virtual Status interrupt() = 0;
  // Forces it; a reader blocked on standard output is released shortly after even when a
  // grandchild outside the group still holds the pipe.
  virtual Status kill() = 0;
  // The kept end of standard error (at most 4096 bytes).
  virtual std::string stderrTail() const = 0;
  // Standard output: raw bytes (0 at the end), or one line of at most `max` bytes.
  virtual Result<std::size_t> read(std::span<char> buf, const Context& ctx) = 0;
  virtual Result<base::Line> readLine(std::size_t max, const Context& ctx) = 0;
  // Stops reading standard output; a child still writing gets EPIPE.
  virtual void closeStdout() = 0;
  // Blocks until the child exits and its output has drained (bounded), or `ctx` ends.
  virtual Result<base::ExitStatus> wait(const Context& ctx) = 0;
};

using SpawnFn = std::function<Result<std::unique_ptr<Proc>>(const Cmd&)>;

// Starts `cmd` as a child in a process group of its own: standard output a pipe, standard
// error kept in a 4096-byte tail, output drain after exit bounded by 5 s, and (on Windows) a
// batch shim prepared by `prepBatch` first. An argument that cannot be passed exactly is an
// error, and nothing is started.
Result<std::unique_ptr<Proc>> spawn(const Cmd& cmd);

// An in-memory pipe to use as `Cmd::input`: Write adds bytes, Close ends the stream (a reader
// then sees the end once the bytes are taken). Writes after Close are dropped.
class InputPipe final : public InputStream {
 public:
  void write(std::string_view bytes);
  void close();
  Result<std::size_t> read(std::span<char> buf, const Context& ctx) override;

 private:
  std::mutex mu_;
  base::Doorbell more_;  // rung on a write or the close
  std::string buf_;
  bool closed_ = false;
};

}  // namespace qb::agent
