/*
 * Finds programs on the absolute entries of a PATH value and runs them to their end, reading
 * output and then waiting under one shared deadline.
 */
#include "platform/posix/run_program.hpp"

#include <sys/stat.h>

#include <array>

#include "base/process.hpp"
#include "platform/look_path.hpp"
#include "platform/posix/files.hpp"

namespace qb::platform::posix {

std::string findOnPath(std::string_view pathList, std::string_view name) {
  std::vector<std::string> dirs = splitPathList(Os::kLinux, pathList);
  // Relative entries are dropped, so "bin:/usr/bin" searches only /usr/bin.
  std::erase_if(dirs, [](const std::string& dir) { return dir.empty() || dir.front() != '/'; });
  const std::string names[] = {std::string(name)};
  return lookPath(Os::kLinux, dirs, names, [](const std::string& candidate) {
    struct stat st {};
    // Only regular files this process may execute count, so a folder with the program's name is
    // skipped.
    return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && canExecute(candidate);
  });
}

Result<Ran> runProgram(std::string_view pathList, std::vector<std::string> env,
                       const std::string& program, const std::vector<std::string>& args,
                       bool withStderr, std::chrono::milliseconds limit) {
  base::SpawnSpec spec;
  spec.path = program;
  if (program.find('/') == std::string::npos) {
    spec.path = findOnPath(pathList, program);
    if (spec.path.empty())
      return fail("exec: \"" + program + "\": executable file not found in $PATH");
  }
  spec.args = args;
  spec.env = std::move(env);
  spec.dir = "/";
  spec.stderrMode = withStderr ? base::StderrMode::kToStdout : base::StderrMode::kDiscard;
  auto proc = base::Process::spawn(spec);
  if (!proc) return fail(proc.error());

  const Context ctx = Context::background().withTimeout(limit);
  Ran ran;
  std::array<char, 16384> buf{};
  for (;;) {
    auto n = proc->read(buf, ctx);
    if (!n || *n == 0) break;
    // Once kRanOutputMax bytes are held, room is 0 and further output is read but dropped, so the
    // child's output is still drained.
    const std::size_t room = kRanOutputMax - std::min(kRanOutputMax, ran.output.size());
    ran.output.append(buf.data(), std::min(room, *n));
  }
  auto status = proc->wait(ctx);
  // The same deadline bounds the wait; if it fails the child is killed and reaped before
  // reporting, and a 120000 ms limit shows as 120 s.
  if (!status) {
    proc->kill();
    (void)proc->wait();
    return fail("시간 초과 (" + std::to_string(limit.count() / 1000) + " s)");
  }
  ran.status = *status;
  return ran;
}

}  // namespace qb::platform::posix
