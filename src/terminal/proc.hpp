#pragma once
// One running shell command: its output copied into a Writer by one task, its exit awaited
// by another, and a wait that ends it on cancellation and never hangs on a pipe that some
// left-over process still holds.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/signal.hpp"
#include "terminal/shell.hpp"
#include "terminal/writer.hpp"

namespace qb::terminal {

// How long `wait` gives the output copy once the process is gone: `copyWait` for the pipe to
// reach its end, then, with the read end closed, `closeWait` for the copier to finish.
struct Bounds {
  std::chrono::milliseconds copyWait{2000};
  std::chrono::milliseconds closeWait{2000};
};

class Proc {
 public:
  struct Waited {
    int exitCode = -1;       // -1 when the process did not exit on its own
    bool cancelled = false;  // the token ended the wait
  };

  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  // Ends whatever still runs in the process group and joins both tasks.
  ~Proc();

  // Waits for the exit or for `ctx`. When `ctx` comes first the group gets SIGTERM, then,
  // `grace` later, SIGKILL, and `grace` more is allowed for the exit. Then the output copy is
  // given the `Bounds`. Returns within 2 × grace + copyWait + closeWait of `ctx` ending.
  Waited wait(const Context& ctx, std::chrono::milliseconds grace);

  pid_t pid() const { return pid_; }

 private:
  friend Result<std::unique_ptr<Proc>> start(const Shell&, const std::vector<std::string>&,
                                             const RunReq&, std::shared_ptr<Writer>, Bounds);
  Proc(base::Process p, std::shared_ptr<Writer> writer, Bounds bounds);
  void copier();
  void waiter();

  base::Process process_;
  pid_t pid_;
  std::shared_ptr<Writer> writer_;
  Bounds bounds_;
  Context stop_;  // ends both tasks when the object goes

  base::Signal copied_;
  base::Signal exited_;
  int exit_ = -1;

  std::thread copier_, waiter_;
};

// Starts `sh` with the command in `req.Cwd` (the app's own folder when empty), with exactly
// `env` minus the app's secrets, standard error joined to standard output unless
// `req.noStderr`. Everything it prints goes to `writer`.
Result<std::unique_ptr<Proc>> start(const Shell& sh, const std::vector<std::string>& env,
                                    const RunReq& req, std::shared_ptr<Writer> writer,
                                    Bounds bounds = {});

}  // namespace qb::terminal
