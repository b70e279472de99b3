#include "desktop/engine/payload.hpp"

#include "consts/settings.hpp"

// Defined by the generated assembly file that carries the payload (cmake/Embed.cmake).
extern "C" const std::byte qb_engine_payload_begin[];
extern "C" const std::byte qb_engine_payload_end[];

namespace qb::desktop {

std::span<const std::byte> enginePayload() {
  return {qb_engine_payload_begin, qb_engine_payload_end};
}

std::string devEngineOverride(const platform::Platform& sys) {
  if constexpr (consts::kDevBuild) return sys.getenv("QUORBEL_DESKTOP_ENGINE");
  return {};
}

}  // namespace qb::desktop
