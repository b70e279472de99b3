// `quorbel-app pair` run as a process against the stand-in service: every way pairing ends,
// with its text, exit code and token file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "link/token.hpp"
#include "support/run.hpp"
#include "support/sandbox.hpp"
#include "support/stand_in.hpp"
#include "texts/messages.hpp"

namespace qb {
namespace {

namespace json = boost::json;

class PairCli : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    auto st = svc_.start();
    ASSERT_TRUE(st) << st.error().text();
    std::filesystem::create_directories(path("bin"));
  }

  void TearDown() override {
    stopStarted();
    Sandbox::TearDown();
  }

  // No user service manager answers here (its runtime folder is the sandbox's), so a paired
  // app is installed and started by the command itself.
  std::vector<std::string> env() const {
    return {"HOME=" + path("home"),
            "XDG_DATA_HOME=" + path("data"),
            "XDG_CONFIG_HOME=" + path("config"),
            "XDG_RUNTIME_DIR=" + path("run"),
            "PATH=" + path("bin"),
            "QUORBEL_UPDATER_LANG=en",
            "QUORBEL_API_URL=" + svc_.url(),
            "QUORBEL_PAIR_POLL_MS=20"};
  }
  // Ends the app a pairing started, if one runs.
  void stopStarted() {
    if (exists("data/quorbel/app/quorbel-app")) (void)test::runApp(QB_APP_EXE, {"stop"}, env());
  }
  // What a pairing that installed and started the app prints after the opening lines.
  std::string installedAndStarted() const {
    const std::string installed = appDir() + "/quorbel-app";
    return texts::t("en", "noLoginStart") + "\n" + texts::t("en", "paired") + "\n" +
           texts::t("en", "desktopAllowHint", "'" + installed + "' allow") + "\n";
  }

  // Starts `quorbel-app pair`; its output is read by finish(). PATH holds no xdg-open, so the
  // verification URL is printed.
  void startPair() {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_ = test::spawnApp(QB_APP_EXE, {"pair"}, env(), fds[1]);
    ::close(fds[1]);
    outFd_ = fds[0];
  }
  test::Ran finish() {
    test::Ran r;
    char buf[4096];
    for (ssize_t n; (n = ::read(outFd_, buf, sizeof buf)) > 0;)
      r.out.append(buf, static_cast<size_t>(n));
    ::close(outFd_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  // The latest pairing once at least `min` have been started.
  json::value newestPairing(int min = 1) {
    auto [status, body] =
        svc_.get("/control/pairings?min=" + std::to_string(min) + "&waitMs=20000");
    EXPECT_EQ(status, 200);
    const auto& list = body.at("pairings").as_array();
    return list.empty() ? json::value() : list.back();
  }
  // The two lines every pairing prints before it waits.
  std::string opening(const json::value& p) {
    const std::string code(p.at("code").as_string());
    return texts::t("en", "pairOpen", code) + "\n" + std::string(p.at("verifyUrl").as_string()) +
           "\n";
  }

  std::string appDir() const { return path("data") + "/quorbel/app"; }
  void expectNoTokenFiles() {
    EXPECT_FALSE(exists("data/quorbel/app/app-token"));
    EXPECT_FALSE(exists("data/quorbel/app/app-token.tmp"));
  }

  test::StandIn svc_;
  pid_t pid_ = -1;
  int outFd_ = -1;
};

TEST_F(PairCli, ConfirmedPairingWritesAnOwnerOnlyTokenAndNeverShowsIt) {
  startPair();
  auto p = newestPairing();
  auto [status, body] = svc_.control("/control/pair/confirm", json::object{{"code", p.at("code")}});
  ASSERT_EQ(status, 200);
  const std::string token(body.at("token").as_string());
  auto r = finish();

  EXPECT_EQ(read("data/quorbel/app/app-token"), token + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((appDir() + "/app-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(exists("data/quorbel/app/app-token.tmp"));
  EXPECT_EQ(r.out, opening(p) + installedAndStarted());
  EXPECT_EQ(r.code, 0);
  // The installed copy runs, paired: it says hello to the service.
  EXPECT_EQ(svc_.received("t=hello&min=1&waitMs=20000").size(), 1u);
  ASSERT_EQ(::stat((appDir() + "/quorbel-app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(r.out.find(token), std::string::npos);
  EXPECT_EQ(read("data/quorbel/app/update.log").find(token), std::string::npos);
}

TEST_F(PairCli, ExpiredCode) {
  startPair();
  auto p = newestPairing();
  auto [status, body] = svc_.control("/control/pair/expire", json::object{{"code", p.at("code")}});
  ASSERT_EQ(status, 200);
  auto r = finish();
  EXPECT_EQ(r.out, opening(p) + texts::t("en", "pairExpired") + "\n");
  EXPECT_EQ(r.code, 1);
  expectNoTokenFiles();
}

TEST_F(PairCli, TheBrowserGetsTheUrlInsteadOfTheConsole) {
  write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"$HOME/opened\"\n");
  std::filesystem::permissions(path("bin/xdg-open"), std::filesystem::perms::owner_all);
  std::filesystem::create_directories(path("home"));
  startPair();
  auto p = newestPairing();
  svc_.control("/control/pair/expire", json::object{{"code", p.at("code")}});
  auto r = finish();
  EXPECT_EQ(r.out, texts::t("en", "pairOpen", std::string(p.at("code").as_string())) + "\n" +
                       texts::t("en", "pairExpired") + "\n");
  // The opener runs on its own; give it a bounded moment to record what it was given.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (read("home/opened").find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read("home/opened"), std::string(p.at("verifyUrl").as_string()) + "\n");
}

TEST_F(PairCli, InterruptEndsQuietly) {
  startPair();
  auto p = newestPairing();
  // Wait for a poll, so the command is past printing and inside the wait.
  svc_.get("/control/pair/requests?path=/app/pair/poll&min=1&waitMs=20000");
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  auto r = finish();
  EXPECT_EQ(r.out, opening(p));
  EXPECT_EQ(r.code, 1);
  expectNoTokenFiles();
}

TEST_F(PairCli, BrokenStartAnswersShowPairFailed) {
  const json::object faults[] = {
      {{"kind", "status"}, {"status", 500}},
      {{"kind", "redirect"}},
      {{"kind", "oversize"}},
      {{"kind", "drop"}, {"field", "code"}},
      {{"kind", "blank"}, {"field", "pollToken"}},
  };
  for (json::object f : faults) {
    SCOPED_TRACE(json::serialize(f));
    f["endpoint"] = "start";
    f["times"] = 1;
    auto [status, body] = svc_.control("/control/pair/fault", f);
    ASSERT_EQ(status, 200);
    startPair();
    auto r = finish();
    EXPECT_EQ(r.out, texts::t("en", "pairFailed") + "\n");
    EXPECT_EQ(r.code, 1);
    expectNoTokenFiles();
  }
  // The reason is in the log.
  const std::string log = read("data/quorbel/app/update.log");
  EXPECT_NE(log.find("서버 응답 500"), std::string::npos) << log;
  EXPECT_NE(log.find("서버 응답 302"), std::string::npos) << log;
  EXPECT_NE(log.find("서버 응답에 페어링 코드가 없음"), std::string::npos) << log;
}

// The service's token is saved only when it can be read back: one byte over the limit is
// refused like any other failed pairing, and no token file is left.
TEST_F(PairCli, TokenLengthLimit) {
  struct Case {
    std::size_t size;
    bool kept;
  };
  int started = 0;
  for (const Case c : {Case{link::kMaxToken, true}, Case{link::kMaxToken + 1, false}}) {
    SCOPED_TRACE(c.size);
    std::filesystem::remove_all(path("data"));
    startPair();
    auto p = newestPairing(++started);
    const std::string token = "qat_" + std::string(c.size - 4, 'k');
    auto [status, body] = svc_.control("/control/pair/confirm",
                                       json::object{{"code", p.at("code")}, {"token", token}});
    ASSERT_EQ(status, 200);
    auto r = finish();
    EXPECT_EQ(r.code, c.kept ? 0 : 1);
    if (c.kept) {
      EXPECT_EQ(read("data/quorbel/app/app-token"), token + "\n");
      EXPECT_EQ(r.out, opening(p) + installedAndStarted());
      stopStarted();
    } else {
      expectNoTokenFiles();
      EXPECT_EQ(r.out, opening(p) + texts::t("en", "pairFailed") + "\n");
      EXPECT_NE(read("data/quorbel/app/update.log").find("앱 토큰 형식이 맞지 않음"),
                std::string::npos);
    }
    EXPECT_EQ(read("data/quorbel/app/update.log").find(token), std::string::npos);
  }
}

}  // namespace
}  // namespace qb
