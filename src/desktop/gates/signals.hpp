#pragma once
// What an engine's refusal says about the foreground: whether the action was refused because
// it would have taken the focus from the person, and whether it can only work with the target
// in front (so real input is the way to go).

#include "desktop/call/envelope.hpp"
#include "platform/os.hpp"

namespace qb::desktop {

// The engine declined to steal the focus and delivered nothing.
bool focusSteal(const Envelope& env);

// Nothing was delivered and the action needs its target in front.
bool needsForeground(const Envelope& env, Os os);

}  // namespace qb::desktop
