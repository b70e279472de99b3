#pragma once
// App names and control titles as the safety gates compare them. Names arrive from the agent,
// from the engine and from the system in whatever form each uses (bundle ids, executable
// names, display names in Korean typed as loose jamo), so every comparison first brings them to
// one form.

#include <string>
#include <string_view>

namespace qb::desktop {

// `s` with A..Z lower-cased; every other byte as it is.
std::string lowerAscii(std::string_view s);

// Korean conjoining jamo (a leading consonant U+1100..U+1112, a vowel U+1161..U+1175 and an
// optional trailing consonant U+11A8..U+11C2) composed into precomposed syllables; everything
// else, invalid UTF-8 included, is copied as it is.
std::string composeHangul(std::string_view s);

// Composed, trimmed, lower-cased, without one trailing ".app" and then one trailing ".exe",
// trimmed again. Lower-casing covers ASCII only: every listed name that has case is ASCII.
std::string normName(std::string_view s);

// Composed; typographic apostrophes and the backtick made plain; white-space runs made one
// blank; lower-cased; trailing "…" and "..." stripped (and the text trimmed) until stable.
std::string normTitle(std::string_view s);

// This app and its engine, and the apps that hold the person's settings, passwords and
// authentication prompts. An empty name is never blocked.
bool blockedApp(std::string_view name);

// Terminal emulators: reachable only while terminal commands are allowed.
bool terminalApp(std::string_view name);

// The macOS process that shows permission prompts.
bool promptApp(std::string_view name);

// Titles of buttons that refuse a permission prompt (exact match after `normTitle`).
bool refusingTitle(std::string_view normalizedTitle);
// Titles holding a granting word (substring after `normTitle`).
bool grantingTitle(std::string_view normalizedTitle);

}  // namespace qb::desktop
