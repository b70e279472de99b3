// Key combinations as written by a model, turned into keysyms without a display.
#include "agentdesktop/x11/keys.hpp"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

namespace qb::agentdesktop::x11 {
namespace {

struct Want {
  std::vector<std::uint32_t> modifiers;
  std::uint32_t key;
};

TEST(KeyCombos, ParsesModifiersNamesAliasesAndCharacters) {
  const struct {
    std::string_view text;
    std::vector<Want> want;
  } cases[] = {
      {"ctrl+s", {{{XKB_KEY_Control_L}, XKB_KEY_s}}},
      {"ctrl+shift+Tab", {{{XKB_KEY_Control_L, XKB_KEY_Shift_L}, XKB_KEY_Tab}}},
      {"alt+F4", {{{XKB_KEY_Alt_L}, XKB_KEY_F4}}},
      {"Return", {{{}, XKB_KEY_Return}}},
      {"a", {{{}, XKB_KEY_a}}},
      {"A", {{{}, XKB_KEY_A}}},
      // Shortcuts as printed: "Ctrl+S" saves; Shift only when written.
      {"Ctrl+S", {{{XKB_KEY_Control_L}, XKB_KEY_s}}},
      {"ctrl+shift+S", {{{XKB_KEY_Control_L, XKB_KEY_Shift_L}, XKB_KEY_s}}},
      {"!", {{{}, XKB_KEY_exclam}}},
      {"+", {{{}, XKB_KEY_plus}}},
      {"ctrl++", {{{XKB_KEY_Control_L}, XKB_KEY_plus}}},
      {"é", {{{}, XKB_KEY_eacute}}},
      // Modifier words in any case and their other names.
      {"Control+Option+cmd+x", {{{XKB_KEY_Control_L, XKB_KEY_Alt_L, XKB_KEY_Super_L}, XKB_KEY_x}}},
      {"META+WIN+Super+q", {{{XKB_KEY_Super_L, XKB_KEY_Super_L, XKB_KEY_Super_L}, XKB_KEY_q}}},
      // Names people use, then X names in any case.
      {"enter esc del pageup PgDn",
       {{{}, XKB_KEY_Return},
        {{}, XKB_KEY_Escape},
        {{}, XKB_KEY_Delete},
        {{}, XKB_KEY_Prior},
        {{}, XKB_KEY_Next}}},
      {"tab f12 backspace Page_Down",
       {{{}, XKB_KEY_Tab}, {{}, XKB_KEY_F12}, {{}, XKB_KEY_BackSpace}, {{}, XKB_KEY_Next}}},
      // A modifier alone is a key of its own.
      {"shift", {{{}, XKB_KEY_Shift_L}}},
      // Several combinations, any white space between them.
      {"  h  e\tl\nl o ",
       {{{}, XKB_KEY_h}, {{}, XKB_KEY_e}, {{}, XKB_KEY_l}, {{}, XKB_KEY_l}, {{}, XKB_KEY_o}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parseCombos(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_EQ(got->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].modifiers, c.want[i].modifiers) << "combination " << i;
      EXPECT_EQ((*got)[i].key, c.want[i].key) << "combination " << i;
    }
  }
}

TEST(KeyCombos, RefusesWhatItCannotPressNamingThePart) {
  const struct {
    std::string_view text;
    std::string_view named;  // the message quotes this
  } cases[] = {
      {"ctrl+nosuchkey", "\"nosuchkey\""},
      {"a b frobnicate", "\"frobnicate\""},
      {"hyper+s", "\"hyper\""},
      {"ctrl+", "\"ctrl+\""},
      {"ctrl++s", "\"ctrl++s\""},
      {"", "combo is empty"},
      {"   ", "combo is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parseCombos(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, kInvalidArgs);
    EXPECT_NE(got.error().message.find(c.named), std::string::npos) << got.error().message;
  }
}

}  // namespace
}  // namespace qb::agentdesktop::x11
