// The bounded output collector and the capped log: what is kept, what the shortened text
// says, and that no cut ever splits a UTF-8 character.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "support/sandbox.hpp"
#include "terminal/caplog.hpp"
#include "terminal/cutjoin.hpp"
#include "terminal/outbuf.hpp"

namespace qb::terminal {
namespace {

// Bytes that differ from their neighbours, so a ring read in the wrong order shows.
std::string pattern(std::size_t n, std::size_t seed = 0) {
  std::string s(n, '\0');
  // Stride 7 against 26 letters repeats only every 26 bytes; seed shifts the start so cases
  // differ.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

std::string marker(std::uint64_t n) {
  return "\n\u2026 (" + std::to_string(n) + " bytes omitted) \u2026\n";
}

void writeIn(Writer& w, std::string_view data, std::size_t chunk) {
  // The last piece may be shorter than chunk.
  for (std::size_t i = 0; i < data.size(); i += chunk) w.write(data.substr(i, chunk));
}

// Splits a shortened text at its marker; checks that the parts are the data's own start and
// end and that the count covers exactly what is not shown.
void expectCutOf(const std::string& text, const std::string& data) {
  const auto open = text.find("\n\u2026 (");
  ASSERT_NE(open, std::string::npos) << "no marker";
  const auto close = text.find(" bytes omitted) \u2026\n", open);
  ASSERT_NE(close, std::string::npos);
  const std::string head = text.substr(0, open);
  const std::string tail = text.substr(close + std::string(" bytes omitted) \u2026\n").size());
  const std::uint64_t n = std::stoull(text.substr(open + std::string("\n\u2026 (").size()));
  EXPECT_EQ(data.substr(0, head.size()), head);
  ASSERT_LE(tail.size(), data.size());
  EXPECT_EQ(data.substr(data.size() - tail.size()), tail);
  EXPECT_EQ(n + head.size() + tail.size(), data.size());
  EXPECT_TRUE(base::validUtf8(head)) << "head ends inside a character";
  EXPECT_TRUE(base::validUtf8(tail)) << "tail starts inside a character";
}

TEST(OutBuf, KeepsHeadAndTailAroundTheBoundaries) {
  // Totals one byte either side of 8192, 16384 and 24576, chunks smaller and larger than each;
  // single-byte writes are skipped for the two largest totals.
  for (std::size_t total : {0, 1, 8191, 8192, 8193, 16384, 24575, 24576, 24577, 40000, 100000}) {
    for (std::size_t chunk : {1, 7, 4096, 16384, 20000, 200000}) {
      if (chunk == 1 && total > 30000) continue;
      SCOPED_TRACE("total " + std::to_string(total) + " chunk " + std::to_string(chunk));
      const std::string data = pattern(total);
      OutBuf b("");
      writeIn(b, data, chunk);
      EXPECT_EQ(b.total(), total);
      const auto got = b.string();
      // Up to kSpillAt bytes come back whole; past it, the first kHeadBytes, a marker counting
      // total minus kSpillAt, and the last kRingBytes. For 40000 bytes: 8192, a marker of 15424,
      // then 16384.
      if (total <= kSpillAt) {
        EXPECT_FALSE(got.truncated);
        EXPECT_EQ(got.text, data);
      } else {
        EXPECT_TRUE(got.truncated);
        EXPECT_EQ(got.text, data.substr(0, kHeadBytes) + marker(total - kSpillAt) +
                                data.substr(total - kRingBytes));
      }
      EXPECT_LE(b.heldBytes(), kSpillAt);
    }
  }
}

TEST(OutBuf, NeverCutsACharacterAndCountsWhatItLeavesOut) {
  // Every offset of 2-, 3- and 4-byte characters against the head end and the tail start.
  for (std::string ch : {"\u00e9", "\ud55c", "\U0001F600"}) {
    for (std::size_t lead = 0; lead < 4; ++lead) {
      for (std::size_t trail = 0; trail < 4; ++trail) {
        std::string data(lead, 'x');
        while (data.size() < 40000) data += ch;
        data.append(trail, 'y');
        SCOPED_TRACE("width " + std::to_string(ch.size()) + " lead " + std::to_string(lead) +
                     " trail " + std::to_string(trail));
        OutBuf b("");
        writeIn(b, data, 1000);
        const auto got = b.string();
        ASSERT_TRUE(got.truncated);
        EXPECT_TRUE(base::validUtf8(got.text));
        expectCutOf(got.text, data);
      }
    }
  }
}

class OutBufSpill : public test::Sandbox {};

TEST_F(OutBufSpill, SpillsOnlyPastTheLimitAndTheLogHoldsEverything) {
  struct Case {
    std::size_t total, chunk;
    bool spills;
  };
  // 24576 bytes fit exactly and never spill; 24577 spills in many chunks or one; the chunk size
  // seeds the pattern so each case's data differs.
  for (const Case& c :
       {Case{24576, 1000, false}, Case{24576, 24576, false}, Case{24577, 1000, true},
        Case{24577, 24577, true}, Case{300000, 4096, true}}) {
    SCOPED_TRACE(std::to_string(c.total) + "/" + std::to_string(c.chunk));
    const std::string data = pattern(c.total, c.chunk);
    OutBuf b(path("logs"));
    writeIn(b, data, c.chunk);
    b.close();
    const auto got = b.string();
    EXPECT_EQ(got.truncated, c.spills);
    if (!c.spills) {
      EXPECT_EQ(b.logPath(), "");
      EXPECT_EQ(got.text, data);
      continue;
    }
    ASSERT_NE(b.logPath(), "");
    EXPECT_TRUE(b.logPath().starts_with(path("logs") + "/r_"));
    EXPECT_TRUE(b.logPath().ends_with(".log"));
    // logPath is absolute, so the sandbox root and its slash are cut off for read(); the log holds
    // every byte written, not just head and tail.
    EXPECT_EQ(read(b.logPath().substr(path().size() + 1)), data);
    expectCutOf(got.text, data);
  }
}

TEST_F(OutBufSpill, OneByteOverShowsAMarkerOfOne) {
  OutBuf b(path("logs"));
  const std::string data = pattern(24577);
  b.write(data);
  // 24577 bytes: the first 8192, a marker of one, then the last 16384, which start at offset 8193.
  EXPECT_EQ(b.string().text, data.substr(0, 8192) + marker(1) + data.substr(24577 - 16384));
}

// A regular file stands where the log folder's parent should be, so no folder can be made; no log
// path ever appears, yet the shortened text stays exact.
TEST_F(OutBufSpill, AFolderThatCannotBeMadeDisablesSpillingForGood) {
  write("file", "x");
  OutBuf b(path("file/sub"));
  const std::string data = pattern(100000);
  writeIn(b, data, 4096);
  EXPECT_EQ(b.logPath(), "");
  expectCutOf(b.string().text, data);
}

TEST_F(OutBufSpill, HundredMegabytesStayInFixedMemory) {
  OutBuf b(path("logs"));
  const std::string chunk = pattern(65536);
  // 100 MiB in all: the reserve stays within head plus ring plus one chunk, and the log, on disk
  // too, within its cap plus one chunk, with size plus dropped covering every byte.
  for (int i = 0; i < 1600; ++i) b.write(chunk);  // 100 MiB
  EXPECT_EQ(b.total(), 1600u * 65536u);
  EXPECT_LE(b.heldBytes(), kSpillAt);
  EXPECT_LE(b.reservedBytes(), kHeadBytes + kRingBytes + 65536);
  auto log = b.log();
  ASSERT_TRUE(log);
  EXPECT_LE(log->size(), LogLimits{}.cap + chunk.size());
  EXPECT_EQ(log->size() + log->dropped(), b.total());
  struct stat st {};
  ASSERT_EQ(::stat(log->path().c_str(), &st), 0);
  EXPECT_LE(static_cast<std::uint64_t>(st.st_size), LogLimits{}.cap + chunk.size());
}

class CapLogTest : public test::Sandbox {
 protected:
  std::shared_ptr<CapLog> make(LogLimits limits = {}) {
    auto log = createLog(path("jobs"), "j_test", limits);
    EXPECT_TRUE(log) << log.error().text();
    return *log;
  }
};

TEST_F(CapLogTest, CreatesOwnerOnlyFolderAndFile) {
  auto log = make();
  EXPECT_EQ(log->path(), path("jobs") + "/j_test.log");
  struct stat st {};
  ASSERT_EQ(::stat(path("jobs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(log->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// 7 MiB in 64 KiB chunks: after each write the log stays within cap plus one chunk and size plus
// dropped equals bytes written, so the file always holds the data's last size() bytes.
TEST_F(CapLogTest, TrimsToKeepAndCountsWhatItDropped) {
  auto log = make();
  const std::string data = pattern(7 * 1024 * 1024, 3);
  const std::size_t chunk = 65536;
  for (std::size_t i = 0; i < data.size(); i += chunk) {
    log->write(std::string_view(data).substr(i, chunk));
    ASSERT_LE(log->size(), LogLimits{}.cap + chunk);
    ASSERT_EQ(log->size() + log->dropped(), i + chunk);
  }
  EXPECT_FALSE(log->writeError());
  EXPECT_EQ(log->dropped() + log->size(), data.size());
  EXPECT_EQ(read("jobs/j_test.log"), data.substr(log->dropped()));
  EXPECT_EQ(log->scratchBytes(), 65536u);
}

TEST_F(CapLogTest, ReadSinceSmallSpans) {
  auto log = make();
  log->write("hello world");
  struct Case {
    std::uint64_t pos;
    std::string text;
    std::uint64_t next;
  };
  // Reads at or past the end give empty text and hand back the same position, so 40 stays 40
  // rather than falling back to 11.
  for (const Case& c :
       {Case{0, "hello world", 11}, Case{6, "world", 11}, Case{11, "", 11}, Case{40, "", 40}}) {
    const auto r = log->readSince(c.pos, false);
    EXPECT_EQ(r.text, c.text) << c.pos;
    EXPECT_EQ(r.next, c.next) << c.pos;
    EXPECT_FALSE(r.truncated) << c.pos;
  }
}

// A non-raw read stops before a trailing partial character with next at its first byte, so the
// later read from 2 gets the whole character once it is completed; raw returns the bytes as they
// are.
TEST_F(CapLogTest, HoldsBackAnIncompleteCharacterUnlessRaw) {
  auto log = make();
  log->write("ab\xED\x95");
  auto r = log->readSince(0, false);
  EXPECT_EQ(r.text, "ab");
  EXPECT_EQ(r.next, 2u);
  EXPECT_EQ(log->readSince(0, true).text, "ab\xED\x95");
  EXPECT_EQ(log->readSince(0, true).next, 4u);
  log->write("\x9C!");
  r = log->readSince(2, false);
  EXPECT_EQ(r.text, "\ud55c!");
  EXPECT_EQ(r.next, 6u);
}

TEST_F(CapLogTest, ALongSpanIsShortenedWithTheRightCount) {
  auto log = make();
  const std::string data = pattern(100000);
  log->write(data);
  // Spans longer than 24576 bytes are shortened to 8192 bytes from pos, a marker and the last
  // 16384; from 5000 the marker counts 100000 - 5000 - 24576 = 70424. A span of exactly 24576
  // comes back whole.
  for (std::uint64_t pos : {0, 5000, 100000 - 24577}) {
    const auto r = log->readSince(pos, false);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.next, 100000u);
    const std::uint64_t n = 100000 - pos - 8192 - 16384;
    EXPECT_EQ(r.text, data.substr(pos, 8192) + marker(n) + data.substr(100000 - 16384));
  }
  const auto whole = log->readSince(100000 - 24576, false);
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.text, data.substr(100000 - 24576));
}

TEST_F(CapLogTest, ALongSpanHoldsBackAnIncompleteEnd) {
  auto log = make();
  // 50000 bytes then two bytes of an unfinished three-byte character: the shortened tail is the
  // last 16384 bytes less those two, so next stays 50000, while a raw read reaches 50002.
  std::string data = pattern(50000) + "\xED\x95";
  log->write(data);
  const auto r = log->readSince(0, false);
  EXPECT_EQ(r.next, 50000u);
  EXPECT_TRUE(r.text.ends_with(data.substr(50000 - (16384 - 2), 16384 - 2)));
  expectCutOf(r.text, data.substr(0, 50000));
  const auto raw = log->readSince(0, true);
  EXPECT_EQ(raw.next, data.size());
}

TEST_F(CapLogTest, ReadsFromBeforeATrimSayHowMuchWasLost) {
  // Small limits so the numbers stay readable: 1,200 bytes written, the first 600 trimmed.
  auto log = make(LogLimits{.cap = 1000, .keep = 600});
  // 598 bytes, a three-byte character at offsets 598 to 600, then 599 more.
  std::string data = pattern(598) + "\ud55c" + pattern(599, 5);  // the trim cuts the character
  ASSERT_EQ(data.size(), 1200u);
  log->write(data);
  // Past the 1000-byte cap the log keeps the last 600, dropping offsets 0 to 599 and leaving the
  // character's last byte at 600.
  ASSERT_EQ(log->dropped(), 600u);
  auto r = log->readSince(0, false);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.next, 1200u);
  // The stray byte at 600 is skipped too, so the marker counts 601 and the text resumes on a whole
  // character.
  EXPECT_EQ(r.text, marker(601) + data.substr(601));
  // A reader already past the trim point gets plain bytes.
  r = log->readSince(700, false);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.text, data.substr(700));
  // Nothing new, but the position was trimmed away.
  r = log->readSince(1200, false);
  EXPECT_EQ(r.text, "");
  EXPECT_FALSE(r.truncated);
}

TEST_F(CapLogTest, ALongReadFromBeforeATrim) {
  // Keeping 40000 of 70000 drops 30000; even a raw read from 0 starts its head at 30000, and the
  // marker counts every byte not shown, trimmed ones included: 70000 - 8192 - 16384 = 45424.
  auto log = make(LogLimits{.cap = 60000, .keep = 40000});
  const std::string data = pattern(70000);
  log->write(data);
  ASSERT_EQ(log->dropped(), 30000u);
  const auto r = log->readSince(0, true);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.next, 70000u);
  EXPECT_EQ(r.text,
            data.substr(30000, 8192) + marker(70000 - 8192 - 16384) + data.substr(70000 - 16384));
}

TEST_F(CapLogTest, ReadsAfterCloseReopenTheFile) {
  auto log = make();
  log->write("before close");
  log->close();
  // After close, writes are ignored; a raw read from 7 still gets the last five of the 12 bytes
  // written.
  log->write("ignored");
  const auto r = log->readSince(7, true);
  EXPECT_EQ(r.text, "close");
  EXPECT_EQ(r.next, 12u);
}

TEST(JoinCut, CountsEveryByteNotShown) {
  struct Case {
    std::string head, tail;
    std::uint64_t total;
    std::string want;
  };
  // The count is total minus the bytes actually shown, after any character split between head and
  // tail is dropped: 10 - 6 = 4, 12 - 4 = 8, 20 - 4 = 16.
  const std::vector<Case> cases = {
      {"abc", "xyz", 10, "abc" + marker(4) + "xyz"},
      {"ab\xED\x95",
       "\x9C"
       "cd",
       12, "ab" + marker(8) + "cd"},
      {"ab\xF0\x9F\x98",
       "\x80\x80\x80\x80"
       "z",
       20, "ab" + marker(16) + "\x80z"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinCut(c.head, c.tail, c.total), c.want);
}

}  // namespace
}  // namespace qb::terminal
