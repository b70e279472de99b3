#include "selfupdate/self.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "versions/versions.hpp"
#include "base/strings.hpp"

namespace qb::selfupdate {

std::string Self::InstalledExe() const {
  if (OS == Os::windows) return names.Dir + "\\" + names.WinExe;
  if (OS == Os::darwin) return names.Dir + "/" + names.MacApp + "/Contents/MacOS/" + names.MacExec;
  return names.Dir + "/" + names.LinuxExe;
}

bool Self::Installed() const {
  struct stat st {};
  return ::stat(InstalledExe().c_str(), &st) == 0;
}

std::string Self::InstalledVersion() const {
  if (!Out || !Installed()) return {};
  auto out = Out(InstalledExe(), {"--version"});
  if (!out) return {};
  std::string v(base::trimSpaceTabAndLineEnds(*out));
  if (v.empty() || v == "dev" || versions::CompareVersions(v, "0") < 0) return {};
  return v;
}

Result<std::string> Self::Install() const {
  return fail("설치는 이 판에 아직 없다");
}

Status Self::Uninstall() const {
  std::string exe = InstalledExe();
  if (::unlink(exe.c_str()) == 0 || errno == ENOENT) return {};
  return fail("remove " + exe + ": " + std::strerror(errno));
}

Status Self::RemoveAppsBundle() const { return {}; }

}  // namespace qb::selfupdate
