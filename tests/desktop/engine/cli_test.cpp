// One-shot engine commands: opening a session, its id checks, and finding sessions left open.

#include "desktop/engine/cli.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/no_hang.hpp"
#include "support/sandbox.hpp"

namespace qb::desktop {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixture's env passes the id the peer program should print as its session, the path of its
// command log, and an engine home folder.
class Cli : public test::Sandbox {
 protected:
  std::vector<std::string> env(const std::string& session) const {
    return {"ENGINE_PEER_SESSION=" + session, "ENGINE_PEER_LOG=" + path("log"),
            "AGENT_DESKTOP_HOME=" + path("app/engine-state")};
  }
  // Every command the stand-in ran, as its argument lists.
  std::vector<std::vector<std::string>> ran() const {
    // Each log line is a JSON object whose args array holds the arguments of one command.
    std::vector<std::vector<std::string>> out;
    std::ifstream in(path("log"));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> args;
      const json::value rec = json::parse(line);
      for (const auto& a : rec.at("args").as_array()) args.emplace_back(a.as_string());
      out.push_back(args);
    }
    return out;
  }
};

TEST_F(Cli, OpensASessionAndShowsTheCursor) {
  // openSession runs session start, takes the printed id, and then enables the cursor overlay for
  // that session in a second command.
  auto id = openSession(QB_ENGINE_PEER, path("app"), env("run-1.a_b"));
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "run-1.a_b");
  const std::vector<std::vector<std::string>> want = {
      {"session", "start", "--cursor", "--no-trace"},
      {"cursor-overlay", "enable", "--fill", "#80f1d2", "--rim", "#0f6b3a", "--accent", "#0f6b3a",
       "--session", "run-1.a_b"},
  };
  EXPECT_EQ(ran(), want);
  std::ifstream in(path("log"));
  std::string first;
  std::getline(in, first);
  // The first log line also records the working directory, which must be the app folder; that
  // folder is left with mode 0755.
  EXPECT_EQ(json::parse(first).at("cwd"), json::value(path("app"))) << "runs in the app folder";
  EXPECT_EQ(fs::status(path("app")).permissions() & fs::perms::all,
            fs::perms(0755) & ~fs::perms(0));

  // endSession receives the id as an argument, so the session value in env is left empty here.
  ASSERT_TRUE(endSession(QB_ENGINE_PEER, path("app"), env(""), *id));
  EXPECT_EQ(ran().back(), (std::vector<std::string>{"session", "end", "--session", "run-1.a_b"}));
}

TEST_F(Cli, ASessionStartWithoutAUsableIdIsNoSession) {
  struct Case {
    std::string printed;  // what the stand-in gives as the id, or its failure mode
    std::string error;
  };
  // Over-long, hyphen-led, spaced and unparseable ids are all reported the same way; only a
  // failing command keeps its exit status.
  const std::vector<Case> cases = {
      {std::string(129, 'a'), "unreadable session start answer"},
      {"-starts-with-hyphen", "unreadable session start answer"},
      {"has space", "unreadable session start answer"},
      {"garbage", "unreadable session start answer"},
      {"fail", "exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    fs::remove(path("log"));
    auto id = openSession(QB_ENGINE_PEER, path("app"), env(c.printed));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(), c.error);
    EXPECT_EQ(ran().size(), 1u) << "no cursor overlay without a session";
  }
  // 128 characters is the longest id accepted, one character under the rejected case above.
  auto longest = openSession(QB_ENGINE_PEER, path("app"), env(std::string(128, 'a')));
  EXPECT_TRUE(longest);
}

TEST_F(Cli, ACommandPastItsDeadlineIsKilled) {
  Result<std::string> got;
  ASSERT_TRUE(test::returnsWithin(
      [&] {
        // The shell prints a line and then sleeps 30s. The 300ms deadline must end it with an
        // error instead of the partial output, well within the 10s limit.
        got = runCliFor(300ms, "/bin/sh", path(), {}, {"-c", "echo partial; sleep 30"});
      },
      10s));
  ASSERT_FALSE(got);
  // An empty working directory and an added env entry are accepted, and the output comes back with
  // its trailing newline.
  auto ok = runCliFor(5s, "/bin/sh", "", {"GREETING=hi"}, {"-c", "echo $GREETING"});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, "hi\n");
}

TEST_F(Cli, FindsTheSessionsLeftOpen) {
  const std::string sessions = path("home/sessions");
  auto put = [&](const std::string& name, const std::string& text) {
    write("home/sessions/" + name + "/session.json", text);
  };
  // The three open cases differ only in ended_at being null, empty or absent. Every other entry is
  // excluded: an ended value, an id that differs from its folder name, an id that fails
  // validSessionId, broken or non-object JSON, and the 1 MiB file.
  put("open-null", R"({"id":"open-null","ended_at":null})");
  put("open-empty", R"({"id":"open-empty","ended_at":""})");
  put("open-absent", R"({"id":"open-absent","extra":[1,2]})");
  put("ended", R"({"id":"ended","ended_at":"2026-01-01T00:00:00Z"})");
  put("ended-number", R"({"id":"ended-number","ended_at":5})");
  put("other-id", R"({"id":"someone-else","ended_at":null})");
  put("-bad-name", R"({"id":"-bad-name","ended_at":null})");
  put("garbage", "{not json");
  put("array", "[1]");
  put("huge", R"({"id":"huge","ended_at":null,"pad":")" + std::string(1 << 20, 'p') + "\"}");
  // A FIFO in place of session.json must not block the scan, which returnsWithin checks with a 5s
  // limit.
  fs::create_directories(sessions + "/fifo");
  ASSERT_EQ(::mkfifo((sessions + "/fifo/session.json").c_str(), 0644), 0);
  fs::create_directories(sessions + "/folder/session.json");
  fs::create_directories(sessions + "/no-file");
  write("home/sessions/plain-file", "x");
  // A link to a folder that looks open: not the engine's own.
  write("elsewhere/session.json", R"({"id":"linked","ended_at":null})");
  fs::create_directory_symlink(path("elsewhere"), sessions + "/linked");

  std::vector<std::string> ids;
  ASSERT_TRUE(test::returnsWithin([&] { ids = staleSessions(path("home")); }, 5s,
                                  sessions + "/fifo/session.json"));
  // The ids come back sorted.
  EXPECT_EQ(ids, (std::vector<std::string>{"open-absent", "open-empty", "open-null"}));
  EXPECT_TRUE(staleSessions(path("nowhere")).empty());
  // A missing home folder or an empty path gives no ids rather than an error.
  EXPECT_TRUE(staleSessions("").empty());
}

TEST(SessionId, Pattern) {
  struct Case {
    std::string id;
    bool ok;
  };
  // Ids are 1 to 128 characters long and start with an ASCII letter or digit, followed by letters,
  // digits, dots, underscores or hyphens. A slash, a space or non-ASCII text fails.
  const std::vector<Case> cases = {
      {"a", true},    {"0", true},    {"A.b_c-9", true}, {std::string(128, 'x'), true},
      {"", false},    {"_a", false},  {".a", false},     {"-a", false},
      {"a/b", false}, {"a b", false}, {"é", false},      {std::string(129, 'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validSessionId(c.id), c.ok) << c.id;
}

}  // namespace
}  // namespace qb::desktop
