#pragma once
// The keeper: the small process that stands between the app and every contained child (see
// process.hpp for why it exists). It is entered right after fork() in a process that may hold
// locks of threads that no longer exist, so it runs on raw system calls alone: no allocation,
// no C++ library, no sanitizer runtime, and it never returns.

#include <sys/types.h>

namespace qb::base::keeper {

// Where the keeper puts the ends it hands on; everything else is closed.
inline constexpr int kControlFd = 3;  // the app's control socket: 'K' or its end = kill all
inline constexpr int kStatusFd = 4;   // exec status: an errno, or the end when exec happened
// The byte that asks the keeper to end the whole tree.
inline constexpr char kKillRequest = 'K';

// Everything the keeper needs, prepared before fork. Descriptors are the parent's numbers.
struct Plan {
  const char* path = nullptr;  // the program
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // working folder of the program
  int stdinFd = -1;           // -1: /dev/null
  int stdoutFd = -1;
  int stderrFd = -1;  // -1: /dev/null
  int controlFd = -1;
  int statusFd = -1;
};

// Runs the keeper in the freshly forked child: a new session, a subreaper for everything the
// program leaves behind, the program started with only its standard descriptors, and, when
// the program ends or the app asks or goes away, the end of every descendant. The keeper then
// exits the way the program did.
[[noreturn]] void run(const Plan& plan);

}  // namespace qb::base::keeper
