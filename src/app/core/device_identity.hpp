#pragma once
// How this computer introduces itself to the service: its readable name, its stable
// identifier and the invite code of the installer it came from.

#include <string>

#include "app/core/deps.hpp"

namespace qb {

// This computer's display name; empty when it has no good one.
std::string deviceName(const Deps& d);
// This computer's stable identifier, kept in the app folder when the system has none.
std::string machineId(const Deps& d);
// The invite code in the installer's file name, or empty.
std::string inviteCode(const Deps& d);

}  // namespace qb
