// Turning a program runner into the self-updater's Exec and Out.

#include <gtest/gtest.h>

#include "selfupdate/self.hpp"

namespace qb::test {
namespace {

using platform::Ran;

// The Runner ignores the program and arguments and returns the same answer on every call; when
// sawStderr is given, it records whether the caller asked for standard error merged into the
// output.
selfupdate::Runner answering(Result<Ran> answer, bool* sawStderr = nullptr) {
  return [answer, sawStderr](const std::string&, const std::vector<std::string>&,
                             bool withStderr) -> Result<Ran> {
    if (sawStderr) *sawStderr = withStderr;
    return answer;
  };
}

// A signal of 0 stands for a normal exit with the given code.
Ran ran(int code, std::string output, int signal = 0) {
  return Ran{.status = {.code = code, .signal = signal}, .output = std::move(output)};
}

TEST(RunTest, ExecWordsAFailureWithTheFileNameAndTheTrimmedOutput) {
  struct Case {
    const char* name;
    Result<Ran> answer;
    const char* error;  // nullptr: success
  };
  // A failure names the program's base name, then the reason, then the output with surrounding
  // blank lines and spaces trimmed; when there is no output, the text ends in a single space.
  const Case cases[] = {
      {"success", ran(0, "copied\n"), nullptr},
      {"exit status", ran(3, "\n  ditto: No such file\n\n"),
       "ditto: exit status 3 ditto: No such file"},
      {"signal", ran(-1, "", 9), "ditto: signal: killed "},
      {"cannot start", std::unexpected(Error("fork/exec /usr/bin/ditto: no such file")),
       "ditto: fork/exec /usr/bin/ditto: no such file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool sawStderr = false;
    auto st = selfupdate::execWith(answering(c.answer, &sawStderr))("/usr/bin/ditto", {"a", "b"});
    EXPECT_TRUE(sawStderr) << "the output named in a failure is the combined one";
    if (c.error == nullptr) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

TEST(RunTest, OutReturnsStandardOutputOnly) {
  // Starting at true means the false check below shows that outWith asked for standard output
  // alone.
  bool sawStderr = true;
  auto printed = selfupdate::outWith(answering(ran(0, "1.9.50\n"), &sawStderr))(
      "/x/Quorbel.app/Contents/MacOS/quorbel-app", {"--version"});
  ASSERT_TRUE(printed);
  EXPECT_EQ(*printed, "1.9.50\n");
  EXPECT_FALSE(sawStderr);

  auto failed = selfupdate::outWith(answering(ran(1, "partial")))("/x/quorbel-app", {"--version"});
  ASSERT_FALSE(failed);
  // A failed outWith reports only the name and the exit status, not the partial output it
  // received.
  EXPECT_EQ(failed.error().text(), "quorbel-app: exit status 1");
}

}  // namespace
}  // namespace qb::test
