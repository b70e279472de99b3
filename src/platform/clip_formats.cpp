#include "platform/clip_formats.hpp"

#include <algorithm>

namespace qb::platform {
namespace {

bool has(std::span<const unsigned> listed, unsigned format) {
  return std::ranges::find(listed, format) != listed.end();
}

// A format the system makes up from another one that is also on the clipboard.
bool derived(std::span<const unsigned> listed, unsigned format) {
  const bool unicode = has(listed, kCfUnicodeText);
  const bool dib = has(listed, kCfDib) || has(listed, kCfDibV5);
  switch (format) {
    case kCfText:
    case kCfOemText:
      return unicode;
    case kCfLocale:
      return unicode || has(listed, kCfText) || has(listed, kCfOemText);
    case kCfBitmap:
    case kCfPalette:
      return dib;
    case kCfMetafilePict:
      return has(listed, kCfEnhMetafile);
    default:
      return false;
  }
}

// Formats whose data is a handle that means nothing once the clipboard lets go of it:
// CF_BITMAP, CF_METAFILEPICT, CF_PALETTE, CF_OWNERDISPLAY, CF_DSPBITMAP, CF_DSPMETAFILEPICT,
// CF_DSPENHMETAFILE, and the private and GDI-object ranges.
bool unkeepable(unsigned format) {
  switch (format) {
    case kCfBitmap:
    case kCfMetafilePict:
    case kCfPalette:
    case 128:
    case 130:
    case 131:
    case 142:
      return true;
    default:
      return format >= 512 && format <= 1023;
  }
}

}  // namespace

Result<std::vector<unsigned>> clipFormatsToKeep(std::span<const unsigned> listed) {
  std::vector<unsigned> keep;
  for (unsigned format : listed) {
    if (derived(listed, format)) continue;
    if (unkeepable(format)) return fail(std::string(kClipUnkeepable));
    keep.push_back(format);
  }
  return keep;
}

Status ClipTally::add(std::size_t bytes) {
  if (bytes > kClipKeepMax || kClipKeepMax - total_ < bytes)
    return fail(std::string(kClipTooLarge));
  total_ += bytes;
  return {};
}

}  // namespace qb::platform
