/*
 * Tests the bilingual message table and the choice of language. Every named key must have
 * distinct, non-empty English and Korean texts, and lookups must format their arguments and fall
 * back to English. Locale strings must reduce to a language code. detectLang is fed a fake getenv
 * and fake OS hooks, so each case sets its own environment instead of reading the machine's. The
 * Console test records output and counts reads through callbacks.
 */
#include "texts/messages.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qb::texts {
namespace {

TEST(Messages, EveryKeyHasBothLanguages) {
  for (auto key : kKeyNames) {
    EXPECT_FALSE(tByName("en", key).empty()) << key;
    EXPECT_FALSE(tByName("ko", key).empty()) << key;
    // Requiring the two texts to differ catches an entry that was copied across without being
    // translated.
    EXPECT_NE(tByName("en", key), tByName("ko", key)) << key;
  }
  // An unknown key gives an empty string here, while consoleText gives back the key itself.
  EXPECT_EQ(tByName("en", "noSuchKey"), "");
}

TEST(Messages, FormatsAndFallsBackToEnglish) {
  EXPECT_EQ(t("en", "statusVersion", "1.9.50"), "Version: 1.9.50");
  EXPECT_EQ(t("ko", "statusVersion", "1.9.50"), "버전: 1.9.50");
  // An unsupported language such as "fr", or an empty one, gets the English text.
  EXPECT_EQ(t("fr", "yes"), "yes");
  EXPECT_EQ(t("", "trayQuit"), "Quit");
  EXPECT_EQ(
      t("en", "desktopAllowNeedsTTY", "quorbel-app allow"),
      "Computer control is turned on by the person at this computer, typing this in a terminal: "
      "quorbel-app allow\nIt does not turn anything on when another program or an agent runs it. "
      "Nothing was changed.");
  EXPECT_EQ(t("en", "desktopStateOffWindow"),
            "off (turn it on in the Quorbel window or with \"Computer control\" in its menu)");
  // An argument holding a format verb is inserted as it is.
  EXPECT_EQ(t("en", "pairOpen", "%s%d"), "Connect this computer in your browser. Code: %s%d");
}

TEST(Messages, SmallTable) {
  EXPECT_EQ(consoleText("ko", "pressEnter"), "Enter 를 누르면 닫힙니다.");
  EXPECT_EQ(consoleText("en", "pressEnter"), "Press Enter to close.");
  // consoleText does not match an uppercase "KO", unlike langOf, so this gets the English text.
  EXPECT_EQ(consoleText("KO", "pressEnter"), "Press Enter to close.");
  EXPECT_EQ(consoleText("en", "missing"), "missing");
}

TEST(Lang, LangOf) {
  const std::pair<const char*, const char*> cases[] = {
      {"ko_KR.UTF-8", "ko"}, {"KO", "ko"}, {"ko", "ko"}, {"k", "en"}, {"", "en"},
      {"en_US", "en"},       {"C", "en"}};
  // A one-letter "k" is too short to count as Korean and maps to "en".
  for (auto [in, want] : cases) EXPECT_EQ(langOf(in), want) << in;
}

TEST(Lang, Detect) {
  struct Case {
    Os os;
    std::map<std::string, std::string> env;
    std::optional<unsigned> winLang;
    std::optional<std::string> apple;
    const char* want;
  };
  // On Linux, a lowercase QUORBEL_UPDATER_LANG wins over the locale, and LC_ALL and LC_MESSAGES
  // both beat LANG. On Windows the hook's language id decides and LANG is ignored; with no id the
  // result is English. On Darwin the first entry of the preference list decides, and an empty or
  // absent list falls back to LANG.
  const Case cases[] = {
      {Os::kLinux, {{"QUORBEL_UPDATER_LANG", "ko"}, {"LANG", "en_US"}}, {}, {}, "ko"},
      {Os::kLinux, {{"QUORBEL_UPDATER_LANG", "KO"}, {"LANG", "en_US"}}, {}, {}, "en"},
      {Os::kLinux, {{"QUORBEL_UPDATER_LANG", "en"}, {"LANG", "ko_KR.UTF-8"}}, {}, {}, "en"},
      {Os::kLinux, {{"LANG", "ko_KR.UTF-8"}}, {}, {}, "ko"},
      {Os::kLinux, {{"LC_ALL", "en_US"}, {"LANG", "ko_KR"}}, {}, {}, "en"},
      {Os::kLinux, {{"LC_MESSAGES", "ko_KR"}, {"LANG", "en_US"}}, {}, {}, "ko"},
      {Os::kLinux, {}, {}, {}, "en"},
      {Os::kWindows, {{"LANG", "en_US"}}, 0x0412, {}, "ko"},
      {Os::kWindows, {{"LANG", "ko_KR"}}, 0x0409, {}, "en"},
      {Os::kWindows, {{"LANG", "ko_KR"}}, std::nullopt, {}, "en"},
      {Os::kDarwin, {{"LANG", "en_US"}}, {}, "(\n    \"ko-KR\",\n    \"en-US\"\n)", "ko"},
      {Os::kDarwin, {{"LANG", "ko_KR"}}, {}, "(\n    \"en-US\"\n)", "en"},
      {Os::kDarwin, {{"LANG", "ko_KR"}}, {}, "", "ko"},
      {Os::kDarwin, {{"LANG", "ko_KR"}}, {}, std::nullopt, "ko"},
  };
  for (const auto& c : cases) {
    // The hooks capture the current case by reference, so each case supplies its own values.
    LangHooks hooks{[&] { return c.winLang; }, [&] { return c.apple; }};
    auto getenv = [&](std::string_view n) {
      auto it = c.env.find(std::string(n));
      // An unset variable reads as an empty string, the same as one set to nothing.
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(detectLang(c.os, getenv, hooks), c.want)
        << platform::osName(c.os) << " " << c.env.size();
  }
}

TEST(ConsoleFrontEnd, WaitsForEnterOnlyInItsOwnConsole) {
  // Only a console it allocated itself makes close print the prompt and wait for a line. Otherwise
  // close adds nothing and never reads.
  for (bool allocated : {false, true}) {
    std::string out;
    int reads = 0;
    Console console(
        "en", [&](std::string_view s) { out += s; },
        [&](std::string&) {
          ++reads;
          // Although the reader reports failure, close still reads exactly once, so it does not
          // retry.
          return false;
        },
        allocated);
    console.message("hello");
    console.close();
    EXPECT_EQ(out, allocated ? "hello\nPress Enter to close." : "hello\n");
    EXPECT_EQ(reads, allocated ? 1 : 0);
  }
}

}  // namespace
}  // namespace qb::texts
