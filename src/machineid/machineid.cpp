#include "machineid/machineid.hpp"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <array>
#include <memory>
#include <span>

#include "base/files.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"

namespace qb::machineid {
namespace {

constexpr std::string_view kPrefix = "quorbel-app:";
constexpr std::string_view kLinuxSource = "/etc/machine-id";
constexpr std::size_t kMaxSourceFile = 4096;

// One random id per process: when no install id can be stored, every caller in this process
// still gets the same identifier.
const std::string& processHex() {
  static const std::string kId = base::randomHex(16);
  return kId;
}

// A system without the source reads as that source's absence.
Result<std::string> missingAs(Result<std::string> value, std::string_view what) {
  if (!value && value.error().is(platform::kUnavailable)) return fail(std::string(what));
  return value;
}

Result<std::string> readDarwin(const platform::Platform& sys) {
  auto listing = missingAs(sys.hardwareListing(), "IOPlatformUUID 없음");
  if (!listing) return listing;
  static const RE2 kUuid(R"re("IOPlatformUUID"\s*=\s*"([^"]+)")re");
  std::string value;
  if (!RE2::PartialMatch(*listing, kUuid, &value)) return fail("IOPlatformUUID 없음");
  return value;
}

Result<std::string> readWindows(const platform::Platform& sys) {
  auto guid = missingAs(sys.machineGuid(), "MachineGuid 없음");
  if (!guid) return guid;
  std::string value(base::trimAsciiSpace(*guid));
  if (value.empty()) return fail("MachineGuid 없음");
  return value;
}

}  // namespace

std::string hash(std::string_view value) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  std::string input(kPrefix);
  input += value;
  // EVP_Digest only fails when the library cannot allocate; SHA-256 is always available.
  EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return base::hexLower(std::span<const unsigned char>(digest.data(), len));
}

Result<std::string> read(Os os, const platform::Platform& sys) {
  if (os == Os::kWindows) return readWindows(sys);
  if (os == Os::kDarwin) return readDarwin(sys);
  // /etc/machine-id is a link on some systems (to /var/lib/dbus or /run), unlike the app's files.
  return sys.readSystemFile(std::string(kLinuxSource), kMaxSourceFile);
}

std::string get(const std::filesystem::path& appDir, const Reader& read) {
  if (read) {
    if (auto value = read(); value) {
      if (auto v = base::trimAsciiSpace(*value); !v.empty()) return hash(v);
    }
  }
  const std::string idPath = (appDir / kInstallIdFile).string();
  if (auto stored = base::readFile(idPath, kMaxSourceFile); stored) {
    if (auto v = base::trimAsciiSpace(*stored); !v.empty())
      return hash("install:" + std::string(v));
  }
  const std::string& id = processHex();
  const bool kept = base::makeDirs(appDir.string(), 0700) && base::writeAtomic(idPath, id, 0600);
  // Without a stored install id the identifier lasts only as long as this process.
  return hash((kept ? "install:" : "run:") + id);
}

}  // namespace qb::machineid
