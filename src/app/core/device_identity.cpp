#include "app/core/device_identity.hpp"

#include "devicename/devicename.hpp"
#include "installcode/installcode.hpp"
#include "machineid/machineid.hpp"

namespace qb {

std::string deviceName(const deps& d) { return devicename::Pick(d.os, devicename::Read(d.os, *d.platform)); }

std::string machineId(const deps& d) {
  return machineid::Get(d.appDir, [&] { return machineid::Read(d.os, *d.platform); });
}

std::string inviteCode(const deps& d) { return installcode::Find(d.os, *d.platform).value_or(""); }

}  // namespace qb
