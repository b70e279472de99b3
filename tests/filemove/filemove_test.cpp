/*
 * Checks renameWith's retry policy through injected RenameOps: a rename call that returns an error
 * code, a test that flags a code (2 here), a sleep, and a describer for the error text. On Windows
 * a failing rename is tried again after growing sleeps. On Linux, or when the code is flagged, the
 * first failure is returned at once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "filemove/rename.hpp"

namespace qb {
namespace {

TEST(Rename, RetriesOnlyOnWindows) {
  for (Os os : {Os::kLinux, Os::kWindows}) {
    int calls = 0;
    std::vector<int> slept;
    // The fake fails with 13 on its first three calls and succeeds on the fourth, so on Windows
    // the sleeps between attempts are 10, 20 then 30 ms.
    filemove::RenameOps ops{
        [&](const std::string&, const std::string&) { return ++calls < 4 ? 13 : 0; },
        [](int code) { return code == 2; },
        [&](std::chrono::milliseconds d) { slept.push_back(static_cast<int>(d.count())); },
        [](int code) { return "code " + std::to_string(code); }};
    auto r = filemove::renameWith(os, ops, "a", "b");
    if (os == Os::kWindows) {
      EXPECT_TRUE(r);
      EXPECT_EQ(slept, (std::vector<int>{10, 20, 30}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(r.error().text(), "rename a b: code 13");
    }
  }
  int calls = 0;
  // Code 2 is flagged by the second op, so even on Windows the rename is tried only once.
  filemove::RenameOps missing{[&](const std::string&, const std::string&) {
                                ++calls;
                                return 2;
                              },
                              [](int code) { return code == 2; }, [](std::chrono::milliseconds) {},
                              [](int) { return std::string("gone"); }};
  EXPECT_FALSE(filemove::renameWith(Os::kWindows, missing, "a", "b"));
  EXPECT_EQ(calls, 1);
  int always = 0;
  // Code 32 is never flagged and never clears, so on Windows the rename is tried eight times in
  // all before the failure is returned.
  filemove::RenameOps busy{[&](const std::string&, const std::string&) {
                             ++always;
                             return 32;
                           },
                           [](int code) { return code == 2; }, [](std::chrono::milliseconds) {},
                           [](int) { return std::string("busy"); }};
  EXPECT_FALSE(filemove::renameWith(Os::kWindows, busy, "a", "b"));
  EXPECT_EQ(always, 8);
}

}  // namespace
}  // namespace qb
