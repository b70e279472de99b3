#pragma once
// The stable identifier by which the service recognises this computer across reinstalls and
// pairings: SHA-256 of "quorbel-app:" and a source value, as 64 lowercase hex characters.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qb::machineid {

inline constexpr std::string_view kInstallIdFile = "install-id";

// Reads the system's own machine identifier.
using Reader = std::function<Result<std::string>()>;

// System reads behind `Read`. An unset hook fails.
struct Sys {
  // Whole content of a small file (Linux: /etc/machine-id).
  std::function<Result<std::string>(const std::string& path)> readFile;
  // The MachineGuid string value under HKLM\SOFTWARE\Microsoft\Cryptography, 64-bit view.
  std::function<Result<std::string>()> machineGuid;
  // The hardware registry listing that names IOPlatformUUID (macOS).
  std::function<Result<std::string>()> hardwareListing;
};

// Hooks for this machine: file reads; the registry and hardware listing are left to the
// platform layer of the system that has them.
Sys SystemSys();

// The system's machine identifier for `os` ("windows", "darwin", other).
Result<std::string> Read(std::string_view os, const Sys& sys);

// SHA-256 over "quorbel-app:" + value, lowercase hex.
std::string Hash(std::string_view value);

// The identifier from `read`, falling back to the install id kept in `appDir`, and when that
// cannot be kept either, to one that lasts only for this process.
std::string Get(const std::filesystem::path& appDir, const Reader& read);

}  // namespace qb::machineid
