// App names and prompt titles as the safety gates compare them.

#include "desktop/gates/names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qb::desktop {
namespace {

// "시스템 설정" typed as loose conjoining jamo.
constexpr const char* kSettingsJamo =
    "\u1109\u1175\u1109\u1173\u1110\u1166\u11B7 \u1109\u1165\u11AF\u110C\u1165\u11BC";

// Adjacent leading+vowel(+trailing) jamo are composed into one syllable. Everything else is copied
// byte for byte: lone or separated jamo, text that is already composed, cut-short or invalid
// UTF-8, and the empty string. In "가가", the second leading consonant starts a new syllable instead
// of being taken as a trailing one.
TEST(Names, ComposeHangul) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {kSettingsJamo, "시스템 설정"},
      {"\u1100\u1161\u11A8", "각"},          // first of each range
      {"\u1112\u1175\u11C2", "힣"},          // last of each range
      {"\u1100\u1161\u1100\u1161", "가가"},  // a leading consonant is not a trailing one
      {"\u1100", "\u1100"},                  // a lone consonant stays
      {"\u1100x\u1161", "\u1100x\u1161"},    // not adjacent
      {"\u11A8", "\u11A8"},                  // a lone trailing consonant stays
      {"이미 조합됨", "이미 조합됨"},
      {"a\xE1\x84", "a\xE1\x84"},  // cut short: copied as it is
      {"\xE1\x84\x80\xE1\x85", "\xE1\x84\x80\xE1\x85"},
      {"\xff\xfe", "\xff\xfe"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(composeHangul(c.in), c.want) << c.in;
}

// Names are trimmed of ASCII, no-break and ideographic spaces, lowercased and composed. Then one
// ".app" and then one ".exe" are stripped, ignoring case. For "foo.exe.app", removing ".app"
// leaves "foo.exe", and removing ".exe" then gives "foo". "foo.app.exe" only loses ".exe". "
// .app" becomes empty.
TEST(Names, NormName) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  Quorbel.app ", "quorbel"},  {"SystemSettings.exe", "systemsettings"},
      {"foo.app.exe", "foo.app"},  // ".app" is stripped before ".exe", once each
      {"foo.exe.app", "foo"},         {"x.APP", "x"},
      {"\u00A0Kitty\u3000", "kitty"}, {"  .app", ""},
      {kSettingsJamo, "시스템 설정"},
  };
  for (const auto& c : cases) EXPECT_EQ(normName(c.in), c.want) << c.in;
}

// Backtick, curly and modifier apostrophes become "'". Whitespace runs, tabs, newlines and
// no-break spaces included, collapse to one space. Trailing ellipses and three-dot groups are
// removed along with the space before them. The result is lowercased and composed. "...." loses
// one group of three and keeps the last dot.
TEST(Names, NormTitle) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Don\u2019t Allow\u2026", "don't allow"},
      {"Don`t  Allow ...", "don't allow"},
      {"don\u2018t\u02BCx", "don't'x"},
      {"  Not \t\n now  ", "not now"},
      {"OK... \u2026 ...", "ok"},
      {"Wait\u00A0\u00A0here", "wait here"},
      {"\u1112\u1165\u110B\u116D\u11BC \u110B\u1161\u11AB \u1112\u1161\u11B7", "허용 안 함"},
      {"....", "."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normTitle(c.in), c.want) << c.in;
}

// Matching is on whole normalized names or ids, so "my settings", "terminals" and
// "usernotificationcenterd" match nothing. Blank and empty names are on no list. Every name here
// belongs to at most one of the three lists.
TEST(Names, Lists) {
  struct Case {
    std::string name;
    bool blocked, terminal, prompt;
  };
  const Case cases[] = {
      {"Quorbel.app", true, false, false},
      {"QUORBEL", true, false, false},
      {"quorbel-helper", true, false, false},
      {"com.quorbel.app", true, false, false},
      {"agent-desktop.exe", true, false, false},
      {"SystemSettings.exe", true, false, false},
      {"windows.immersivecontrolpanel_cw5n1h2txyewy", true, false, false},
      {kSettingsJamo, true, false, false},
      {"시스템 환경설정", true, false, false},
      {"암호 및 키", true, false, false},
      {"org.kde.plasmashell", true, false, false},
      {"Settings", true, false, false},
      {"my settings", false, false, false},  // whole names only
      {"", false, false, false},
      {"   ", false, false, false},
      {"Safari", false, false, false},
      {"WindowsTerminal.exe", false, true, false},
      {"Microsoft.WindowsTerminal_8wekyb3d8bbwe!App", false, true, false},
      {"명령 프롬프트", false, true, false},
      {"\u1110\u1165\u1106\u1175\u1102\u1165\u11AF", false, true, false},  // 터미널
      {"iTerm2.app", false, true, false},
      {"org.kde.konsole", false, true, false},
      {"wt", false, true, false},
      {"terminals", false, false, false},
      {"UserNotificationCenter", false, false, true},
      {"com.apple.UserNotificationCenter.app", false, false, true},
      {"usernotificationcenterd", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blockedApp(c.name), c.blocked) << c.name;
    EXPECT_EQ(terminalApp(c.name), c.terminal) << c.name;
    EXPECT_EQ(promptApp(c.name), c.prompt) << c.name;
  }
}

// Titles go through normTitle first, because the predicates expect normalized text.
TEST(Names, PromptWords) {
  struct Case {
    std::string title;
    bool refusing, granting;
  };
  // A refusing title that contains a grant word is both refusing and granting, so both predicates
  // report true.
  const Case cases[] = {
      {"Don\u2019t Allow\u2026", true, true},  // refusing, though it holds "allow"
      {"허용 안 함", true, true},
      {"Not Now", true, false},
      {"Allow", false, true},
      {"Always Allow", false, true},
      {"승인", false, true},
      {"OK", false, false},
      {"Cancel all", false, false},
  };
  for (const auto& c : cases) {
    const std::string t = normTitle(c.title);
    EXPECT_EQ(refusingTitle(t), c.refusing) << c.title;
    EXPECT_EQ(grantingTitle(t), c.granting) << c.title;
  }
}

}  // namespace
}  // namespace qb::desktop
