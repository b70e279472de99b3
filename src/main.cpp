// Process entry: clean the arguments, build the dependency record, relay the interrupt and
// termination signals into the root cancellation, and dispatch one command.

#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/cli/commands.hpp"
#include "app/core/deps.hpp"
#include "app/window/markers.hpp"
#include "app/window/run_window.hpp"
#include "appfiles/dirs.hpp"
#include "consts/consts.hpp"
#include "platform/linux/linux_platform.hpp"

namespace {

std::string homeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// Signals are taken by one thread with sigwait, so cancellation runs in ordinary code rather
// than in a signal handler. The relay ends only when its owner asks: SIGUSR1 wakes the thread,
// but any other process can send SIGUSR1 too, so the flag set before the owner's own wake-up
// is what ends it. A stray SIGUSR1 is taken and dropped.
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
        if (sigwait(&set_, &sig) != 0) return;
        if (sig != SIGUSR1) {
          root.cancel();
        } else if (ending_.load()) {
          return;
        }
      }
    });
  }
  ~SignalRelay() {
    ending_.store(true);
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }

 private:
  sigset_t set_{};
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // First, so every thread started later inherits the mask and a stray signal can only ever
  // reach the relay's sigwait, never a default action in some other thread.
  qb::Context root = qb::Context::background().withCancel();
  SignalRelay relay(root);

  std::vector<std::string> args = qb::cleanArgs(std::vector<std::string>(argv + 1, argv + argc));
  const std::string home = homeFolder();
  // A broken pipe to a child or a closed terminal is an error value, not a reason to die.
  ::signal(SIGPIPE, SIG_IGN);

  // A build whose update keys are damaged would trust nothing, or the wrong thing: it does not
  // start at all.
  if (auto keys = qb::consts::decodeKeys(qb::consts::updateSource([](const std::string& n) {
                                           const char* v = std::getenv(n.c_str());
                                           return std::string(v ? v : "");
                                         }).keyTexts);
      !keys) {
    std::fprintf(stderr, "%s\n", keys.error().text().c_str());
    return 2;
  }

  qb::Deps d = qb::newDeps(std::make_shared<qb::platform::LinuxPlatform>(home), home);
  if (args.empty() || (args.size() == 1 && args[0].empty())) {
    // Started plainly while a paired instance runs: let that one show its window, unless this
    // copy is newer and should replace it.
    if (qb::askOpenWindow(d.dir()) && !qb::newerThanInstalled(d, d.dir())) return 0;
  }
  // `run` shows its window beside the app where this session can show one.
  if (!args.empty() && args[0] == "run" && d.canWindow) d.window = qb::runWindow;
  return qb::dispatch(root, d, args);
}
