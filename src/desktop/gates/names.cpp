/*
 * Brings app names and control titles to one comparable form and matches them against fixed lists:
 * blocked apps, terminals, the prompt process, and refusing or granting button words. Both
 * normalizers first compose loose Korean jamo into syllables, so a name typed as jamo matches the
 * precomposed list entry. Names are then trimmed, ASCII-lower-cased and stripped of one ".app" and
 * one ".exe". Titles instead get their white space, apostrophes and trailing ellipses evened out.
 * Name lists match exactly, with a few prefix or substring extras; the title checks do no
 * normalizing of their own and expect normTitle output.
 */
#include "desktop/gates/names.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/strings.hpp"

namespace qb::desktop {
namespace {

using namespace std::string_view_literals;

// Compared against normName output, so every entry has to be lower-case and free of ".app" or
// ".exe" to ever match.
constexpr std::array kBlockedNames = {
    "system settings"sv,
    "system preferences"sv,
    "시스템 설정"sv,
    "시스템 환경설정"sv,
    "com.apple.systempreferences"sv,
    "com.apple.settings"sv,
    "keychain access"sv,
    "키체인 접근"sv,
    "com.apple.keychainaccess"sv,
    "passwords"sv,
    "암호"sv,
    "com.apple.passwords"sv,
    "settings"sv,
    "설정"sv,
    "systemsettings"sv,
    "ms-settings"sv,
    "gnome-control-center"sv,
    "org.gnome.settings"sv,
    "org.gnome.controlcenter"sv,
    "systemsettings5"sv,
    "org.kde.systemsettings"sv,
    "xfce4-settings-manager"sv,
    "seahorse"sv,
    "org.gnome.seahorse.application"sv,
    "passwords and keys"sv,
    "암호 및 키"sv,
    "kwalletmanager"sv,
    "kwalletmanager5"sv,
    "org.kde.kwalletmanager"sv,
    "org.kde.kwalletmanager5"sv,
    "polkit-gnome-authentication-agent-1"sv,
    "polkit-kde-authentication-agent-1"sv,
    "polkit-mate-authentication-agent-1"sv,
    "lxpolkit"sv,
    "gnome-shell"sv,
    "org.gnome.shell"sv,
    "plasmashell"sv,
    "org.kde.plasmashell"sv,
};
// Pins the list length: adding or removing an entry must change this count too, or the build
// fails.
static_assert(kBlockedNames.size() == 38);

// Matched as prefixes of the normalized name, so any name that starts with one of these is
// blocked.
constexpr std::array kBlockedPrefixes = {"quorbel"sv, "com.quorbel"sv, "agent-desktop"sv};

// Exact matches against normName output, in the same lower-case, suffix-free form as the blocked
// names.
constexpr std::array kTerminalNames = {
    "terminal"sv,
    "터미널"sv,
    "iterm"sv,
    "iterm2"sv,
    "warp"sv,
    "ghostty"sv,
    "alacritty"sv,
    "kitty"sv,
    "wezterm"sv,
    "wezterm-gui"sv,
    "hyper"sv,
    "tabby"sv,
    "windows terminal"sv,
    "windowsterminal"sv,
    "wt"sv,
    "powershell"sv,
    "windows powershell"sv,
    "pwsh"sv,
    "cmd"sv,
    "command prompt"sv,
    "명령 프롬프트"sv,
    "gnome-terminal"sv,
    "gnome-terminal-server"sv,
    "konsole"sv,
    "xterm"sv,
    "xfce4-terminal"sv,
    "tilix"sv,
    "terminator"sv,
    "ptyxis"sv,
    "kgx"sv,
    "com.apple.terminal"sv,
    "com.googlecode.iterm2"sv,
    "dev.warp.warp-stable"sv,
    "com.mitchellh.ghostty"sv,
    "org.alacritty"sv,
    "net.kovidgoyal.kitty"sv,
    "com.github.wez.wezterm"sv,
    "co.zeit.hyper"sv,
    "org.gnome.terminal"sv,
    "org.gnome.console"sv,
    "org.gnome.ptyxis"sv,
    "org.kde.konsole"sv,
};
static_assert(kTerminalNames.size() == 42);

constexpr std::array kPromptNames = {"usernotificationcenter"sv,
                                     "com.apple.usernotificationcenter"sv};

// Matched whole: a title refuses only when it equals an entry after normTitle, so "cancel" matches
// but "cancel download" does not.
constexpr std::array kRefusingWords = {
    "허용 안 함"sv, "허용 안함"sv, "허용하지 않음"sv, "거부"sv,         "취소"sv,
    "닫기"sv,       "나중에"sv,    "don't allow"sv,   "do not allow"sv, "deny"sv,
    "cancel"sv,     "close"sv,     "not now"sv,
};
static_assert(kRefusingWords.size() == 13);

// Matched as substrings, so the refusing title "don't allow" also holds "allow"; it stays
// pressable only through the exact refusing list.
constexpr std::array kGrantingWords = {"허용"sv,    "allow"sv, "승인"sv,
                                       "approve"sv, "수락"sv,  "accept"sv};
static_assert(kGrantingWords.size() == 6);

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::ranges::find(list, s) != list.end();
}

// The code point of the three-byte UTF-8 sequence at `s[i]`, or 0 when there is none there.
// Every conjoining jamo is a three-byte sequence, so nothing longer needs decoding.
char32_t threeByteAt(std::string_view s, std::size_t i) {
  // Too few bytes left for a whole sequence; the pattern test below also rejects a lead byte that
  // is not 1110xxxx or a follower that is not 10xxxxxx.
  if (i + 3 > s.size()) return 0;
  const auto b0 = static_cast<unsigned char>(s[i]);
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  const auto b2 = static_cast<unsigned char>(s[i + 2]);
  if ((b0 & 0xF0U) != 0xE0U || (b1 & 0xC0U) != 0x80U || (b2 & 0xC0U) != 0x80U) return 0;
  // Example: the bytes E1 84 80 give (0x1 << 12) | (0x04 << 6) | 0 = U+1100.
  return static_cast<char32_t>(((b0 & 0x0FU) << 12U) | ((b1 & 0x3FU) << 6U) | (b2 & 0x3FU));
}

void appendUtf8(std::string& out, char32_t cp) {
  // Only Hangul syllables (U+AC00..U+D7A3) are written here: always three bytes.
  out += static_cast<char>(0xE0U | (cp >> 12U));
  out += static_cast<char>(0x80U | ((cp >> 6U) & 0x3FU));
  out += static_cast<char>(0x80U | (cp & 0x3FU));
}

bool stripSuffix(std::string_view& s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return false;
  s.remove_suffix(suffix.size());
  return true;
}

void lowerInPlace(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  lowerInPlace(out);
  return out;
}

std::string composeHangul(std::string_view s) {
  constexpr char32_t kLBase = 0x1100, kLLast = 0x1112;
  constexpr char32_t kVBase = 0x1161, kVLast = 0x1175;
  constexpr char32_t kTBase = 0x11A7, kTFirst = 0x11A8, kTLast = 0x11C2;
  constexpr char32_t kSBase = 0xAC00;
  constexpr char32_t kVCount = 21, kTCount = 28;

  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t l = threeByteAt(s, i);
    // A vowel is looked for only after a valid leading consonant; otherwise v stays 0 and fails
    // the range test below.
    const char32_t v = l >= kLBase && l <= kLLast ? threeByteAt(s, i + 3) : 0;
    if (v < kVBase || v > kVLast) {
      // Not an L+V pair: one byte is copied as it is. Continuation bytes never decode as a
      // sequence start, so other characters and invalid bytes pass through unchanged, byte by
      // byte.
      out += s[i++];
      continue;
    }
    // Example: L U+1100 with V U+1161 gives U+AC00; L U+1102 (index 2) with V U+1164 (index 3)
    // gives U+AC00 + (2*21+3)*28 = U+AC00 + 1260.
    char32_t syllable = kSBase + (((l - kLBase) * kVCount) + (v - kVBase)) * kTCount;
    // The L and V sequences take three bytes each.
    i += 6;
    const char32_t t = threeByteAt(s, i);
    if (t >= kTFirst && t <= kTLast) {
      // kTBase sits one below the first trailing consonant, so U+11A8 adds 1: U+AC00 becomes
      // U+AC01.
      syllable += t - kTBase;
      i += 3;
    }
    appendUtf8(out, syllable);
  }
  return out;
}

std::string normName(std::string_view s) {
  // Example: " Foo.APP " trims to "Foo.APP", lower-cases to "foo.app" and loses ".app", giving
  // "foo". The second trim turns "Foo .exe" into "foo".
  std::string out(base::trimUnicodeSpace(composeHangul(s)));
  lowerInPlace(out);
  std::string_view v = out;
  // ".app" goes before ".exe": "x.exe.app" loses both, while "x.app.exe" becomes only "x.app".
  stripSuffix(v, ".app");
  stripSuffix(v, ".exe");
  return std::string(base::trimUnicodeSpace(v));
}

std::string normTitle(std::string_view s) {
  const std::string composed = composeHangul(s);
  std::string out;
  out.reserve(composed.size());
  const std::string_view c = composed;
  std::size_t i = 0;
  while (i < c.size()) {
    // White space: every white-space character is at most three bytes long, so trimming a
    // three-byte window tells whether one starts here and how long it is.
    const std::string_view rest = c.substr(i);
    const std::string_view window = rest.substr(0, 3);
    const std::string_view trimmed = base::trimUnicodeSpace(window);
    // An all-blank window gives its whole size; leading blanks give the offset of the first kept
    // byte ("  a" gives 2); none gives 0, since trailing blanks do not move the start.
    const std::size_t ws =
        trimmed.empty() ? window.size() : static_cast<std::size_t>(trimmed.data() - window.data());
    if (ws > 0) {
      // A run of any length becomes a single blank.
      if (!out.ends_with(' ')) out += ' ';
      i += ws;
      continue;
    }
    // The curly quotes are three bytes each in UTF-8, and U+02BC is two.
    if (rest.starts_with("\u2019") || rest.starts_with("\u2018")) {
      out += '\'';
      i += 3;
    } else if (rest.starts_with("\u02BC")) {
      out += '\'';
      i += 2;
    } else if (rest.front() == '`') {
      out += '\'';
      ++i;
    } else {
      out += rest.front();
      ++i;
    }
  }
  // Lower-casing comes last, and it touches only ASCII, so the composed syllables stay as they
  // are.
  lowerInPlace(out);
  std::string_view v = out;
  // Example: "allow … ..." drops "..." and trims to "allow …", then drops "…" and trims to
  // "allow", then stops because nothing changed.
  for (;;) {
    const std::size_t before = v.size();
    if (!stripSuffix(v, "\u2026")) stripSuffix(v, "...");
    v = base::trimUnicodeSpace(v);
    if (v.size() == before) break;
  }
  return std::string(v);
}

bool blockedApp(std::string_view name) {
  const std::string n = normName(name);
  // A name that normalizes to nothing, such as "  .app", is never blocked.
  if (n.empty()) return false;
  if (listed(kBlockedNames, n)) return true;
  if (std::ranges::any_of(kBlockedPrefixes, [&](std::string_view p) { return n.starts_with(p); }))
    return true;
  return n.find("immersivecontrolpanel") != std::string::npos;
}

bool terminalApp(std::string_view name) {
  const std::string n = normName(name);
  // The substring test catches any name that merely contains this id, whatever surrounds it.
  return listed(kTerminalNames, n) || n.find("microsoft.windowsterminal") != std::string::npos;
}

bool promptApp(std::string_view name) { return listed(kPromptNames, normName(name)); }

bool refusingTitle(std::string_view normalizedTitle) {
  return listed(kRefusingWords, normalizedTitle);
}

bool grantingTitle(std::string_view normalizedTitle) {
  return std::ranges::any_of(kGrantingWords, [&](std::string_view w) {
    return normalizedTitle.find(w) != std::string_view::npos;
  });
}

}  // namespace qb::desktop
