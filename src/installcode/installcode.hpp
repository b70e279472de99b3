#pragma once
// The invite code an installer download carries in its file name (QuorbelApp-AB2C-XY9Z.exe),
// which pairing hands on to the verification page.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/platform.hpp"

namespace qb::installcode {

// The code in a download's file name, upper case, as "ABCD-EFGH".
std::optional<std::string> fromName(std::string_view fileName);

// The code of the installer this copy came from: in the executable's file name (Windows), in
// the disk images it may have come from (macOS); none elsewhere or when a read fails.
std::optional<std::string> find(Os os, const platform::Platform& sys);

// One attached disk image as `hdiutil info -plist` lists it.
struct DiskImage {
  std::string imagePath;
  std::vector<std::string> mountPoints;
};

// The attached disk images in an `hdiutil info -plist` document; an error when it is not one.
Result<std::vector<DiskImage>> parseDiskImages(std::string_view plist);

// The code shared by the images the executable may have come from (see Find).
std::optional<std::string> fromDiskImages(const std::vector<DiskImage>& images,
                                          std::string_view exePath);

}  // namespace qb::installcode
