// Process entry: clean the arguments, build the dependency record, relay the interrupt and
// termination signals into the root cancellation, and dispatch one command.

#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "app/deps.hpp"
#include "state/dirs.hpp"

namespace {

std::string homeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// Signals are taken by one thread with sigwait, so cancellation runs in ordinary code rather
// than in a signal handler. SIGUSR1 from main ends the relay.
class SignalRelay {
 public:
  explicit SignalRelay(qb::Context root) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this, root] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0 || sig == SIGUSR1) return;
        root.cancel();
      }
    });
  }
  ~SignalRelay() {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }

 private:
  sigset_t set_{};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = qb::cleanArgs(std::vector<std::string>(argv + 1, argv + argc));
  const std::string home = homeFolder();
  // A broken pipe to a child or a closed terminal is an error value, not a reason to die.
  ::signal(SIGPIPE, SIG_IGN);

  qb::deps d = qb::newDeps("linux", home, nullptr);
  if (args.empty() || (args.size() == 1 && args[0].empty())) {
    // Started plainly while a paired instance runs: let that one show its window, unless this
    // copy is newer and should replace it.
    if (qb::askOpenWindow(d.dir()) && !qb::newerThanInstalled(d, d.dir())) return 0;
  }
  qb::prodHooks(d);

  qb::Context root = qb::Context::background().with_cancel();
  int code = 0;
  {
    SignalRelay relay(root);
    code = qb::dispatch(root, d, args);
  }
  return code;
}
