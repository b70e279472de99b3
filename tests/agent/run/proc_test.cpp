// Starting engine children, short commands with their output cap and deadline, and version
// reading, against the echo helper and the fake engines.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "agent/run/sys.hpp"
#include "support/fake_platform.hpp"
#include "support/sandbox.hpp"

namespace qb::agent {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
namespace json = boost::json;

const std::string kEcho = QB_ECHO_PROC;
const std::string kFakes = QB_FAKES_DIR;

class ProcTest : public test::Sandbox {
 protected:
  // An empty dir defaults to the sandbox. A spawn error is recorded as a test failure and null is
  // returned, so callers ASSERT on the pointer.
  std::unique_ptr<Proc> start(Cmd cmd) {
    if (cmd.dir.empty()) cmd.dir = path();
    auto p = spawn(cmd);
    EXPECT_TRUE(p) << p.error().text();
    return p ? std::move(*p) : nullptr;
  }
  // Stops at end of output (a zero-byte read) or at the first error, and either way returns what
  // was read so far.
  static std::string readAll(Proc& p) {
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = p.read(buf, Context::background());
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }
  // Writes a fake engine scenario and returns the environment entry that selects it.
  std::string scenario(const json::object& s, const std::string& name = "scenario.json") {
    write(name, json::serialize(s));
    return "QB_FAKE_SCENARIO=" + path(name);
  }
  // One parsed JSON object per line of the record file.
  std::vector<json::object> records(const std::string& name = "calls.jsonl") {
    std::vector<json::object> out;
    std::ifstream in(path(name));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).as_object());
    return out;
  }
};

// Quotes, a backslash, percent signs, an empty string and CR/LF must arrive unchanged, and the
// child sees exactly the two given environment entries and nothing inherited.
TEST_F(ProcTest, PassesArgumentsEnvironmentFolderExactly) {
  const Strings hostile = {"a \"b\"\\", "%PATH%", "", "line\nfeed\r", "'single'"};
  Strings args = {"json", "--"};
  args.insert(args.end(), hostile.begin(), hostile.end());
  auto p = start(Cmd{kEcho, args, {"A=1", "B=two words"}, path(), "", nullptr});
  ASSERT_TRUE(p);
  const auto doc = json::parse(readAll(*p)).as_object();
  Strings argv;
  for (const auto& a : doc.at("argv").as_array()) argv.emplace_back(a.as_string());
  // Only the tail is compared, because argv also holds the program and the json and -- entries
  // before it.
  EXPECT_EQ(Strings(argv.end() - hostile.size(), argv.end()), hostile);
  Strings env;
  for (const auto& e : doc.at("env").as_array()) env.emplace_back(e.as_string());
  EXPECT_EQ(env, (Strings{"A=1", "B=two words"}));
  EXPECT_EQ(doc.at("cwd").as_string(), path());
  auto st = p->wait(Context::background());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
}

// The text is used as input only when no stream is given; with a stream the text is ignored.
TEST_F(ProcTest, StandardInputFromTextOrStream) {
  auto p = start(Cmd{kEcho, {"cat"}, {}, "", "from text", nullptr});
  ASSERT_TRUE(p);
  EXPECT_EQ(readAll(*p), "from text");

  auto pipe = std::make_shared<InputPipe>();
  auto q = start(Cmd{kEcho, {"cat"}, {}, "", "ignored when a stream is given", pipe});
  ASSERT_TRUE(q);
  pipe->write("from ");
  pipe->write("stream");
  pipe->close();
  EXPECT_EQ(readAll(*q), "from stream");
}

// The child prints and exits without reading its input, and the pipe is never closed; dropping the
// Proc must still not hang.
TEST_F(ProcTest, StreamThatIsNeverWrittenDoesNotHoldTheChildBack) {
  auto pipe = std::make_shared<InputPipe>();
  auto p = start(Cmd{kEcho, {"print=done"}, {}, "", "", pipe});
  ASSERT_TRUE(p);
  EXPECT_EQ(readAll(*p), "done\n");
  EXPECT_TRUE(p->wait(Context::background()));
  p.reset();  // the copying task ends with the child although the stream never closed
}

// The helper writes repeating digits 0–9; of 5000 bytes only the last 4096, from index 904 on,
// must be kept.
TEST_F(ProcTest, StderrKeepsTheLast4096Bytes) {
  auto p = start(Cmd{kEcho, {"errbytes=5000"}, {}, "", "", nullptr});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->wait(Context::background()));
  std::string all;
  for (int i = 0; i < 5000; ++i) all += static_cast<char>('0' + i % 10);
  EXPECT_EQ(p->stderrTail(), all.substr(5000 - 4096));
}

// A NUL inside an argument or environment entry cannot pass through exec's C strings, so spawn
// refuses before running anything, as the missing marker file shows.
TEST_F(ProcTest, NulByteIsRefusedBeforeStarting) {
  const std::string marker = path("started");
  auto p = spawn(
      Cmd{"/bin/sh", {"-c", "touch " + marker, std::string("a\0b", 3)}, {}, path(), "", nullptr});
  EXPECT_FALSE(p);
  auto q = spawn(
      Cmd{"/bin/sh", {"-c", "touch " + marker}, {std::string("A=\0", 3)}, path(), "", nullptr});
  EXPECT_FALSE(q);
  EXPECT_FALSE(exists("started"));
}

// The helper starts a grandchild that keeps the output pipe open and prints its pid first; after
// kill the next read must report kEnd within 5 seconds anyway.
TEST_F(ProcTest, KillReleasesAReaderHeldByAGrandchild) {
  auto p = start(Cmd{kEcho, {"grandchild=20000", "sleep=20000"}, {}, "", "", nullptr});
  ASSERT_TRUE(p);
  auto first = p->readLine(1024, Context::background());
  ASSERT_TRUE(first && first->kind == base::Line::kLine);
  ASSERT_TRUE(first->text.starts_with("grandchild="));
  // The pid follows the 11-character prefix grandchild=.
  const pid_t grandchild = std::stoi(first->text.substr(11));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(p->kill());
  auto next = p->readLine(1024, Context::background().withTimeout(10s));
  const auto took = std::chrono::steady_clock::now() - t0;
  ::kill(grandchild, SIGKILL);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->kind, base::Line::kEnd);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(p->wait(Context::background().withTimeout(10s)));
}

// The helper writes 3145728 bytes of x; runShort keeps exactly 1 << 20 of them, still reports
// success, and returns within 10 seconds instead of waiting for the rest to drain.
TEST_F(ProcTest, ShortCommandCapsOutputAtOneMebibyte) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = runShort(Context::background().withTimeout(20s), SpawnFn(spawn), kEcho, {"out=3145728"},
                    {}, path(), "", nullptr);
  EXPECT_EQ(r.out.size(), 1u << 20);
  EXPECT_EQ(r.out.find_first_not_of('x'), std::string::npos);
  EXPECT_TRUE(r.err) << r.err.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // not held up by the unread rest
}

// A nonzero exit is not an error: err stays ok, while code, stdout and the stderr tail are filled
// in. A missing program gives an error, code -1 and empty output.
TEST_F(ProcTest, ShortCommandReportsExitCodeStderrAndStartFailure) {
  auto r = runShort(Context::background(), SpawnFn(spawn), kEcho,
                    {"print=out", "err=boom", "exit=3"}, {}, path(), "", nullptr);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.tail, "boom");

  r = runShort(Context::background(), SpawnFn(spawn), path("missing"), {}, {}, path(), "", nullptr);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.out, "");
}

// In /proc/<pid>/stat the state letter follows ") " after the command name, and searching from the
// right copes with names that contain ')'. A missing file means the process is gone.
bool goneOrZombie(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST_F(ProcTest, ShortCommandDeadlineEndsTheWholeTree) {
  // On update the fake claude starts a 30-second grandchild with session false, prints working,
  // ignores SIGTERM and stalls. A 300 ms deadline must still end the run within 3 seconds with
  // kDeadlineExceeded, code -1 and the output so far.
  const std::string env = scenario(json::object{
      {"record", path("calls.jsonl")},
      {"cases",
       json::array{json::object{{"args", json::array{"update"}},
                                {"grandchild", json::object{{"ms", 30000}, {"session", false}}},
                                {"out", json::array{json::object{{"line", "working"}}}},
                                {"ignoreTerm", true},
                                {"stall", true}}}}});
  const auto t0 = std::chrono::steady_clock::now();
  auto r = runShort(Context::background().withTimeout(300ms), SpawnFn(spawn), kFakes + "/claude",
                    {"update"}, {env}, path(), "", nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.err.error().is(kDeadlineExceeded));
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.out, "working\n");
  const auto calls = records();
  ASSERT_EQ(calls.size(), 1u);
  const pid_t grandchild = static_cast<pid_t>(calls[0].at("grandchild").to_number<long long>());
  // The grandchild must be gone or a zombie within 5 seconds, showing that the whole tree was
  // ended, not just the child.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!goneOrZombie(grandchild) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(goneOrZombie(grandchild));
}

TEST_F(ProcTest, ShortCommandCancelledByTheCaller) {
  // A second thread cancels the context after 50 ms, well before the helper's sleep ends, so the
  // result must carry kCancelled and code -1.
  auto ctx = Context::background().withCancel();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto r = runShort(ctx, SpawnFn(spawn), kEcho, {"sleep=20000"}, {}, path(), "", nullptr);
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.err.error().is(kCancelled));
  EXPECT_EQ(r.code, -1);
}

// The fakes folder is the search path, and the environment carries a user CLAUDE_CONFIG_DIR that
// version must replace with the one it is passed.
class VersionTest : public ProcTest {
 protected:
  Sys sys(const std::string& scenarioEnv) {
    Sys s;
    s.os = Os::kLinux;
    s.home = path();
    s.platform =
        test::FakePlatform::withPath(kFakes, {scenarioEnv, "CLAUDE_CONFIG_DIR=/users/own"});
    return s;
  }
};

// find returns the full path of each fake. The recorded call ran in home, with the passed config
// folder and a PATH starting with the fakes folder.
TEST_F(VersionTest, FindsTheFakesAndReadsTheirVersions) {
  const std::string env = scenario(json::object{{"record", path("calls.jsonl")}});
  const Sys s = sys(env);
  const std::string claude = s.find("claude"), codex = s.find("codex");
  EXPECT_EQ(claude, kFakes + "/claude");
  EXPECT_EQ(codex, kFakes + "/codex");
  EXPECT_EQ(s.version(Context::background(), claude, {"CLAUDE_CONFIG_DIR=" + path("c")}),
            "2.1.317");
  EXPECT_EQ(s.version(Context::background(), codex, {}), "0.50.0");
  const auto calls = records();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].at("cwd").as_string(), path());
  const auto& env0 = calls[0].at("env").as_object();
  EXPECT_EQ(env0.at("CLAUDE_CONFIG_DIR").as_string(), path("c"));  // the user's own is dropped
  EXPECT_TRUE(env0.at("PATH").as_string().starts_with(kFakes + ":"));
}

// A bare number with no dot, a leading v, and a good-looking version printed with exit code 1 must
// all give an empty version.
TEST_F(VersionTest, UnreadableVersionsAreEmpty) {
  const std::vector<json::object> cases = {
      {{"version", "7"}},
      {{"version", "v1.0.0"}},
      {{"cases", json::array{json::object{{"args", json::array{"--version"}},
                                          {"out", json::array{json::object{{"line", "2.0.0"}}}},
                                          {"exit", 1}}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sys(scenario(c)).version(Context::background(), kFakes + "/claude", {}), "")
        << json::serialize(c);
  }
}

}  // namespace
}  // namespace qb::agent
