#pragma once
// The person's switches from a terminal: computer control (`allow`, `deny`) and terminal
// commands (`terminal on|off`), and the status line for computer control.

#include <string>

#include "app/core/deps.hpp"

namespace qb {

int setConsentCmd(Deps& d, bool allow);
int setTerminalCmd(Deps& d, bool on);
std::string desktopStatus(const Deps& d);
// Records a fresh pairing for computer control; true when the window takes over the first-run
// display.
bool markPaired(const Deps& d);

}  // namespace qb
