// The update check's cases that end before anything is fetched.

#include <gtest/gtest.h>

#include "manifest/manifest.hpp"
#include "selfupdate/self_fixture.hpp"

namespace qb::test {
namespace {

using selfupdate::Self;

class UpdateTest : public SelfFixture {
 protected:
  // A client with rules nobody can serve: any fetch fails, so "not updated" without an error
  // shows that nothing was fetched.
  Self updatable() {
    Self self = makeSelf();
    // This client has no CA file and a short timeout, so every fetch fails.
    manifest::Rules rules{.webHost = "127.0.0.1", .cdnHost = "localhost", .port = 9};
    self.http = std::make_shared<manifest::Client>(rules, "", std::chrono::seconds(5));
    write("app/quorbel-app", "installed");
    running_ = path("app/quorbel-app");
    return self;
  }
};

TEST_F(UpdateTest, OnlyTheInstalledReleaseBuildChecks) {
  struct Case {
    const char* name;
    std::function<void(Self&)> change;
  };
  // Each change alone makes update report "not updated" with no error and no fetch: a dev version,
  // no version, no installed file, a copy run from another place, or an unknown running
  // executable.
  const Case cases[] = {
      {"a development build", [](Self& s) { s.current = "dev"; }},
      {"no version", [](Self& s) { s.current.clear(); }},
      {"nothing installed", [this](Self&) { std::filesystem::remove(path("app/quorbel-app")); }},
      {"a copy started from elsewhere",
       [this](Self&) {
         write("Downloads/quorbel-app", "downloaded");
         running_ = path("Downloads/quorbel-app");
       }},
      {"the running executable is unknown",
       [](Self& s) { s.exe = []() -> Result<std::string> { return fail("unknown"); }; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Self self = updatable();
    // Leftover .old and .new files are planted before each case, so the checks below show that
    // cleanup runs even when the check ends early.
    write("app/quorbel-app.old", "replaced");
    write("app/quorbel-app.new", "half written");
    // Applied after updatable, so the change overrides the defaults it set.
    c.change(self);
    auto updated = self.update(Context::background());
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_FALSE(*updated);
    EXPECT_FALSE(exists("app/self-work"));
    EXPECT_FALSE(exists("app/quorbel-app.old")) << "every check starts by cleaning up";
    EXPECT_FALSE(exists("app/quorbel-app.new"));
  }
}

}  // namespace
}  // namespace qb::test
