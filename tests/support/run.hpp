/*
 * Forks a program with exactly the given arguments and environment, standard input from /dev/null
 * and, given a descriptor, standard output and error both sent there; runApp aims that descriptor
 * at a pipe, reads until every writer closes it, then reaps the child.
 */
#pragma once
// Runs the built executable as a person would: given arguments and environment, standard
// input from /dev/null, output captured.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qb::test {

struct Ran {
  int code = -1;
  std::string out;
};

inline pid_t spawnApp(const std::string& exe, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, int outFd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (outFd >= 0) {
      ::dup2(outFd, 1);
      ::dup2(outFd, 2);
    }
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

inline Ran runApp(const std::string& exe, const std::vector<std::string>& args,
                  const std::vector<std::string>& env) {
  int fds[2];
  // If no pipe can be made, nothing is started and the default Ran comes back with code -1 and no
  // output.
  if (::pipe(fds) != 0) return {};
  pid_t pid = spawnApp(exe, args, env, fds[1]);
  ::close(fds[1]);
  Ran r;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by signal 9 reports 137, 128 plus the signal, so it is told apart from a plain
  // exit.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace qb::test
