#pragma once
// Key combinations as people write them ("ctrl+s", "ctrl+shift+Tab", "alt+F4", "Return", "!")
// turned into X keysyms. Parsing needs no display, so a combination with an unknown key is
// refused before anything is pressed.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "agentdesktop/answer.hpp"

namespace qb::agentdesktop::x11 {

// One combination: modifiers held, in the order written, around one key.
struct Chord {
  std::vector<std::uint32_t> modifiers;  // Control_L, Shift_L, Alt_L or Super_L keysyms
  std::uint32_t key = 0;                 // the keysym pressed last
  std::string text;                      // the combination as written, for messages
};

// Several combinations separated by white space, each modifiers and a key joined by "+".
// Modifier words: ctrl/control, shift, alt/option, super/meta/cmd/win (any case). A key is a
// single character, an X key name (exact, then a common alias such as "enter" or "pageup",
// then the name in any case). A capital letter after modifiers is that letter's key ("Ctrl+S" is
// ctrl+s); alone it is the capital. INVALID_ARGS naming the key it does not know.
std::expected<std::vector<Chord>, Failure> parseCombos(std::string_view combos);

}  // namespace qb::agentdesktop::x11
