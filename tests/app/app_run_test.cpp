// `quorbel-app run` against the local stand-in service, end to end.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>

#include "base/process.hpp"
#include "support/sandbox.hpp"
#include "support/stand_in.hpp"

namespace qb {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Runs the real app binary against the test service and checks how the app ends. SetUp issues a
// token and writes it where the app reads it. Each test starts the app and waits for its ready
// connection. It then either revokes the token or closes the connection with code 4409, and
// expects a successful exit in both cases. A revoke must remove the token file and keep the token
// out of the update log, while a close must keep the file and leave a log entry.
class AppRun : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    ASSERT_TRUE(service.start());
    auto [status, issued] = service.control("/control/tokens");
    ASSERT_EQ(status, 200);
    token = std::string(issued.at("token").as_string());
    write("data/quorbel/app/app-token", token + "\n");
  }

  // Unlike the chat test, PATH holds only system directories and no scenario is given, since no
  // engine runs here.
  void startApp() {
    base::SpawnSpec spec{.path = QB_APP_EXE,
                         .args = {"run"},
                         .env = {"HOME=" + path("home"), "XDG_DATA_HOME=" + path("data"),
                                 "XDG_CONFIG_HOME=" + path("config"), "PATH=/usr/bin:/bin",
                                 "QUORBEL_API_URL=" + service.url()},
                         .dir = path()};
    auto p = base::Process::spawn(spec);
    ASSERT_TRUE(p) << p.error().text();
    proc.emplace(std::move(*p));
  }

  // The app's connection once the service has sent it `ready`.
  json::object readyConn() {
    // Returns an empty object on failure, which each test checks before reading members.
    auto [status, body] = service.get("/control/apps?state=open&ready=1&min=1&waitMs=20000");
    EXPECT_EQ(status, 200);
    if (status != 200) return {};
    return body.at("apps").as_array().at(0).as_object();
  }

  // Waits up to 20 s; nullopt means the app did not end in that time, or the wait itself failed.
  std::optional<base::ExitStatus> exited() {
    auto st = proc->wait(Context::background().with_timeout(20s));
    if (!st) return std::nullopt;
    return *st;
  }

  bool tokenKept() const { return exists("data/quorbel/app/app-token"); }

  test::StandIn service;
  std::string token;
  std::optional<base::Process> proc;
};

TEST_F(AppRun, SaysHelloGoesOnlineAndEndsWhenRevoked) {
  startApp();
  json::object conn = readyConn();
  ASSERT_FALSE(conn.empty());
  const json::object& hello = conn.at("hello").as_object();
  EXPECT_EQ(conn.at("token"), json::value(token));
  EXPECT_EQ(hello.at("version"), json::value("1.9.50"));
  EXPECT_EQ(hello.at("os"), json::value("linux"));
  // The system's identifier or the install id kept beside the token: always there.
  ASSERT_TRUE(hello.contains("machine"));
  // The machine identifier must be exactly 64 characters long.
  EXPECT_EQ(hello.at("machine").as_string().size(), 64u);

  auto [status, revoked] = service.control("/control/revoke", json::object{{"token", token}});
  ASSERT_EQ(status, 200);
  auto st = exited();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->describe();
  EXPECT_FALSE(tokenKept());
  // The token's text must never appear in the update log.
  EXPECT_EQ(read("data/quorbel/app/update.log").find(token), std::string::npos);
}

TEST_F(AppRun, EndsAndKeepsTheTokenWhenReplaced) {
  startApp();
  json::object conn = readyConn();
  ASSERT_FALSE(conn.empty());
  // Closes the app's own connection, found by its id, with code 4409.
  auto [status, closed] =
      service.control("/control/close", json::object{{"conn", conn.at("id")}, {"code", 4409}, {"reason", "test"}});
  ASSERT_EQ(status, 200);
  auto st = exited();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->describe();
  EXPECT_TRUE(tokenKept());
  // The update log must hold the line the app writes when it ends because of this close.
  EXPECT_NE(read("data/quorbel/app/update.log").find("다른 앱이 대신 연결돼 끝냄"), std::string::npos);
}

}  // namespace
}  // namespace qb
