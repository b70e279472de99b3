#pragma once
// The invite code an installer download carries in its file name (QuorbelApp-AB2C-XY9Z.exe),
// which pairing hands on to the verification page.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qb::installcode {

// System reads. An unset hook, or one that fails, means no code.
struct Sys {
  // Full path of the running executable.
  std::function<Result<std::string>()> executablePath;
  // Output of `/usr/bin/hdiutil info -plist` (macOS), run by the platform layer with a 3 s
  // limit and 1 s to collect what it printed.
  std::function<Result<std::string>()> diskImages;
};

// The code in a download's file name, upper case, as "ABCD-EFGH".
std::optional<std::string> FromName(std::string_view fileName);

// The code of the installer this copy came from, for `os` ("windows", "darwin", other).
std::optional<std::string> Find(std::string_view os, const Sys& sys);

// One attached disk image as `hdiutil info -plist` lists it.
struct DiskImage {
  std::string imagePath;
  std::vector<std::string> mountPoints;
};

// The attached disk images in an `hdiutil info -plist` document; an error when it is not one.
Result<std::vector<DiskImage>> ParseDiskImages(std::string_view plist);

// The code shared by the images the executable may have come from (see Find).
std::optional<std::string> FromDiskImages(const std::vector<DiskImage>& images, std::string_view exePath);

}  // namespace qb::installcode
