/*
 * Checks the small marker files that live in an app folder. One is an open-window request, written
 * as an empty file and taken back exactly once. Another is a close hint that is given only on
 * Windows and only once. The third part is askOpenWindow, which writes the request only when the
 * folder holds a saved token and the app lock is held. Each test works in a fresh Sandbox folder
 * reached through path().
 */
#include "app/window/markers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "appfiles/lock.hpp"
#include "link/token.hpp"
#include "support/sandbox.hpp"

namespace qb {
namespace {

class Markers : public test::Sandbox {};

// The request is an empty file with mode 0600. Taking it removes it, so the first take before any
// request and the second take after one both return false.
TEST_F(Markers, WindowRequestIsTakenOnce) {
  EXPECT_FALSE(takeWindowRequest(path()));
  ASSERT_TRUE(requestWindow(path()));
  struct stat st {};
  ASSERT_EQ(::stat(path("open-window").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(takeWindowRequest(path()));
  EXPECT_FALSE(takeWindowRequest(path()));
}

TEST_F(Markers, CloseHintOnlyOnWindowsAndOnlyOnce) {
  struct Case {
    Os os;
    bool first;
  };
  for (const Case& c : {Case{Os::kLinux, false}, Case{Os::kDarwin, false}}) {
    EXPECT_EQ(takeCloseHint(c.os, path()), c.first);
    EXPECT_FALSE(exists("close-hint-shown"));
  }
  EXPECT_TRUE(takeCloseHint(Os::kWindows, path()));
  EXPECT_FALSE(takeCloseHint(Os::kWindows, path()));
  // In a folder that does not exist, the hint is not given even though Windows has not shown it
  // yet in that folder.
  EXPECT_FALSE(takeCloseHint(Os::kWindows, path("missing-folder")));
}

TEST_F(Markers, AskOpenWindowNeedsAPairedRunningApp) {
  const std::string dir = path("app");
  EXPECT_FALSE(askOpenWindow(dir));  // nothing there
  ASSERT_TRUE(link::saveToken(dir, "tok"));
  EXPECT_FALSE(askOpenWindow(dir));  // paired, not running
  EXPECT_FALSE(exists("app/open-window"));
  // The test takes the app lock itself, and askOpenWindow counts that as a running app. Only then
  // does it write open-window.
  auto running = appfiles::tryAppLock(dir);
  ASSERT_TRUE(running && running->acquired());
  EXPECT_TRUE(askOpenWindow(dir));
  EXPECT_TRUE(exists("app/open-window"));
}

}  // namespace
}  // namespace qb
