// The consent and grants files as read back, and as seen by a reader while another thread
// keeps replacing them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "desktop/consent.hpp"
#include "desktop/grants.hpp"
#include "support/no_hang.hpp"
#include "support/sandbox.hpp"

namespace qb::desktop {
namespace {

using namespace std::chrono_literals;
using Grants = std::map<std::string, std::string>;

// Tests the consent and grants files kept in the sandbox folder: the loaders parse JSON and keep
// only values they accept, the save functions write them and clearConsent removes both. A missing
// consent file or a bad value gives an empty Consent, while a grants file that exists but cannot
// be parsed or read turns every grant off. The last test runs a writer thread that keeps replacing
// both files while the main thread reads them, and every read must parse in full.
class Files : public test::Sandbox {};

TEST_F(Files, ConsentReadsOnlyWhatItMayKeep) {
  struct Case {
    std::string name;
    std::string text;  // empty: no file
    Consent want;
  };
  // paired survives only with an empty choice: later drops it, and a malformed or unknown field
  // drops the whole record.
  const Case cases[] = {
      {"missing", "", {}},
      {"not json", "{choice", {}},
      {"not an object", R"(["allowed"])", {}},
      {"unknown choice drops paired too", R"({"choice":"maybe","at":"t","paired":true})", {}},
      {"choice of the wrong type", R"({"choice":true,"paired":true})", {}},
      {"paired of the wrong type", R"({"choice":"","paired":"yes"})", {}},
      {"open question keeps paired only",
       R"({"choice":"","at":"t","paired":true})",
       {.paired = true}},
      {"later drops paired",
       R"({"choice":"later","at":"t1","paired":true})",
       {.choice = "later", .at = "t1"}},
      {"allowed", R"({"choice":"allowed","at":"t2"})", {.choice = "allowed", .at = "t2"}},
  };
  for (const auto& c : cases) {
    // The file is removed before each case, so an earlier case's file never shows up in the
    // missing case.
    std::filesystem::remove(path("desktop-consent.json"));
    if (!c.text.empty()) write("desktop-consent.json", c.text);
    const Consent got = loadConsent(path());
    EXPECT_EQ(got.choice, c.want.choice) << c.name;
    EXPECT_EQ(got.at, c.want.at) << c.name;
    EXPECT_EQ(got.paired, c.want.paired) << c.name;
  }
}

TEST_F(Files, ConsentIsWrittenOwnerOnlyWithATime) {
  // The missing app/sub folders are created, and the file gets a time even though none is passed
  // in.
  ASSERT_TRUE(saveConsent(path("app/sub"), "later", "", true));
  struct stat st {};
  ASSERT_EQ(::stat(path("app/sub/desktop-consent.json").c_str(), &st), 0);
  // Only the permission bits are compared: 0600 is owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto v = boost::json::parse(read("app/sub/desktop-consent.json")).as_object();
  EXPECT_EQ(v["choice"], "later");
  EXPECT_FALSE(v["at"].as_string().empty());
  EXPECT_EQ(v["paired"], true);
}

TEST_F(Files, GrantsKeepKnownNamesWithKnownChoices) {
  struct Case {
    std::string name;
    std::string text;
    Grants want;
  };
  // Entries are filtered one at a time, so camera and the choice yes are dropped while terminal is
  // kept; a missing file gives an empty map, not all off.
  const Case cases[] = {
      {"missing", "", {}},
      {"unknown name and a bad choice",
       R"({"terminal":{"choice":"off"},"camera":{"choice":"off"},"physical":{"choice":"yes"}})",
       {{"terminal", "off"}}},
      {"both",
       R"({"physical":{"choice":"off","at":"t"},"terminal":{"choice":"on"}})",
       {{"physical", "off"}, {"terminal", "on"}}},
      {"entry not an object", R"({"terminal":"off"})", {}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path("desktop-grants.json"));
    if (!c.text.empty()) write("desktop-grants.json", c.text);
    EXPECT_EQ(loadGrants(path()), c.want) << c.name;
  }
}

// A grants file that is there but cannot be read leaves every grant off, so a damaged or
// replaced file never turns terminal commands or real input back on; setting one grant then
// writes a readable file and leaves the other off.
TEST_F(Files, UnreadableGrantsAreAllOff) {
  // Every damaged case must give this all-off result.
  const Grants allOff{{"physical", "off"}, {"terminal", "off"}};
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
  };
  const Case cases[] = {
      {"garbage", [this](const std::string&) { write("desktop-grants.json", "not json"); }},
      {"cut short",
       [this](const std::string&) { write("desktop-grants.json", R"({"terminal":{"choi)"); }},
      {"empty", [this](const std::string&) { write("desktop-grants.json", ""); }},
      {"not an object", [this](const std::string&) { write("desktop-grants.json", "[]"); }},
      {"folder", [](const std::string& p) { std::filesystem::create_directories(p + "/x"); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"unreadable",
       [this](const std::string& p) {
         write("desktop-grants.json", R"({"terminal":{"choice":"on"}})");
         ::chmod(p.c_str(), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("desktop-grants.json");
    std::filesystem::remove_all(file);
    c.plant(file);
    if (std::string_view(c.name) == "unreadable" && ::geteuid() == 0)
      continue;  // root reads anyway
    Grants got;
    // Only the fifo case hands the file to returnsWithin, because opening a FIFO that has no
    // writer blocks the load.
    EXPECT_TRUE(test::returnsWithin([&] { got = loadGrants(path()); }, std::chrono::seconds(5),
                                    std::string_view(c.name) == "fifo" ? file : std::string()));
    EXPECT_EQ(got, allOff);
  }
  std::filesystem::remove_all(path("desktop-grants.json"));
  write("desktop-grants.json", "not json");
  // Saving over a damaged file starts from all off, so terminal is written as off beside physical
  // on.
  ASSERT_TRUE(saveGrant(path(), "physical", true));
  EXPECT_EQ(loadGrants(path()), (Grants{{"physical", "on"}, {"terminal", "off"}}));
}

TEST_F(Files, SaveGrantSetsOneNameAndRefusesUnknownOnes) {
  ASSERT_TRUE(saveGrant(path(), "physical", false));
  ASSERT_TRUE(saveGrant(path(), "terminal", true));
  EXPECT_EQ(loadGrants(path()), (Grants{{"physical", "off"}, {"terminal", "on"}}));

  // camera is refused, and the file keeps the two values written before.
  auto bad = saveGrant(path(), "camera", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unknown grant");
  EXPECT_EQ(loadGrants(path()), (Grants{{"physical", "off"}, {"terminal", "on"}}));
}

TEST_F(Files, ClearConsentRemovesBothAndToleratesMissing) {
  ASSERT_TRUE(saveConsent(path(), "allowed", "", false));
  ASSERT_TRUE(saveGrant(path(), "terminal", false));
  EXPECT_TRUE(clearConsent(path()));
  EXPECT_FALSE(exists("desktop-consent.json"));
  EXPECT_FALSE(exists("desktop-grants.json"));
  // A second clear, with both files already gone, still succeeds.
  EXPECT_TRUE(clearConsent(path()));
}

// A reader racing a writer sees either answer in full, never a part of one.
TEST_F(Files, ReadersNeverSeeATornFile) {
  // Both files exist before the race, so every read must find one whole answer or the other.
  ASSERT_TRUE(saveConsent(path(), "later", "", false));
  ASSERT_TRUE(saveGrants(path(), {{"physical", "on"}, {"terminal", "off"}}));
  std::atomic<bool> stop = false;
  std::atomic<int> writes = 0;
  // The writer alternates between two complete states, so at any moment each file should hold one
  // of two whole versions.
  std::jthread writer([&] {
    for (int i = 0; !stop; ++i) {
      const bool odd = i % 2 == 1;
      ASSERT_TRUE(saveConsent(path(), odd ? "allowed" : "later", "", false));
      ASSERT_TRUE(
          saveGrants(path(), {{"physical", odd ? "off" : "on"}, {"terminal", odd ? "on" : "off"}}));
      ++writes;
    }
  });
  const auto until = std::chrono::steady_clock::now() + 400ms;
  int reads = 0;
  // Reading goes on past 400ms until at least four writes have landed, so the race actually
  // overlaps several replacements.
  while (std::chrono::steady_clock::now() < until || writes < 4) {
    const std::string consent = read("desktop-consent.json");
    std::error_code ec;
    auto v = boost::json::parse(consent, ec);
    ASSERT_FALSE(ec) << "consent: '" << consent << "'";
    const auto& choice = v.as_object().at("choice").as_string();
    EXPECT_TRUE(choice == "allowed" || choice == "later") << consent;

    const std::string grants = read("desktop-grants.json");
    (void)boost::json::parse(grants, ec);
    ASSERT_FALSE(ec) << "grants: '" << grants << "'";
    // loadGrants on the same file must also return both names on every pass.
    EXPECT_EQ(loadGrants(path()).size(), 2u);
    ++reads;
  }
  // The flag ends the writer's loop before the join, so the thread stops while the variables it
  // captured are still alive.
  stop = true;
  writer.join();
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace qb::desktop
