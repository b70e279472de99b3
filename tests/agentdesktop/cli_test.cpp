// The engine's one-shot commands, run as the app runs them, and the session files the app
// reads back to end sessions a crash left open.

#include "desktop/engine/cli.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>

#include "support/sandbox.hpp"

namespace qb::agentdesktop {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Each command runs the engine binary with a 5 s limit from the sandbox app folder.
// AGENT_DESKTOP_HOME points at the state folder, so each session's file lands at
// state/sessions/<id>/session.json.
class EngineCli : public test::Sandbox {
 protected:
  std::string home() const { return path("state"); }
  std::vector<std::string> env() const {
    return {"AGENT_DESKTOP_HOME=" + home(), "PATH=/usr/bin:/bin"};
  }
  Result<std::string> run(const std::vector<std::string>& args) const {
    return desktop::runCliFor(5s, QB_AGENT_DESKTOP_EXE, path("app"), env(), args);
  }
  json::object session(const std::string& id) const {
    return json::parse(read("state/sessions/" + id + "/session.json")).as_object();
  }
};

// Open writes session.json with its id and a null ended_at, and the session is listed as stale.
// End sets ended_at to a time string and takes the session off that list, and a second end keeps
// the same time.
TEST_F(EngineCli, SessionLifecycleAsTheAppSeesIt) {
  auto opened = desktop::openSession(QB_AGENT_DESKTOP_EXE, path("app"), env());
  ASSERT_TRUE(opened) << opened.error().text();
  const std::string id = *opened;
  EXPECT_TRUE(desktop::validSessionId(id));
  EXPECT_EQ(session(id).at("id"), json::value(id));
  EXPECT_TRUE(session(id).at("ended_at").is_null());
  // The overlay the app asks for right after the start is kept with the session.
  EXPECT_EQ(session(id).at("cursor_overlay").at("fill"), "#80f1d2");
  EXPECT_EQ(desktop::staleSessions(home()), std::vector<std::string>{id});

  ASSERT_TRUE(desktop::endSession(QB_AGENT_DESKTOP_EXE, path("app"), env(), id));
  const json::value ended = session(id).at("ended_at");
  ASSERT_TRUE(ended.is_string());
  EXPECT_TRUE(desktop::staleSessions(home()).empty());
  // Ending again changes nothing.
  ASSERT_TRUE(desktop::endSession(QB_AGENT_DESKTOP_EXE, path("app"), env(), id));
  EXPECT_EQ(session(id).at("ended_at"), ended);

  // The session folder may be used by its owner only.
  struct stat st {};
  ASSERT_EQ(::stat((home() + "/sessions/" + id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// One real session exists, so every refusal below comes from the argument itself. They cover a
// path out of the folder, a leading dash, a 129-character id, an id never started, a missing
// --session, a fill that is not accepted, an unknown overlay action, an unknown flag and an
// unknown command.
TEST_F(EngineCli, RefusesWhatCannotNameASession) {
  ASSERT_TRUE(run({"session", "start"}));
  write("outside/session.json", R"({"id":"x","ended_at":null})");
  const std::vector<std::vector<std::string>> refused = {
      {"session", "end", "--session", "../outside"},
      {"session", "end", "--session", "-x"},
      {"session", "end", "--session", std::string(129, 'a')},
      {"session", "end", "--session", "never-started"},
      {"session", "end"},
      {"cursor-overlay", "enable", "--session", "x", "--fill", "red"},
      {"cursor-overlay", "sparkle", "--session", "x"},
      {"session", "start", "--bogus"},
      {"teleport"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args.back());
    auto got = run(args);
    EXPECT_FALSE(got) << *got;
  }
  // The file outside the sessions folder is untouched, so "../outside" never reached it.
  EXPECT_EQ(read("outside/session.json"), R"({"id":"x","ended_at":null})");
}

// On Linux both permissions are reported as granted in a successful envelope.
TEST_F(EngineCli, PermissionsAreGrantedOnLinux) {
  auto got = run({"permissions"});
  ASSERT_TRUE(got) << got.error().text();
  const json::object answer = json::parse(*got).as_object();
  EXPECT_EQ(answer.at("ok"), true);
  EXPECT_EQ(answer.at("command"), "permissions");
  EXPECT_EQ(answer.at("data").at("accessibility").at("state"), "granted");
  EXPECT_EQ(answer.at("data").at("screen_recording").at("state"), "granted");
}

// Without AGENT_DESKTOP_HOME, sessions go under HOME/.local/state/agent-desktop.
TEST_F(EngineCli, TheSessionFolderDefaultsToTheStateFolder) {
  auto got =
      desktop::runCliFor(5s, QB_AGENT_DESKTOP_EXE, path("app"),
                         {"HOME=" + path("home"), "PATH=/usr/bin:/bin"}, {"session", "start"});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(desktop::staleSessions(path("home/.local/state/agent-desktop")).size(), 1u);
}

}  // namespace
}  // namespace qb::agentdesktop
