// `quorbel-app run` against the local stand-in service, end to end.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include "base/process.hpp"
#include "desktop/consent.hpp"
#include "desktop/grants.hpp"
#include "support/run.hpp"
#include "support/sandbox.hpp"
#include "support/stand_in.hpp"

namespace qb {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class AppRun : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    ASSERT_TRUE(service_.start());
    auto [status, issued] = service_.control("/control/tokens");
    ASSERT_EQ(status, 200);
    token_ = std::string(issued.at("token").as_string());
    write("data/quorbel/app/app-token", token_ + "\n");
  }

  void startApp() {
    base::SpawnSpec spec{.path = QB_APP_EXE,
                         .args = {"run"},
                         .env = {"HOME=" + path("home"), "XDG_DATA_HOME=" + path("data"),
                                 "XDG_CONFIG_HOME=" + path("config"), "PATH=/usr/bin:/bin",
                                 "QUORBEL_API_URL=" + service_.url()},
                         .dir = path()};
    auto p = base::Process::spawn(spec);
    ASSERT_TRUE(p) << p.error().text();
    proc_.emplace(std::move(*p));
  }

  // The app's connection once the service has sent it `ready`.
  json::object readyConn() {
    auto [status, body] = service_.get("/control/apps?state=open&ready=1&min=1&waitMs=20000");
    EXPECT_EQ(status, 200);
    if (status != 200) return {};
    return body.at("apps").as_array().at(0).as_object();
  }

  std::optional<base::ExitStatus> exited() {
    auto st = proc_->wait(Context::background().withTimeout(20s));
    if (!st) return std::nullopt;
    return *st;
  }

  bool tokenKept() const { return exists("data/quorbel/app/app-token"); }

  std::vector<std::string> appEnv() const {
    return {"HOME=" + path("home"),
            "XDG_DATA_HOME=" + path("data"),
            "XDG_CONFIG_HOME=" + path("config"),
            "PATH=/usr/bin:/bin",
            "QUORBEL_UPDATER_LANG=en",
            "QUORBEL_API_URL=" + service_.url()};
  }

  test::StandIn service_;
  std::string token_;
  std::optional<base::Process> proc_;
};

TEST_F(AppRun, SaysHelloGoesOnlineAndEndsWhenRevoked) {
  startApp();
  json::object conn = readyConn();
  ASSERT_FALSE(conn.empty());
  const json::object& hello = conn.at("hello").as_object();
  EXPECT_EQ(conn.at("token"), json::value(token_));
  EXPECT_EQ(hello.at("version"), json::value("1.9.50"));
  EXPECT_EQ(hello.at("os"), json::value("linux"));
  // The system's identifier or the install id kept beside the token: always there.
  ASSERT_TRUE(hello.contains("machine"));
  EXPECT_EQ(hello.at("machine").as_string().size(), 64u);

  auto [status, revoked] = service_.control("/control/revoke", json::object{{"token", token_}});
  ASSERT_EQ(status, 200);
  auto st = exited();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->describe();
  EXPECT_FALSE(tokenKept());
  EXPECT_EQ(read("data/quorbel/app/update.log").find(token_), std::string::npos);
}

TEST_F(AppRun, EndsAndKeepsTheTokenWhenReplaced) {
  startApp();
  json::object conn = readyConn();
  ASSERT_FALSE(conn.empty());
  auto [status, closed] = service_.control(
      "/control/close", json::object{{"conn", conn.at("id")}, {"code", 4409}, {"reason", "test"}});
  ASSERT_EQ(status, 200);
  auto st = exited();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->describe();
  EXPECT_TRUE(tokenKept());
  EXPECT_NE(read("data/quorbel/app/update.log").find("다른 앱이 대신 연결돼 끝냄"),
            std::string::npos);
}

// A command sees only its standard descriptors: not the live link's socket, nor any other
// file or pipe the app holds.
TEST_F(AppRun, ACommandCannotReachTheAppsDescriptors) {
  ASSERT_TRUE(desktop::saveConsent(path("data/quorbel/app"), "allowed", "", false));
  ASSERT_TRUE(desktop::saveGrant(path("data/quorbel/app"), "terminal", true));
  std::filesystem::create_directories(path("home"));
  startApp();
  json::object conn = readyConn();
  ASSERT_FALSE(conn.empty());
  const json::object call{
      {"t", "terminal_call"},
      {"id", "fds"},
      {"args",
       json::object{{"action", "run"}, {"command", "ls -l /proc/self/fd"}, {"cwd", path("home")}}}};
  auto [status, sent] =
      service_.control("/control/send", json::object{{"conn", conn.at("id")}, {"msg", call}});
  ASSERT_EQ(status, 200);
  const auto results = service_.received("t=terminal_result&min=1&waitMs=20000");
  ASSERT_EQ(results.size(), 1u);
  const json::value result = json::parse(results[0]);
  ASSERT_EQ(result.at("ok"), json::value(true)) << results[0];
  const std::string output(result.at("data").at("output").as_string());
  ASSERT_NE(output.find(" 0 -> "), std::string::npos) << output;
  // "lrwx------ 1 me me 64 Jan 1 00:00 3 -> /proc/4711/fd": beyond 0..2 only the listing's own.
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto blank = line.rfind(' ', arrow - 1);
    const int fd = std::stoi(line.substr(blank + 1, arrow - blank - 1));
    if (fd > 2) {
      EXPECT_TRUE(line.substr(arrow + 4).starts_with("/proc/")) << line;
    }
  }
}

// A SIGUSR1 from any process is not the app's own wake-up: SIGTERM afterwards still ends it,
// promptly and normally.
TEST_F(AppRun, AStraySigusr1LeavesTerminationWorking) {
  startApp();
  ASSERT_FALSE(readyConn().empty());
  // pid() leads the app's process group; the app itself is a member.
  ASSERT_EQ(::kill(-proc_->pid(), SIGUSR1), 0);
  proc_->interrupt();
  auto st = proc_->wait(Context::background().withTimeout(10s));
  ASSERT_TRUE(st) << "still running 10 s after SIGTERM";
  EXPECT_TRUE(st->success()) << st->describe();
}

// A token file that is not a token as pairing writes it is never sent: the service sees no
// hello, `run` and `status` tell the person to pair again, and nothing of this pairing is
// deleted. A link is not followed even to a file holding a good token.
TEST_F(AppRun, DamagedTokenIsNeverSent) {
  const std::string file = path("data/quorbel/app/app-token");
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"truncated",
       [&] { write("data/quorbel/app/app-token", token_.substr(0, token_.size() / 2)); }},
      {"binary",
       [&] { write("data/quorbel/app/app-token", std::string("\x01\xfe\x00qat", 6) + "\n"); }},
      {"empty", [&] { write("data/quorbel/app/app-token", ""); }},
      {"folder", [&] { std::filesystem::create_directories(file + "/inner"); }},
      {"link to a good token",
       [&] {
         write("elsewhere/token", token_ + "\n");
         std::filesystem::create_symlink(path("elsewhere/token"), file);
       }},
      {"link to passwd",
       [&] {
         write("elsewhere/passwd", "root:x:0:0:root:/root:/bin/bash\n");
         std::filesystem::create_symlink(path("elsewhere/passwd"), file);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path("data"));
    write("data/quorbel/app/chats/c1.json", "{}");
    write("data/quorbel/app/engines/claude/settings.json", "{}");
    c.plant();

    auto run = test::runApp(QB_APP_EXE, {"run"}, appEnv());
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "Connect this computer first: quorbel-app pair\n");
    auto status = test::runApp(QB_APP_EXE, {"status"}, appEnv());
    EXPECT_NE(status.out.find("Connected: no\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Connect this computer first: quorbel-app pair\n"),
              std::string::npos);

    EXPECT_TRUE(exists("data/quorbel/app/chats/c1.json"));
    EXPECT_TRUE(exists("data/quorbel/app/engines/claude/settings.json"));
    const std::string log = read("data/quorbel/app/update.log");
    EXPECT_NE(log.find("앱 토큰을 쓸 수 없어 연결하지 않음"), std::string::npos) << log;
    EXPECT_EQ(log.find("root:x"), std::string::npos);
  }
  EXPECT_EQ(service_.apps(""), 0u) << "the app connected";
}

}  // namespace
}  // namespace qb
