#include "desktop/engine/payload.hpp"

#include "consts/settings.hpp"

// Defined by the generated assembly file that carries the payload (cmake/Embed.cmake).
extern "C" const std::byte kQbEnginePayloadBegin[];
extern "C" const std::byte kQbEnginePayloadEnd[];

namespace qb::desktop {

std::span<const std::byte> enginePayload() { return {kQbEnginePayloadBegin, kQbEnginePayloadEnd}; }

std::string devEngineOverride(const platform::Platform& sys) {
  if constexpr (consts::kDevBuild) return sys.getenv("QUORBEL_DESKTOP_ENGINE");
  return {};
}

}  // namespace qb::desktop
