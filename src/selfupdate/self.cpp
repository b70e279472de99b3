#include "selfupdate/self.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.hpp"
#include "versions/versions.hpp"

namespace qb::selfupdate {

std::string Self::installedExe() const {
  if (os == Os::kWindows) return names.dir + "\\" + names.winExe;
  if (os == Os::kDarwin) return names.dir + "/" + names.macApp + "/Contents/MacOS/" + names.macExec;
  return names.dir + "/" + names.linuxExe;
}

bool Self::installed() const {
  struct stat st {};
  return ::stat(installedExe().c_str(), &st) == 0;
}

std::string Self::installedVersion() const {
  if (!out || !installed()) return {};
  auto printed = out(installedExe(), {"--version"});
  if (!printed) return {};
  std::string v(base::trimSpaceTabAndLineEnds(*printed));
  if (v.empty() || v == "dev" || versions::compareVersions(v, "0") < 0) return {};
  return v;
}

Result<std::string> Self::install() const { return fail("설치는 이 판에 아직 없다"); }

Status Self::uninstall() const {
  std::string exe = installedExe();
  if (::unlink(exe.c_str()) == 0 || errno == ENOENT) return {};
  return fail("remove " + exe + ": " + std::strerror(errno));
}

Status Self::removeAppsBundle() const { return {}; }

Result<bool> Self::update(const Context&) const { return false; }
Result<std::optional<Adopted>> Self::adoptLocal() const { return std::nullopt; }
void Self::cleanOld() const {}

Status execProgram(const std::string&, const std::vector<std::string>&) { return fail("not yet"); }
Result<std::string> outProgram(const std::string&, const std::vector<std::string>&) {
  return fail("not yet");
}

}  // namespace qb::selfupdate
