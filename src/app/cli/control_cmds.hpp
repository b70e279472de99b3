#pragma once
// The person's switches from a terminal: computer control (`allow`, `deny`) and terminal
// commands (`terminal on|off`), and the status line for computer control.

#include <string>

#include "app/core/deps.hpp"

namespace qb {

int setConsentCmd(deps& d, bool allow);
int setTerminalCmd(deps& d, bool on);
std::string desktopStatus(const deps& d);
// Records a fresh pairing for computer control; true when the window takes over the first-run
// display.
bool markPaired(const deps& d);

}  // namespace qb
