/*
 * Implements Platform for Linux by reading the process's own environment, /proc and standard
 * streams directly, and hands file checks, browser opening and program runs to the shared POSIX
 * helpers. getenv("PATH"), environ() and the stored home folder feed those helpers, so each child
 * gets this process's search path and whole environment.
 */
#include "platform/linux/linux_platform.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "base/files.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/open_url.hpp"
#include "platform/posix/run_program.hpp"
#include "texts/messages.hpp"

extern char** environ;

namespace qb::platform {
namespace {

// Returns false at end of input or on a stream error, which the console takes as no line read.
bool readStdinLine(std::string& line) { return static_cast<bool>(std::getline(std::cin, line)); }

}  // namespace

LinuxPlatform::LinuxPlatform(std::string home) : home_(std::move(home)) {}

std::string LinuxPlatform::getenv(std::string_view name) const {
  // std::getenv needs a NUL-terminated name, so the view is copied first; an unset variable and an
  // empty one both come back as "".
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

std::vector<std::string> LinuxPlatform::environ() const {
  std::vector<std::string> out;
  // Walks the NULL-terminated global array; a null array gives an empty list.
  for (char** e = ::environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Result<std::string> LinuxPlatform::executablePath() const {
  std::error_code ec;
  // /proc/self/exe is a link to the running executable, so reading it gives the resolved path; it
  // fails where /proc is not mounted.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return p.string();
}

bool LinuxPlatform::stdinIsTerminal() const { return ::isatty(STDIN_FILENO) == 1; }

void LinuxPlatform::writeOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void LinuxPlatform::message(std::string_view lang, std::string_view text) {
  // Only a console this process allocated itself (Windows) waits for Enter.
  texts::Console console(
      std::string(lang), [this](std::string_view t) { writeOut(t); }, readStdinLine, false);
  console.message(text);
  console.close();
}

void LinuxPlatform::notify(std::string_view) {}

std::optional<FileInfo> LinuxPlatform::stat(const std::string& path) const {
  return posix::statFile(path);
}

bool LinuxPlatform::canExecute(const std::string& path) const { return posix::canExecute(path); }

Result<std::string> LinuxPlatform::readSystemFile(const std::string& path,
                                                  std::size_t maxBytes) const {
  return base::readFile(path, maxBytes, base::Links::kFollow);
}

Status LinuxPlatform::openUrl(const std::string& url) {
  return posix::openUrl(Os::kLinux, home_, getenv("PATH"), environ(), url);
}

Result<Ran> LinuxPlatform::runProgram(const std::string& program,
                                      const std::vector<std::string>& args, bool withStderr) {
  return posix::runProgram(getenv("PATH"), environ(), program, args, withStderr,
                           std::chrono::minutes(2));
}

Status LinuxPlatform::startDetached(const std::string& program,
                                    const std::vector<std::string>& args) {
  struct stat st {};
  // Falls back to / when home is empty, missing or not a folder, so the detached child always
  // starts in an existing folder.
  const std::string dir =
      !home_.empty() && ::stat(home_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? home_ : "/";
  return posix::startDetached(environ(), dir, program, args, program);
}

// The app restarts itself only on Windows; here the service manager starts the new copy.
Status LinuxPlatform::restart(const std::string&) { return {}; }

std::string LinuxPlatform::hostName() const {
  // One byte beyond HOST_NAME_MAX, zeroed, and one less passed as the size, so a NUL stays at the
  // end even when the name is cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace qb::platform
