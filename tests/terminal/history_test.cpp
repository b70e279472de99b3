// The command history: its line format, the 1,000-line bound and the rewrite of a torn file.

#include "terminal/history.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/serialize.hpp>

#include "support/sandbox.hpp"

namespace qb::terminal {
namespace {

// The fixture keeps history in the sandbox's app folder; lines() returns the file's raw lines,
// blank ones included.
class History : public test::Sandbox {
 protected:
  std::string dir() const { return path("app"); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(read("app/terminal-history.jsonl"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // A complete entry that differs only by its command.
  static HistoryEntry entry(std::string command) {
    return HistoryEntry{.at = "2024-05-01T10:00:00+09:00",
                        .command = std::move(command),
                        .cwd = "/w",
                        .exit = 0,
                        .ms = 12,
                        .action = "run"};
  }
};

// Members come out in declaration order; exit appears only when set, source, conn and by only when
// non-empty, timed_out only when true, and ms always, even at zero. A byte that isn't valid UTF-8
// in the command is replaced in the written line.
TEST_F(History, LinesKeepTheirMemberOrderAndLeaveOutWhatIsEmpty) {
  struct Case {
    HistoryEntry e;
    std::string line;
  };
  const Case cases[] = {
      {{.at = "T",
        .command = "ls",
        .cwd = "/w",
        .exit = 0,
        .ms = 5,
        .source = "panel",
        .conn = "c",
        .action = "run",
        .timedOut = true,
        .by = ""},
       R"({"at":"T","command":"ls","cwd":"/w","exit":0,"ms":5,"source":"panel","conn":"c","action":"run","timed_out":true})"},
      {{.at = "T", .command = "sleep 9", .cwd = "/w", .action = "background"},
       R"({"at":"T","command":"sleep 9","cwd":"/w","ms":0,"action":"background"})"},
      {{.at = "T", .command = "x", .cwd = "/", .exit = -1, .ms = 40, .action = "stop", .by = "off"},
       R"({"at":"T","command":"x","cwd":"/","exit":-1,"ms":40,"action":"stop","by":"off"})"},
      {{.at = "T", .command = "printf '\xff'", .cwd = "/", .action = "run"},
       "{\"at\":\"T\",\"command\":\"printf "
       "'\xef\xbf\xbd'\",\"cwd\":\"/\",\"ms\":0,\"action\":\"run\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boost::json::serialize(toJSON(c.e)), c.line);
    ASSERT_TRUE(appendHistory(dir(), c.e));
  }
  // readHistory returns up to the given count, newest first, and the entries read back equal those
  // written.
  auto back = readHistory(dir(), 10);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 4u);
  EXPECT_EQ((*back)[1], cases[2].e);  // newest first
  EXPECT_EQ((*back)[3], cases[0].e);
  // The file must be owner read-write only and its folder owner-only.
  struct stat st {};
  ASSERT_EQ(::stat(path("app/terminal-history.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(History, CommandsAreCutToFiveHundredCharacters) {
  std::string longer;
  // 501 three-byte characters make 1503 bytes; the kept command is the first 500 characters,
  // exactly 1500 bytes, so the cut lands between characters.
  for (int i = 0; i < 501; ++i) longer += "\xed\x95\x9c";  // 3 bytes each
  ASSERT_TRUE(appendHistory(dir(), entry(longer)));
  auto back = readHistory(dir(), 1);
  ASSERT_TRUE(back && back->size() == 1);
  EXPECT_EQ((*back)[0].command, longer.substr(0, 1500));
}

TEST_F(History, NeverMoreThanAThousandLines) {
  for (int i = 0; i < 1003; ++i) ASSERT_TRUE(appendHistory(dir(), entry("c" + std::to_string(i))));
  auto all = lines();
  ASSERT_EQ(all.size(), 1000u);
  // 1003 appends leave c3 through c1002, the newest thousand, and no temporary file from the
  // rewrite.
  EXPECT_NE(all.front().find("\"c3\""), std::string::npos);
  EXPECT_NE(all.back().find("\"c1002\""), std::string::npos);
  EXPECT_FALSE(exists("app/terminal-history.jsonl.tmp"));
  auto back = readHistory(dir(), 3);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0].command, "c1002");
  EXPECT_EQ((*back)[2].command, "c1000");
}

// Appending keeps a damaged file's content: a torn last line is ended before the new one, and
// blank or unparsable lines stay in the file but give no entries on read, as lineCount and want
// show.
TEST_F(History, ATornOrPaddedFileIsRewritten) {
  const std::string good = boost::json::serialize(toJSON(entry("old")));
  struct Case {
    std::string name, file;
    std::vector<std::string> want;  // commands from oldest, after appending "new"
    std::size_t lineCount;
  };
  const Case cases[] = {
      // The last line lost its end in a crash: the file is rewritten, the torn line kept as a line
      // (it does not parse, so it is skipped when read).
      {"torn", good + "\n{\"at\":\"x\",\"comm", {"old", "new"}, 3},
      {"blank lines", good + "\n\n   \n" + good + "\n", {"old", "old", "new"}, 5},
      {"garbage", "not json\n" + good + "\n", {"old", "new"}, 3},
      {"empty", "", {"new"}, 1},
  };
  for (const auto& c : cases) {
    write("app/terminal-history.jsonl", c.file);
    ASSERT_TRUE(appendHistory(dir(), entry("new"))) << c.name;
    EXPECT_EQ(lines().size(), c.lineCount) << c.name;
    auto back = readHistory(dir(), 100);
    ASSERT_TRUE(back) << c.name;
    std::vector<std::string> got;
    for (auto it = back->rbegin(); it != back->rend(); ++it) got.push_back(it->command);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // A thousand lines with blanks among them: blanks are not counted, and not kept.
  std::string many;
  // 999 entries, each followed by a blank line: 1998 lines, 999 of them counted.
  for (int i = 0; i < 999; ++i) many += good + "\n\n";
  write("app/terminal-history.jsonl", many);
  ASSERT_TRUE(appendHistory(dir(), entry("new")));
  EXPECT_EQ(lines().size(), 2 * 999u + 1);  // 999 counted lines: appended
  ASSERT_TRUE(appendHistory(dir(), entry("newer")));
  // The next append makes 1001 counted entries, so the file is cut to the newest thousand and
  // every blank line goes with it.
  EXPECT_EQ(lines().size(), 1000u);
}

TEST_F(History, MissingFileReadsEmpty) {
  // A missing file is still a success, with no entries.
  auto back = readHistory(dir(), 5);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

}  // namespace
}  // namespace qb::terminal
