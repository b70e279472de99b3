#include "installcode/installcode.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/strings.hpp"

namespace qb::installcode {
namespace {

// Browsers name a repeated download "name (1)".
const RE2& copyCounter() {
  static const RE2 kRe(R"(\s*\(\d+\)$)");
  return kRe;
}

// Two groups of four from an alphabet without I, O, 0 and 1. Both cases are spelled out
// instead of using (?i): case folding would also admit the Kelvin sign and the long s.
const RE2& codePattern() {
  static const RE2 kRe(R"(-([A-HJ-NP-Za-hj-np-z2-9]{4})-([A-HJ-NP-Za-hj-np-z2-9]{4})$)");
  return kRe;
}

std::string asciiUpper(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The last path element, whichever separator the path uses.
std::string_view baseName(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

std::string_view withoutInstallerExt(std::string_view name) {
  const auto dot = name.rfind('.');
  const auto sep = name.find_last_of("/\\");
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return name;
  constexpr std::array<std::string_view, 3> kExts = {".app", ".dmg", ".exe"};
  const std::string_view ext = name.substr(dot);
  if (std::ranges::any_of(kExts, [&](std::string_view e) { return iequals(ext, e); }))
    return name.substr(0, dot);
  return name;
}

bool mountedUnder(std::string_view mount, std::string_view exe) {
  while (mount.ends_with('/')) mount.remove_suffix(1);
  // The root folder would claim every path; an image is never mounted there.
  if (mount.empty()) return false;
  return exe == mount || (exe.starts_with(mount) && exe.substr(mount.size()).starts_with('/'));
}

// The single code in `codes`, if they agree and there is at least one.
template <class Range>
std::optional<std::string> agreed(const Range& codes) {
  std::optional<std::string> code;
  for (const std::string& c : codes) {
    if (code && *code != c) return std::nullopt;
    code = c;
  }
  return code;
}

}  // namespace

std::optional<std::string> fromName(std::string_view fileName) {
  std::string name(withoutInstallerExt(base::trimAsciiSpace(fileName)));
  RE2::Replace(&name, copyCounter(), "");
  std::string a, b;
  if (!RE2::PartialMatch(name, codePattern(), &a, &b)) return std::nullopt;
  return asciiUpper(a + "-" + b);
}

std::optional<std::string> fromDiskImages(const std::vector<DiskImage>& images,
                                          std::string_view exePath) {
  std::vector<std::string> all, mounted;
  for (const DiskImage& img : images) {
    auto code = fromName(baseName(img.imagePath));
    if (!code) continue;
    all.push_back(*code);
    if (std::ranges::any_of(img.mountPoints,
                            [&](const std::string& m) { return mountedUnder(m, exePath); })) {
      mounted.push_back(*code);
    }
  }
  if (auto code = agreed(all)) return code;
  return agreed(mounted);
}

std::optional<std::string> find(Os os, const platform::Platform& sys) {
  if (os != Os::kWindows && os != Os::kDarwin) return std::nullopt;
  const Result<std::string> exe = sys.executablePath();
  if (os == Os::kWindows) return exe ? fromName(baseName(*exe)) : std::nullopt;

  const auto listing = sys.diskImages();
  if (!listing) return std::nullopt;
  const auto images = parseDiskImages(*listing);
  if (!images) return std::nullopt;
  // Without the executable's path only the agreement of all images can decide.
  return fromDiskImages(*images, exe ? std::string_view(*exe) : std::string_view());
}

}  // namespace qb::installcode
