// The size cap of one run's output: the run's text is cut with a marker, whatever the engine
// prints after that is left out but for its end, and a chat file written after such a run loads.

#include <sys/stat.h>

#include <string>

#include "appchat/cap.hpp"
#include "appchat/store.hpp"
#include "base/text.hpp"
#include "manager_fixture.hpp"

namespace qb::appchat::test {
namespace {

TEST(RunCap, CutsTheTextWithAMarkerAndLeavesOutTheRest) {
  const std::size_t marker = base::countUtf16(kCutMarker);
  struct Step {
    agent::Event in;
    std::optional<std::string> outText;  // the text folded in; nullopt: left out
    std::string outType = std::string(agent::kTextDelta);
  };
  struct Case {
    const char* name;
    std::size_t room;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"text that fits passes whole",
       marker + 10,
       {{ev(agent::kTextDelta, "0123456789"), "0123456789"}}},
      {"text past the room is cut, then left out",
       marker + 4,
       {{ev(agent::kTextDelta, "ab"), "ab"},
        {ev(agent::kTextDelta, "cdef"), "cd" + std::string(kCutMarker)},
        {ev(agent::kTextDelta, "more"), std::nullopt},
        {ev(agent::kError, ""), "", std::string(agent::kError)}}},
      {"a character outside the plane is kept whole or not at all",
       marker + 1,
       {{ev(agent::kTextDelta, "\xF0\x9F\x98\x80"), std::string(kCutMarker)}}},
      {"a tool call past the room leaves the marker, and its end is left out too",
       marker + kItemCost + 5 + 11 + 3,  // "first" and "doing first", three to spare
       {{toolStart("first"), std::nullopt, std::string(agent::kToolStart)},
        {toolStart("second"), std::string(kCutMarker)},
        {toolEnd(true), std::nullopt},
        {toolEnd(true), "", std::string(agent::kToolEnd)}}},
      {"tiny tool calls use the room up too",
       marker + 2 * kItemCost,
       {{toolStart(""), std::nullopt, std::string(agent::kToolStart)},
        {toolEnd(true), "", std::string(agent::kToolEnd)},
        {toolStart(""), std::string(kCutMarker)}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCap cap(tc.room);
    for (std::size_t i = 0; i < tc.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = tc.steps[i];
      auto out = cap.admit(s.in);
      const bool passesAsIs =
          s.outType != agent::kTextDelta || (s.outText && *s.outText == s.in.text);
      if (s.in.type == agent::kToolStart && s.outType == agent::kToolStart) {
        ASSERT_TRUE(out);
        EXPECT_EQ(out->name, s.in.name);
      } else if (!s.outText) {
        EXPECT_FALSE(out) << out->text;
        continue;
      }
      ASSERT_TRUE(out);
      EXPECT_EQ(out->type, s.outType);
      if (s.outType == agent::kTextDelta) {
        EXPECT_EQ(out->text, *s.outText);
      }
      if (passesAsIs) {
        EXPECT_EQ(*out, s.in);
      }
    }
  }
}

using RunCapTest = ManagerTest;

// An engine that prints far more than a chat may hold: the chat file stays loadable, with the
// confirmed items before the run, and the run's text ends with the marker.
TEST_F(RunCapTest, AFloodingRunLeavesAChatThatLoads) {
  Chat c{.id = "old",
         .engine = "claude",
         .title = "t",
         .created = clock_,
         .updated = clock_,
         .have = 2};
  c.items = {{.kind = "user", .text = "earlier"}, {.kind = "assistant", .text = "answer"}};
  seed(c);
  start();
  autoToken();
  readyMsg();
  ASSERT_TRUE(m_->send(req("print everything", "old")));
  const std::string run = runID(0);
  ASSERT_TRUE(runner_.waitRun(run));
  // Control characters are written escaped, six bytes each, so a file passes the loader's limit
  // with fewer characters.
  const std::string chunk(1 << 20, '\x01');
  for (int i = 0; i < 12; ++i) runner_.feed(run, ev(agent::kTextDelta, chunk));
  runner_.feed(run, toolStart("after"));
  runner_.feed(run, toolEnd(true));
  runner_.feed(run, finished());
  ASSERT_TRUE(ended(1));
  m_.reset();

  struct stat info {};
  ASSERT_EQ(::stat((dir_ + "/old.json").c_str(), &info), 0);
  EXPECT_LT(static_cast<std::size_t>(info.st_size), kMaxChatFile);
  const Chat after = onDisk("old");
  ASSERT_EQ(after.items.size(), 4u);
  EXPECT_EQ(after.items[0].text, "earlier");
  EXPECT_EQ(after.items[1].text, "answer");
  EXPECT_EQ(after.have, 2);
  EXPECT_TRUE(after.items[3].text.ends_with(kCutMarker));
  std::size_t chars = 0;
  for (const Item& it : after.items) chars += it.chars();
  EXPECT_LE(chars, kMaxChatChars);

  runner_.reopen();
  start();
  auto list = m_->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "old");
}

}  // namespace
}  // namespace qb::appchat::test
