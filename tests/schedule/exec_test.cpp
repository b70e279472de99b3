// How a system program's failure reads once it reaches the log.

#include <gtest/gtest.h>

#include "schedule/scheduler.hpp"

namespace qb {
namespace {

// Builds the result of a finished run from an exit code, its output and an optional signal number.
platform::Ran ran(int code, std::string output, int signal = 0) {
  platform::Ran r;
  r.status.code = code;
  r.status.signal = signal;
  r.output = std::move(output);
  return r;
}

// A failure reads as the program's file name, its arguments, the status, then the output with
// surrounding whitespace trimmed; a path such as /bin/launchctl is cut to launchctl.
TEST(ExecWith, WordsAFailureWithProgramArgumentsStatusAndOutput) {
  // 299 ASCII bytes, then a three-byte character that does not fit in 300.
  const std::string longOut = std::string(299, 'x') + "한" + "tail";
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    Result<platform::Ran> answer;
    std::string want;  // empty: success
  };
  // With no output, the message still ends in a space after the status or start error. Output is
  // cut to at most 300 bytes without splitting a character: 299 x's plus the three bytes of 한
  // would make 302, so the character and everything after it are dropped.
  const Case cases[] = {
      {"exit 0", "systemctl", {"--user", "daemon-reload"}, ran(0, "noise"), ""},
      {"exit status",
       "systemctl",
       {"--user", "stop", "quorbel-app.service"},
       ran(5, "\n  Unit not loaded.\n\n"),
       "systemctl --user stop quorbel-app.service: exit status 5 Unit not loaded."},
      {"path cut to the file name",
       "/bin/launchctl",
       {"bootstrap", "gui/501", "/Users/u/a b.plist"},
       ran(5, "Bootstrap failed: 5: Input/output error"),
       "launchctl bootstrap gui/501 /Users/u/a b.plist: exit status 5 Bootstrap failed: 5: "
       "Input/output error"},
      {"signal",
       "/bin/launchctl",
       {"bootout"},
       ran(-1, "", 9),
       "launchctl bootout: signal: killed "},
      {"start error",
       "systemctl",
       {"--user"},
       Result<platform::Ran>(std::unexpected(Error("exec: not found"))),
       "systemctl --user: exec: not found "},
      {"long output", "x", {"y"}, ran(1, longOut), "x y: exit status 1 " + std::string(299, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string gotProgram;
    std::vector<std::string> gotArgs;
    // The fake runner records what it was handed and returns the case's answer, so the checks
    // below show that program and arguments pass through unchanged.
    auto exec = schedule::execWith([&](const std::string& p, const std::vector<std::string>& a) {
      gotProgram = p;
      gotArgs = a;
      return c.answer;
    });
    auto r = exec(c.program, c.args);
    EXPECT_EQ(gotProgram, c.program);
    EXPECT_EQ(gotArgs, c.args);
    // An empty want means success is expected: exit 0 passes even with output, such as "noise".
    if (c.want.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

}  // namespace
}  // namespace qb
