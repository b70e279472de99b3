// The desktop call log: its lines, its length and what it does with whatever is in its place.

#include "desktop/call/call_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/no_hang.hpp"
#include "support/sandbox.hpp"

namespace qb::desktop {
namespace {

class CallLog : public test::Sandbox {
 protected:
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(read(kCallLogName));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  static CallLogEntry entry(int n) {
    return CallLogEntry{.at = "2026-01-02T03:04:05Z", .tool = "t" + std::to_string(n), .ok = true};
  }
};

TEST(CallLogLine, OmitsEmptyMembers) {
  EXPECT_EQ(callLogLine({.at = "A", .tool = "desktop_click", .ok = true}),
            R"({"at":"A","tool":"desktop_click","ok":true})");
  EXPECT_EQ(callLogLine({.at = "A", .tool = "t", .app = "Finder", .error = "busy", .headed = true}),
            R"({"at":"A","tool":"t","app":"Finder","ok":false,"error":"busy","headed":true})");
}

TEST(CallLogLine, Error) {
  CallResult engine;
  engine.ok = true;
  engine.isError = true;
  CallResult longCode = engine;
  longCode.code = std::string(39, 'X') + "é";  // the cut falls inside the last character
  CallResult coded = engine;
  coded.code = "ACTION_FAILED";
  CallResult fine;
  fine.ok = true;
  fine.code = "IGNORED";
  EXPECT_EQ(logError(CallResult::refuse("busy", "m")), "busy");
  EXPECT_EQ(logError(engine), "engine");
  EXPECT_EQ(logError(coded), "engine:ACTION_FAILED");
  EXPECT_EQ(logError(longCode), "engine:" + std::string(39, 'X'));
  EXPECT_EQ(logError(fine), "");
}

TEST_F(CallLog, KeepsTheLast500LinesOwnerOnly) {
  for (int i = 0; i < 503; ++i) appendCallLog(path("app"), entry(i));
  const auto got = [&] {
    std::istringstream in(read("app/desktop-calls.log"));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }();
  ASSERT_EQ(got.size(), 500U);
  EXPECT_EQ(boost::json::parse(got.front()).at("tool"), "t3");
  EXPECT_EQ(boost::json::parse(got.back()).at("tool"), "t502");
  struct stat st {};
  ASSERT_EQ(::stat(path("app/desktop-calls.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(path("app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755);
  EXPECT_FALSE(exists("app/desktop-calls.log." + std::to_string(::getpid()) + ".tmp"));
}

TEST_F(CallLog, AHugeGarbageLogIsReadOnlyAtItsTail) {
  // 4 MiB without a line end, then two lines: only what follows the last full line break
  // inside the tail survives, and the garbage is never read whole.
  {
    std::ofstream out(path(kCallLogName), std::ios::binary);
    const std::string chunk(1 << 20, '\x01');
    for (int i = 0; i < 4; ++i) out << chunk;
    out << "\nkept 1\nkept 2\n";
  }
  appendCallLog(path(), entry(1));
  const auto got = lines();
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(got[0], "kept 1");
  EXPECT_EQ(got[1], "kept 2");
}

TEST_F(CallLog, WhateverStandsInItsPlace) {
  // A FIFO must not hang the call; a link must not be followed.
  ASSERT_EQ(::mkfifo(path(kCallLogName).c_str(), 0600), 0);
  EXPECT_TRUE(test::returnsWithin([&] { appendCallLog(path(), entry(1)); },
                                  std::chrono::seconds(10), path(kCallLogName)));
  EXPECT_EQ(lines().size(), 1U);

  std::filesystem::remove(path(kCallLogName));
  write("elsewhere", "secret\n");
  std::filesystem::create_symlink(path("elsewhere"), path(kCallLogName));
  appendCallLog(path(), entry(2));
  EXPECT_EQ(read("elsewhere"), "secret\n");
  EXPECT_FALSE(std::filesystem::is_symlink(path(kCallLogName)));
  EXPECT_EQ(lines().size(), 1U);

  // A folder in its place stays; the call goes on without a log.
  std::filesystem::remove(path(kCallLogName));
  std::filesystem::create_directory(path(kCallLogName));
  appendCallLog(path(), entry(3));
  EXPECT_TRUE(std::filesystem::is_directory(path(kCallLogName)));
}

}  // namespace
}  // namespace qb::desktop
