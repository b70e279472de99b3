#include "platform/posix/open_url.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.hpp"
#include "platform/posix/run_program.hpp"

namespace qb::platform::posix {

using namespace std::chrono_literals;

namespace {

Status runOpener(base::SpawnSpec spec, std::string_view what) {
  spec.stderrMode = base::StderrMode::kDiscard;
  spec.detached = true;  // what the opener starts is the person's (see open_url.hpp)
  auto proc = base::Process::spawn(spec);
  if (!proc) return fail(proc.error().wrap(std::string(what) + " 시작 실패"));
  auto status = proc->wait(Context::background().withTimeout(10s));
  if (!status) return fail(status.error().wrap(std::string(what)));
  if (!status->success()) return fail(std::string(what) + " 실패: " + status->describe());
  return {};
}

}  // namespace

Status startDetached(std::vector<std::string> env, const std::string& dir,
                     const std::string& program, const std::vector<std::string>& args,
                     std::string_view what) {
  // A shell that puts the program in the background and exits at once: we stop waiting while
  // the program goes on, re-parented away from us.
  base::SpawnSpec spec;
  spec.env = std::move(env);
  spec.dir = dir;
  spec.path = "/bin/sh";
  spec.args = {"-c", "\"$0\" \"$@\" </dev/null >/dev/null 2>&1 &", program};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return runOpener(std::move(spec), what);
}

Status openUrl(Os os, const std::string& home, std::string_view pathList,
               std::vector<std::string> env, const std::string& url) {
  if (os == Os::kWindows) return fail("이 판은 Windows 브라우저 열기를 모름");
  base::SpawnSpec spec;
  spec.env = std::move(env);
  struct stat st {};
  spec.dir = !home.empty() && ::stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? home : "/";
  if (os == Os::kDarwin) {
    spec.path = "/usr/bin/open";
    spec.args = {url};
    return runOpener(std::move(spec), "open");
  }
  const std::string xdgOpen = findOnPath(pathList, "xdg-open");
  if (xdgOpen.empty()) return fail("xdg-open 이 PATH 에 없음");
  // xdg-open may stay until the browser it started ends.
  return startDetached(std::move(spec.env), spec.dir, xdgOpen, {url}, "xdg-open");
}

}  // namespace qb::platform::posix
