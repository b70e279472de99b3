// Opening a page: the browser the opener starts belongs to the person and outlives the call.

#include "platform/posix/open_url.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "support/eventually.hpp"
#include "support/sandbox.hpp"

namespace qb::platform::posix {
namespace {

class OpenURL : public test::Sandbox {
 protected:
  void TearDown() override {
    if (browser_ > 0) ::kill(browser_, SIGKILL);
    Sandbox::TearDown();
  }
  pid_t browser_ = -1;
};

TEST_F(OpenURL, TheBrowserOutlivesTheOpener) {
  // An xdg-open that becomes the browser, as some desktops' does.
  write("bin/xdg-open", "#!/bin/sh\necho \"$$ $1\" > \"$HOME/opened\"\nexec sleep 300\n");
  ASSERT_EQ(::chmod(path("bin/xdg-open").c_str(), 0755), 0);
  ASSERT_TRUE(openUrl(Os::kLinux, path(), path("bin"), {"HOME=" + path(), "PATH=/usr/bin:/bin"},
                      "https://quorbel.test/x"));
  ASSERT_TRUE(test::eventually([&] { return read("opened").find('\n') != std::string::npos; }));
  const std::string opened = read("opened");
  browser_ = std::stoi(opened);
  EXPECT_EQ(opened.substr(opened.find(' ') + 1), "https://quorbel.test/x\n");
  EXPECT_EQ(::kill(browser_, 0), 0) << "the browser was ended with its opener";
}

}  // namespace
}  // namespace qb::platform::posix
