#include "machineid/machineid.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <re2/re2.h>

#include <array>
#include <memory>
#include <random>

#include "base/files.hpp"

namespace qb::machineid {
namespace {

constexpr std::string_view kPrefix = "quorbel-app:";
constexpr std::string_view kLinuxSource = "/etc/machine-id";
constexpr std::size_t kMaxSourceFile = 4096;

std::string_view trim_space(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0xf];
  }
  return out;
}

std::string random_hex16() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // OpenSSL's generator could not seed; the kernel's source behind random_device still can.
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  return hex(bytes.data(), bytes.size());
}

// One random id per process: when no install id can be stored, every caller in this process
// still gets the same identifier.
const std::string& process_hex() {
  static const std::string id = random_hex16();
  return id;
}

// A system without the source reads as that source's absence.
Result<std::string> missingAs(Result<std::string> value, std::string_view what) {
  if (!value && value.error().is(platform::kUnavailable)) return fail(std::string(what));
  return value;
}

Result<std::string> read_darwin(const platform::Platform& sys) {
  auto listing = missingAs(sys.hardwareListing(), "IOPlatformUUID 없음");
  if (!listing) return listing;
  static const RE2 uuid(R"re("IOPlatformUUID"\s*=\s*"([^"]+)")re");
  std::string value;
  if (!RE2::PartialMatch(*listing, uuid, &value)) return fail("IOPlatformUUID 없음");
  return value;
}

Result<std::string> read_windows(const platform::Platform& sys) {
  auto guid = missingAs(sys.machineGuid(), "MachineGuid 없음");
  if (!guid) return guid;
  std::string value(trim_space(*guid));
  if (value.empty()) return fail("MachineGuid 없음");
  return value;
}

}  // namespace

std::string Hash(std::string_view value) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  std::string input(kPrefix);
  input += value;
  // EVP_Digest only fails when the library cannot allocate; SHA-256 is always available.
  EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return hex(digest.data(), len);
}

Result<std::string> Read(Os os, const platform::Platform& sys) {
  if (os == Os::windows) return read_windows(sys);
  if (os == Os::darwin) return read_darwin(sys);
  // /etc/machine-id is a link on some systems (to /var/lib/dbus or /run), unlike the app's files.
  return sys.readSystemFile(std::string(kLinuxSource), kMaxSourceFile);
}

std::string Get(const std::filesystem::path& appDir, const Reader& read) {
  if (read) {
    if (auto value = read(); value) {
      if (auto v = trim_space(*value); !v.empty()) return Hash(v);
    }
  }
  const std::string idPath = (appDir / kInstallIdFile).string();
  if (auto stored = base::read_file(idPath, kMaxSourceFile); stored) {
    if (auto v = trim_space(*stored); !v.empty()) return Hash("install:" + std::string(v));
  }
  const std::string& id = process_hex();
  const bool kept = base::make_dirs(appDir.string(), 0700) && base::write_atomic(idPath, id, 0600);
  // Without a stored install id the identifier lasts only as long as this process.
  return Hash((kept ? "install:" : "run:") + id);
}

}  // namespace qb::machineid
