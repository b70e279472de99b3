#pragma once
// The engine program this executable carries (chosen when the app is built), and the
// development builds' way to run another engine in its place.

#include <cstddef>
#include <span>
#include <string>

#include "platform/platform.hpp"

namespace qb::desktop {

// The carried engine's bytes; empty when this build carries none.
std::span<const std::byte> enginePayload();

// Development builds only: the program named by QUORBEL_DESKTOP_ENGINE, run in place of the
// carried engine so the app can be tried against a stand-in. Empty in release builds and when
// the variable is unset.
std::string devEngineOverride(const platform::Platform& sys);

}  // namespace qb::desktop
