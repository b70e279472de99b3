#include "agentdesktop/x11/keys.hpp"

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <optional>
#include <utility>

namespace qb::agentdesktop::x11 {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::uint32_t> modifierKeysym(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 9> kWords{{
      {"ctrl", XKB_KEY_Control_L},
      {"control", XKB_KEY_Control_L},
      {"shift", XKB_KEY_Shift_L},
      {"alt", XKB_KEY_Alt_L},
      {"option", XKB_KEY_Alt_L},
      {"super", XKB_KEY_Super_L},
      {"meta", XKB_KEY_Super_L},
      {"cmd", XKB_KEY_Super_L},
      {"win", XKB_KEY_Super_L},
  }};
  const std::string w = lower(word);
  for (const auto& [name, sym] : kWords) {
    if (name == w) return sym;
  }
  return std::nullopt;
}

// Names people use that X spells differently.
std::optional<std::uint32_t> aliasKeysym(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 16> kAliases{{
      {"enter", XKB_KEY_Return},
      {"esc", XKB_KEY_Escape},
      {"del", XKB_KEY_Delete},
      {"ins", XKB_KEY_Insert},
      {"pageup", XKB_KEY_Prior},
      {"pgup", XKB_KEY_Prior},
      {"pagedown", XKB_KEY_Next},
      {"pgdn", XKB_KEY_Next},
      {"bksp", XKB_KEY_BackSpace},
      {"backspace", XKB_KEY_BackSpace},
      {"spacebar", XKB_KEY_space},
      {"capslock", XKB_KEY_Caps_Lock},
      {"arrowup", XKB_KEY_Up},
      {"arrowdown", XKB_KEY_Down},
      {"arrowleft", XKB_KEY_Left},
      {"arrowright", XKB_KEY_Right},
  }};
  const std::string n = lower(name);
  for (const auto& [alias, sym] : kAliases) {
    if (alias == n) return sym;
  }
  return std::nullopt;
}

// The code point of a name that is exactly one UTF-8 character.
std::optional<char32_t> singleCharacter(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    len = 1;
    cp = b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (s.size() != len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp;
}

std::optional<std::uint32_t> keyKeysym(std::string_view name) {
  if (const auto cp = singleCharacter(name)) {
    const xkb_keysym_t sym = xkb_utf32_to_keysym(*cp);
    if (sym != XKB_KEY_NoSymbol) return sym;
  }
  const std::string n(name);
  if (const xkb_keysym_t sym = xkb_keysym_from_name(n.c_str(), XKB_KEYSYM_NO_FLAGS);
      sym != XKB_KEY_NoSymbol) {
    return sym;
  }
  if (const auto sym = aliasKeysym(name)) return sym;
  if (const auto sym = modifierKeysym(name)) return sym;
  if (const xkb_keysym_t sym = xkb_keysym_from_name(n.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
      sym != XKB_KEY_NoSymbol) {
    return sym;
  }
  return std::nullopt;
}

std::expected<Chord, Failure> parseChord(std::string_view text) {
  Chord chord;
  chord.text = std::string(text);
  // "+" alone or at the end ("ctrl++") is the plus key, not a separator.
  std::string_view keyPart;
  std::string_view modPart;
  if (text == "+") {
    keyPart = text;
  } else if (text.ends_with("++")) {
    keyPart = "+";
    modPart = text.substr(0, text.size() - 2);
    if (modPart.empty()) {
      return std::unexpected(fail(kInvalidArgs, "the combination \"" + chord.text +
                                                    "\" has an empty part; write ctrl+plus"));
    }
  } else {
    const auto cut = text.rfind('+');
    if (cut == std::string_view::npos) {
      keyPart = text;
    } else {
      keyPart = text.substr(cut + 1);
      modPart = text.substr(0, cut);
    }
  }
  if (keyPart.empty()) {
    return std::unexpected(fail(
        kInvalidArgs, "the combination \"" + chord.text + "\" has no key after its last \"+\""));
  }
  for (bool more = !modPart.empty(); more;) {
    const auto cut = modPart.find('+');
    const std::string_view word = modPart.substr(0, cut);
    more = cut != std::string_view::npos;
    if (more) modPart = modPart.substr(cut + 1);
    if (word.empty()) {
      return std::unexpected(
          fail(kInvalidArgs, "the combination \"" + chord.text + "\" has an empty part"));
    }
    const auto sym = modifierKeysym(word);
    if (!sym) {
      return std::unexpected(fail(
          kInvalidArgs, "\"" + std::string(word) + "\" in \"" + chord.text +
                            "\" is not a modifier; use ctrl, shift, alt or super before the key"));
    }
    chord.modifiers.push_back(*sym);
  }
  const auto key = keyKeysym(keyPart);
  if (!key) {
    return std::unexpected(fail(kInvalidArgs, "unknown key \"" + std::string(keyPart) + "\" in \"" +
                                                  chord.text +
                                                  "\"; use X key names such as Return, Tab, "
                                                  "Escape, F4, Left, Page_Down, or one character"));
  }
  chord.key = *key;
  // Shortcuts are printed "Ctrl+S": a capital letter after a modifier means the letter's key,
  // and only a written "shift" adds Shift. Alone, "A" still types a capital.
  if (!chord.modifiers.empty() && chord.key >= XKB_KEY_A && chord.key <= XKB_KEY_Z) {
    chord.key = chord.key - XKB_KEY_A + XKB_KEY_a;
  }
  return chord;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::expected<std::vector<Chord>, Failure> parseCombos(std::string_view combos) {
  std::vector<Chord> out;
  std::size_t i = 0;
  while (i < combos.size()) {
    if (isSpace(combos[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < combos.size() && !isSpace(combos[end])) ++end;
    auto chord = parseChord(combos.substr(i, end - i));
    if (!chord) return std::unexpected(std::move(chord.error()));
    out.push_back(std::move(*chord));
    i = end;
  }
  if (out.empty()) {
    return std::unexpected(fail(kInvalidArgs, "combo is empty; give keys such as \"ctrl+s\""));
  }
  return out;
}

}  // namespace qb::agentdesktop::x11
