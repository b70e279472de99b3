#include "app/core/device_identity.hpp"

#include "devicename/devicename.hpp"
#include "installcode/installcode.hpp"
#include "machineid/machineid.hpp"

namespace qb {

std::string deviceName(const Deps& d) {
  return devicename::pick(d.os, devicename::read(d.os, *d.platform));
}

std::string machineId(const Deps& d) {
  return machineid::get(d.appDir, [&] { return machineid::read(d.os, *d.platform); });
}

std::string inviteCode(const Deps& d) { return installcode::find(d.os, *d.platform).value_or(""); }

}  // namespace qb
