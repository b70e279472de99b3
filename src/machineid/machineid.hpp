#pragma once
// The stable identifier by which the service recognises this computer across reinstalls and
// pairings: SHA-256 of "quorbel-app:" and a source value, as 64 lowercase hex characters.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/platform.hpp"

namespace qb::machineid {

inline constexpr std::string_view kInstallIdFile = "install-id";

// Reads the system's own machine identifier.
using Reader = std::function<Result<std::string>()>;

// The system's machine identifier for `os`: the registry's MachineGuid (Windows), the hardware
// registry's IOPlatformUUID (macOS), /etc/machine-id (others).
Result<std::string> read(Os os, const platform::Platform& sys);

// SHA-256 over "quorbel-app:" + value, lowercase hex.
std::string hash(std::string_view value);

// The identifier from `read`, falling back to the install id kept in `appDir`, and when that
// cannot be kept either, to one that lasts only for this process.
std::string get(const std::filesystem::path& appDir, const Reader& read);

}  // namespace qb::machineid
