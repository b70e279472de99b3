#include "devicename/devicename.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "base/text.hpp"

namespace qb::devicename {
namespace {

// Every character that counts as white space in Unicode, the same set for splitting and
// trimming: the ASCII controls TAB..CR, NEL and the space separators (Zs, Zl, Zp).
const RE2& spaces() {
  static const RE2 kRe(R"([\t-\r\x{85}\p{Z}]+)");
  return kRe;
}

// Names Windows gives a machine nobody has named.
const RE2& genericHost() {
  static const RE2 kRe(R"((?i)^(DESKTOP-[A-Z0-9]{7}|LAPTOP-[A-Z0-9]{8}|WIN-[A-Z0-9]{8,12})$)");
  return kRe;
}

// Texts firmware vendors leave in place of a real model.
const RE2& placeholder() {
  static const RE2 kRe(
      R"((?i)^(|to be filled.*|.*filled by o\.?e\.?m\.?.*|system (product )?name|system (manufacturer|version|family|sku)|default string|not applicable|n/?a|none|o\.?e\.?m\.?|invalid|type1productconfigid|0+|1234567890|x+)$)");
  return kRe;
}

// One word with a digit in it: a part number such as 20XW003JGE, not a model name.
const RE2& partNumber() {
  static const RE2 kRe(R"(^[^\s]*[0-9][^\s]*$)");
  return kRe;
}

const RE2& edgeSpaces() {
  static const RE2 kRe(R"(^[\t-\r\x{85}\p{Z}]+|[\t-\r\x{85}\p{Z}]+$)");
  return kRe;
}

bool matches(const RE2& re, std::string_view s) { return RE2::PartialMatch(s, re); }

std::string asciiLower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string pickWindows(const Facts& f) {
  std::string host = clean(f.hostName);
  if (!host.empty() && !matches(genericHost(), host)) return host;

  std::string product = clean(f.product);
  std::string family = clean(f.family);
  std::string version = clean(f.version);
  // Lenovo puts the marketing name (ThinkPad X1 Carbon Gen 9) in the version and a part
  // number in the product.
  if (asciiLower(f.manufacturer).find("lenovo") != std::string::npos &&
      !matches(placeholder(), version)) {
    return version;
  }
  if (!matches(placeholder(), product) && !matches(partNumber(), product)) return product;
  if (!matches(placeholder(), family) && !matches(partNumber(), family)) return family;
  return {};
}

std::string pickDarwin(const Facts& f) {
  if (std::string name = clean(f.computerName); !name.empty()) return name;
  std::string host = f.hostName;
  RE2::GlobalReplace(&host, edgeSpaces(), "");
  if (host.ends_with(".local")) host.resize(host.size() - 6);
  return clean(host);
}

std::string pickOther(const Facts& f) {
  std::string host = clean(f.hostName);
  if (asciiLower(host) == "localhost") return {};
  return host;
}

}  // namespace

std::string clean(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, spaces(), " ");
  std::string_view v = s;
  if (v.starts_with(' ')) v.remove_prefix(1);
  if (v.ends_with(' ')) v.remove_suffix(1);
  v = base::cutCodePoints(v, kMaxName);
  if (v.ends_with(' ')) v.remove_suffix(1);  // the cut may end on a blank between words
  return std::string(v);
}

std::string pick(Os os, const Facts& facts) {
  if (os == Os::kWindows) return pickWindows(facts);
  if (os == Os::kDarwin) return pickDarwin(facts);
  return pickOther(facts);
}

Facts read(Os os, const platform::Platform& sys) {
  Facts f;
  f.hostName = sys.hostName();
  if (os == Os::kWindows) {
    Firmware fw = sys.firmware();
    f.manufacturer = std::move(fw.manufacturer);
    f.product = std::move(fw.product);
    f.family = std::move(fw.family);
    f.version = std::move(fw.version);
  } else if (os == Os::kDarwin) {
    f.computerName = sys.computerName();
  }
  return f;
}

}  // namespace qb::devicename
