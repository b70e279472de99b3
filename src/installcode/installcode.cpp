#include "installcode/installcode.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/strings.hpp"

namespace qb::installcode {
namespace {

// Browsers name a repeated download "name (1)".
const RE2& copy_counter() {
  static const RE2 re(R"(\s*\(\d+\)$)");
  return re;
}

// Two groups of four from an alphabet without I, O, 0 and 1. Both cases are spelled out
// instead of using (?i): case folding would also admit the Kelvin sign and the long s.
const RE2& code_pattern() {
  static const RE2 re(R"(-([A-HJ-NP-Za-hj-np-z2-9]{4})-([A-HJ-NP-Za-hj-np-z2-9]{4})$)");
  return re;
}

std::string ascii_upper(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The last path element, whichever separator the path uses.
std::string_view base_name(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

std::string_view without_installer_ext(std::string_view name) {
  const auto dot = name.rfind('.');
  const auto sep = name.find_last_of("/\\");
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return name;
  constexpr std::array<std::string_view, 3> exts = {".app", ".dmg", ".exe"};
  const std::string_view ext = name.substr(dot);
  if (std::ranges::any_of(exts, [&](std::string_view e) { return iequals(ext, e); })) return name.substr(0, dot);
  return name;
}

bool mounted_under(std::string_view mount, std::string_view exe) {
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

std::optional<std::string> FromName(std::string_view fileName) {
  std::string name(without_installer_ext(base::trimAsciiSpace(fileName)));
  RE2::Replace(&name, copy_counter(), "");
  std::string a, b;
  if (!RE2::PartialMatch(name, code_pattern(), &a, &b)) return std::nullopt;
  return ascii_upper(a + "-" + b);
}

std::optional<std::string> FromDiskImages(const std::vector<DiskImage>& images, std::string_view exePath) {
  std::vector<std::string> all, mounted;
  for (const DiskImage& img : images) {
    auto code = FromName(base_name(img.imagePath));
    if (!code) continue;
    all.push_back(*code);
    if (std::ranges::any_of(img.mountPoints, [&](const std::string& m) { return mounted_under(m, exePath); })) {
      mounted.push_back(*code);
    }
  }
  if (auto code = agreed(all)) return code;
  return agreed(mounted);
}

std::optional<std::string> Find(Os os, const platform::Platform& sys) {
  if (os != Os::windows && os != Os::darwin) return std::nullopt;
  const Result<std::string> exe = sys.executablePath();
  if (os == Os::windows) return exe ? FromName(base_name(*exe)) : std::nullopt;

  const auto listing = sys.diskImages();
  if (!listing) return std::nullopt;
  const auto images = ParseDiskImages(*listing);
  if (!images) return std::nullopt;
  // Without the executable's path only the agreement of all images can decide.
  return FromDiskImages(*images, exe ? std::string_view(*exe) : std::string_view());
}

}  // namespace qb::installcode
