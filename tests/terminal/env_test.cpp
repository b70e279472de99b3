// The login-shell environment: parsing the probe's output, scrubbing, and the cache that runs
// one shell for many callers and forgets after ten minutes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.hpp"
#include "terminal/envcache.hpp"
#include "terminal/scrub.hpp"

namespace qb::terminal {
namespace {

using namespace std::chrono_literals;
using List = std::vector<std::string>;

// The probe's markers: the begin marker only counts with a line feed on each side, the end marker
// with the one after it.
const std::string kB = "\n__QUORBEL_ENV_BEGIN__\n";
const std::string kE = "__QUORBEL_ENV_END__\n";
// Adds the NUL that ends each entry in env -0 output.
std::string nul(std::string_view s) { return std::string(s) + '\0'; }

// Read from the cases: in the line form, a line not starting with a space-free name and = joins
// the entry before it, line feed kept, and a first such line is an entry of its own; output after
// the end marker is ignored; a result left empty once the shell's own PWD, OLDPWD, SHLVL and _ are
// dropped is nullopt, like a missing or misplaced marker.
TEST(ParseEnv, BothFormsMarkersAndGarbage) {
  struct Case {
    std::string name, output;
    std::optional<List> want;
  };
  const std::vector<Case> cases = {
      {"env -0", kB + nul("A=1") + nul("B=two words") + nul("C=line1\nline2") + kE,
       List{"A=1", "B=two words", "C=line1\nline2"}},
      {"banner before the marker",
       "Welcome to the machine\nlast login: today" + kB + nul("A=1") + kE, List{"A=1"}},
      {"banner without a line end", "motd" + kB + "A=1\n" + kE, List{"A=1"}},
      {"plain env", kB + "A=1\nB=x=y\n" + kE, List{"A=1", "B=x=y"}},
      {"multi-line value", kB + "A=1\nFUNC=() {  echo hi\n}\nB=2\n" + kE,
       List{"A=1", "FUNC=() {  echo hi\n}", "B=2"}},
      {"value ending in a line feed", kB + "A=x\n\nB=2\n" + kE, List{"A=x\n", "B=2"}},
      {"name with a space continues", kB + "A=1\nNOT A NAME=x\n" + kE, List{"A=1\nNOT A NAME=x"}},
      {"empty name continues", kB + "A=1\n=x\n" + kE, List{"A=1\n=x"}},
      {"leading odd line stands alone", kB + "garbage\nA=1\n" + kE, List{"garbage", "A=1"}},
      {"shell's own variables dropped",
       kB + nul("PWD=/x") + nul("OLDPWD=/y") + nul("SHLVL=2") + nul("_=/bin/env") + nul("A=1") + kE,
       List{"A=1"}},
      {"only dropped names", kB + "PWD=/x\nSHLVL=1\n" + kE, std::nullopt},
      {"empty block", kB + kE, std::nullopt},
      {"no begin marker", "A=1\n" + kE, std::nullopt},
      {"begin marker without its line feeds", "__QUORBEL_ENV_BEGIN__\nA=1\n" + kE, std::nullopt},
      {"no end marker", kB + "A=1\n", std::nullopt},
      {"end before begin", kE + "A=1" + kB, std::nullopt},
      {"trailing output after end", kB + nul("A=1") + kE + "logout\n", List{"A=1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseEnv(c.output), c.want) << c.name;
}

// dropSecrets removes names starting with certain prefixes ending in an underscore, matched
// regardless of case, so a prefix word without its underscore or one in mid-name stays; scrub also
// removes every TERM and NO_COLOR however written, then appends TERM=dumb and NO_COLOR=1 last,
// which is all an empty list yields.
TEST(Scrub, SecretsGoAndPlainTextSettingsAreForced) {
  struct Case {
    List in, dropped, scrubbed;
  };
  const std::vector<Case> cases = {
      {{"PATH=/bin", "QUORBEL_TOKEN=t", "quorbel_x=1", "MoltGrid_A=2", "AGENT_DESKTOP_HOME=/h",
        "AGENT_DESKTOPX=3"},
       {"PATH=/bin", "AGENT_DESKTOPX=3"},
       {"PATH=/bin", "AGENT_DESKTOPX=3", "TERM=dumb", "NO_COLOR=1"}},
      {{"TERM=xterm", "term=vt100", "NO_COLOR=0", "TERMINFO=/x"},
       {"TERM=xterm", "term=vt100", "NO_COLOR=0", "TERMINFO=/x"},
       {"TERMINFO=/x", "TERM=dumb", "NO_COLOR=1"}},
      {{"QUORBEL=notaprefixmatch", "MY_QUORBEL_X=1", "QUORBEL_"},
       {"QUORBEL=notaprefixmatch", "MY_QUORBEL_X=1"},
       {"QUORBEL=notaprefixmatch", "MY_QUORBEL_X=1", "TERM=dumb", "NO_COLOR=1"}},
      {{}, {}, {"TERM=dumb", "NO_COLOR=1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dropSecrets(c.in), c.dropped);
    EXPECT_EQ(scrub(c.in), c.scrubbed);
  }
}

// A login shell stand-in: records each start in `starts`, then prints what the test wants.
class EnvCacheTest : public test::Sandbox {
 protected:
  // Writes an executable sh script whose first line appends its first two arguments to starts, so
  // every run is logged with the flags the cache chose: "-l -i" first, "-l -c" on the retry, as
  // the tests below expect.
  Shell script(const std::string& body) {
    const std::string file = path("fake-shell");
    write("fake-shell", "#!/bin/sh\necho \"$1 $2\" >> '" + path("starts") + "'\n" + body);
    ::chmod(file.c_str(), 0755);
    return Shell{file, {"-c"}};
  }
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    std::istringstream in(read("starts"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The cache's clock reads now_, so expiry follows advance() rather than real time.
  EnvOptions opts() {
    EnvOptions o;
    o.now = [this] { return Clock::time_point(now_.load()); };
    o.readTimeout = 2s;
    o.grace = 50ms;
    o.bounds = {100ms, 100ms};
    return o;
  }
  void advance(Clock::duration d) { now_ = now_.load() + d; }

  // Atomic since the clock lambda is read from several caller threads.
  std::atomic<Clock::duration> now_{std::chrono::hours(1)};
  // The process environment the cache scrubs when no shell answers: the token and TERM go, PATH
  // and HOME stay.
  const List base_ = {"PATH=/usr/bin:/bin", "QUORBEL_TOKEN=secret", "TERM=xterm", "HOME=/home/me"};
};

// A banner, then NUL-separated entries between the markers; scrubbing keeps FROM_LOGIN and the
// login PATH and drops the token, the login TERM and PWD.
const std::string kLoginOutput =
    "printf 'Welcome banner'\n"
    "printf '\\n__QUORBEL_ENV_BEGIN__\\n'\n"
    "printf 'FROM_LOGIN=1\\0PATH=/login/bin\\0QUORBEL_TOKEN=leak\\0TERM=xterm\\0PWD=/x\\0'\n"
    "printf '__QUORBEL_ENV_END__\\n'\n";

TEST_F(EnvCacheTest, TakesTheLoginShellsVariablesScrubbed) {
  EnvCache cache(script(kLoginOutput), base_, opts());
  EXPECT_EQ(cache.env(Context::background()),
            (List{"FROM_LOGIN=1", "PATH=/login/bin", "TERM=dumb", "NO_COLOR=1"}));
  EXPECT_EQ(starts(), (std::vector<std::string>{"-l -i"}));
}

TEST_F(EnvCacheTest, FallsBackToAPlainLoginShell) {
  // Exits 1 whenever its second argument is -i, so only the retry without it prints the variables.
  EnvCache cache(script("[ \"$2\" = -i ] && { echo 'no tty, no -i'; exit 1; }\n" + kLoginOutput),
                 base_, opts());
  EXPECT_EQ(cache.env(Context::background()),
            (List{"FROM_LOGIN=1", "PATH=/login/bin", "TERM=dumb", "NO_COLOR=1"}));
  EXPECT_EQ(starts(), (std::vector<std::string>{"-l -i", "-l -c"}));
}

TEST_F(EnvCacheTest, ABrokenOrHangingShellGivesTheScrubbedProcessEnvironment) {
  const List fallback = {"PATH=/usr/bin:/bin", "HOME=/home/me", "TERM=dumb", "NO_COLOR=1"};
  // One script prints no markers, the other sleeps past readTimeout; each must yield the fallback
  // in under 3 s rather than wait the full 30.
  for (std::string_view body : {"echo no markers here\n", "exec sleep 30\n"}) {
    EnvOptions o = opts();
    o.readTimeout = 200ms;
    EnvCache cache(script(std::string(body)), base_, o);
    const auto t0 = Clock::now();
    EXPECT_EQ(cache.env(Context::background()), fallback) << body;
    EXPECT_LT(Clock::now() - t0, 3s) << body;
  }
  EnvCache missing(Shell{path("no-such-shell"), {"-c"}}, base_, opts());
  EXPECT_EQ(missing.env(Context::background()), fallback);
}

TEST_F(EnvCacheTest, OnWindowsNoShellIsAsked) {
  EnvOptions o = opts();
  o.windows = true;
  EnvCache cache(script(kLoginOutput), base_, o);
  EXPECT_EQ(cache.env(Context::background()),
            (List{"PATH=/usr/bin:/bin", "HOME=/home/me", "TERM=dumb", "NO_COLOR=1"}));
  EXPECT_FALSE(exists("starts"));
}

TEST_F(EnvCacheTest, ConcurrentCallersShareOneReadThatExpiresAfterTenMinutes) {
  // The shell takes a moment, so the callers overlap it.
  EnvCache cache(script("sleep 0.3\n" + kLoginOutput), base_, opts());
  std::vector<List> got(6);
  {
    std::vector<std::jthread> callers;
    // Six callers at once; the jthreads join as the block ends, before any result is checked.
    for (auto& g : got) callers.emplace_back([&] { g = cache.env(Context::background()); });
  }
  for (const auto& g : got) EXPECT_EQ(g, got.front());
  EXPECT_EQ(got.front().front(), "FROM_LOGIN=1");
  // The 0.3 s script overlaps all six calls, yet only one run happened.
  EXPECT_EQ(starts().size(), 1u);

  // 599 s after the cached read is inside ten minutes, so no run; 601 s is past it and one more
  // run starts.
  advance(599s);
  cache.env(Context::background());
  EXPECT_EQ(starts().size(), 1u);
  advance(2s);
  cache.env(Context::background());
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(EnvCacheTest, AReadCutShortIsNotKept) {
  EnvCache cache(script(kLoginOutput), base_, opts());
  // Cancelled before the call, env gives the scrubbed process environment without starting the
  // shell, and that answer is not cached: the next call runs the shell.
  const Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  EXPECT_EQ(cache.env(cancelled),
            (List{"PATH=/usr/bin:/bin", "HOME=/home/me", "TERM=dumb", "NO_COLOR=1"}));
  EXPECT_FALSE(exists("starts"));
  EXPECT_EQ(cache.env(Context::background()).front(), "FROM_LOGIN=1");
  EXPECT_EQ(starts().size(), 1u);
}

// Real bash as a login shell with HOME in the sandbox, so the profile's export must show,
// TERM=dumb and NO_COLOR=1 must come last, and no prefixed, PWD or SHLVL entry may be left.
TEST_F(EnvCacheTest, ARealLoginShell) {
  write("home/.bash_profile", "export FROM_PROFILE=yes\n");
  const List base = {"PATH=/usr/bin:/bin", "HOME=" + path("home"), "QUORBEL_RUN_TOKEN=secret",
                     "TERM=xterm"};
  EnvOptions o = opts();
  o.readTimeout = 10s;  // a real profile on a loaded machine
  EnvCache cache(Shell{"/bin/bash", {"-c"}}, base, o);
  const List env = cache.env(Context::background());
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[env.size() - 2], "TERM=dumb");
  EXPECT_EQ(env.back(), "NO_COLOR=1");
  EXPECT_NE(std::find(env.begin(), env.end(), "FROM_PROFILE=yes"), env.end());
  for (const auto& e : env) {
    EXPECT_FALSE(envName(e).starts_with("QUORBEL_")) << e;
    EXPECT_NE(envName(e), "PWD");
    EXPECT_NE(envName(e), "SHLVL");
  }
}

}  // namespace
}  // namespace qb::terminal
