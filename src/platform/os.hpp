#pragma once
// The operating systems the app knows. Logic that differs by system branches on `Os`; the
// lower-case names are what the wire, the logs and the folders carry.

#include <optional>
#include <string_view>

// GNU language modes predefine `linux` as a macro, which would rename the enumerator below.
#ifdef linux
#error \
    "build in a standard language mode (CMAKE_CXX_EXTENSIONS OFF): GNU modes define linux as a macro"
#endif

namespace qb::platform {

enum class Os { kLinux, kDarwin, kWindows };

// "linux", "darwin" or "windows".
std::string_view osName(Os os);

// The system with that exact name; nullopt for any other text.
std::optional<Os> parseOs(std::string_view name);

// The system this executable was built for.
#if defined(_WIN32)
inline constexpr Os kHostOs = Os::kWindows;
#elif defined(__APPLE__)
inline constexpr Os kHostOs = Os::kDarwin;
#else
inline constexpr Os kHostOs = Os::kLinux;
#endif

// The processor architecture this executable was built for, as release files name it.
#if defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kHostArch = "arm64";
#else
inline constexpr std::string_view kHostArch = "amd64";
#endif

}  // namespace qb::platform

namespace qb {
using platform::Os;
}  // namespace qb
