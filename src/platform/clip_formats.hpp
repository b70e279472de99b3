#pragma once
// Which Windows clipboard formats a saved clipboard keeps, and how much it may hold. Kept apart
// from the Win32 calls so the choice can be checked on any system.
//
// The system derives some formats from others on demand (CF_TEXT from CF_UNICODETEXT, CF_BITMAP
// from CF_DIB, ...). Keeping those would write the same content twice on restore, and the
// derived GDI handles cannot be kept as bytes at all, so only the source form is kept.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qb::platform {

// Standard clipboard format numbers (the values of winuser.h).
inline constexpr unsigned kCfText = 1;
inline constexpr unsigned kCfBitmap = 2;
inline constexpr unsigned kCfMetafilePict = 3;
inline constexpr unsigned kCfOemText = 7;
inline constexpr unsigned kCfDib = 8;
inline constexpr unsigned kCfPalette = 9;
inline constexpr unsigned kCfUnicodeText = 13;
inline constexpr unsigned kCfEnhMetafile = 14;
inline constexpr unsigned kCfLocale = 16;
inline constexpr unsigned kCfDibV5 = 17;

// The most a saved clipboard holds, per format and in all.
inline constexpr std::size_t kClipKeepMax = 33554432;

inline constexpr std::string_view kClipUnkeepable =
    "the clipboard holds a format that cannot be kept";
inline constexpr std::string_view kClipTooLarge = "clipboard too large to keep";

// The formats to read, in the order the clipboard listed them; fails with kClipUnkeepable when a
// format that is not derived from another holds something other than bytes (a GDI object, a
// private handle, a window the owner draws into).
Result<std::vector<unsigned>> clipFormatsToKeep(std::span<const unsigned> listed);

// The running size of a saved clipboard.
class ClipTally {
 public:
  // Counts one more format of `bytes`; fails with kClipTooLarge once it or the whole is over
  // kClipKeepMax.
  Status add(std::size_t bytes);

 private:
  std::size_t total_ = 0;
};

}  // namespace qb::platform
