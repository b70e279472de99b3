#include "app/core/app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "agent/run/paths.hpp"
#include "app/app_fakes.hpp"
#include "app/core/app_core.hpp"
#include "appchat/store.hpp"
#include "appfiles/log.hpp"
#include "link/token.hpp"
#include "support/no_hang.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
using test::AppCore;
using Strings = std::vector<std::string>;

// A message of kind `t` as the link decodes it, tagged "id-<t>" in whichever member its kind
// tells messages apart by (quick_settings by its rev, 7).
link::ServerMsg msgOf(const std::string& t) {
  const std::string tag = "\"id-" + t + "\"";
  auto m = link::decodeServerMsg(R"({"t":")" + t + R"(","id":)" + tag + R"(,"bootId":)" + tag +
                                 R"(,"reqId":)" + tag + R"(,"chatId":)" + tag + R"(,"runId":)" +
                                 tag + R"(,"browsers":[{"id":)" + tag + R"(}],"rev":7})");
  EXPECT_TRUE(m) << t;
  return m ? *m : link::ServerMsg{};
}

TEST_F(AppCore, RoutesEveryKindToItsPartOnce) {
  struct Case {
    std::string kind;
    Strings want;
  };
  const Case cases[] = {
      {"ready",
       {"notify.resetNotifySwitch", "computer.SendState", "devices.watchDevices",
        "panes.watchQuick", "panes.watchSpace", "chatManager.OnServer ready id-ready",
        "chat.serverReady"}},
      {"devices", {"devices.gotDevices devices id-devices"}},
      {"chat_gone", {"chatManager.OnServer chat_gone id-chat_gone"}},
      {"chat_put_ack", {"chatManager.OnServer chat_put_ack id-chat_put_ack"}},
      {"run_token_ack", {"chatManager.OnServer run_token_ack id-run_token_ack"}},
      {"panel_send", {"chat.panelSend panel_send id-panel_send"}},
      {"panel_stop", {"chat.panelStop panel_stop id-panel_stop"}},
      {"app_action", {"chat.appAction app_action id-app_action"}},  // not on the reading thread
      {"desktop_call", {"computer.desktopCall desktop_call id-desktop_call"}},
      {"terminal_call", {"terminal.terminalCall terminal_call id-terminal_call"}},
      {"quick", {"panes.gotQuick quick id-quick"}},
      {"quick_ready", {"panes.gotQuick quick_ready id-quick_ready"}},
      {"quick_settings", {"panes.gotQuickSettings quick_settings 7"}},
      {"space_", {"panes.gotSpace space_ id-space_"}},
      {"space_preview", {"panes.gotSpace space_preview id-space_preview"}},
      {"latest", {}},
      {"spaces", {}},
      {"Space_x", {}},
      {"pong", {}},
      {"revoked", {}},
      {"", {}},
      {"fix", {}},
      {"login_code", {}},
  };
  App& app = make();
  for (const auto& c : cases) {
    app.onMessage(msgOf(c.kind));
    app.tasks.join();  // app_action runs on a task
    EXPECT_EQ(calls_.take(), c.want) << c.kind;
  }
}

TEST_F(AppCore, ReadyStoresTheAccountAndGoesOnline) {
  App& app = make();
  int changes = 0;
  app.onLink = [&] { ++changes; };
  auto ready = msgOf("ready");
  std::get<link::in::Ready>(ready).userEmail = "a@b.c";
  app.onMessage(ready);
  EXPECT_TRUE(app.isOnline());
  EXPECT_EQ(changes, 1);
  std::lock_guard lock(app.mu);
  EXPECT_EQ(app.email, "a@b.c");
}

TEST_F(AppCore, OldKindsAreLoggedAndDropped) {
  App& app = make();
  for (const char* kind : {"fix", "run", "stop", "check", "login_code"}) app.onMessage(msgOf(kind));
  for (const char* kind : {"fix", "run", "stop", "check", "login_code"}) {
    EXPECT_TRUE(logged(std::string("옛 메시지라 넘김: ") + kind + "\n")) << kind;
  }
  EXPECT_FALSE(logged("넘김: unknown"));
  EXPECT_TRUE(calls_.take().empty());
}

TEST_F(AppCore, PartsLeftOutLogWhatTheyDrop) {
  parts_ = {};
  App& app = make();
  app.onMessage(msgOf("devices"));
  app.onMessage(msgOf("ready"));
  app.tasks.join();
  EXPECT_TRUE(logged("받을 곳이 아직 없는 메시지라 넘김: devices\n"));
  EXPECT_FALSE(logged("넘김: ready"));
  EXPECT_FALSE(app.busy());
}

TEST_F(AppCore, NudgesOnlyForANewerVersion) {
  struct Step {
    std::string kind, text;
    std::optional<std::string> nudged;  // what the update loop finds after this step
  };
  struct Case {
    std::string name, version;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"equal", "1.9.50", {{"ready", "1.9.50", {}}, {"latest", "1.9.50.0", {}}}},
      {"older", "1.9.50", {{"ready", "1.9.9", {}}, {"latest", "1.8", {}}}},
      {"empty", "1.9.50", {{"ready", "", {}}, {"latest", "", {}}}},
      {"newer", "1.9.50", {{"ready", "1.10.0", "1.10.0"}, {"latest", "2", "2"}}},
      {"dev", "dev", {{"ready", "99", {}}, {"latest", "99", {}}}},
  };
  for (const auto& c : cases) {
    App& app = make();
    app.version = c.version;
    for (const auto& s : c.steps) {
      auto m = msgOf(s.kind);
      if (auto* ready = std::get_if<link::in::Ready>(&m))
        ready->latestVersion = s.text;
      else
        std::get<link::in::Latest>(m).version = s.text;
      app.onMessage(m);
      EXPECT_EQ(app.nudge.tryPop(), s.nudged) << c.name << " " << s.kind;
    }
  }
}

TEST_F(AppCore, APendingNudgeDropsLaterOnes) {
  App& app = make();
  for (const char* v : {"1.10.0", "1.11.0", "1.12.0"}) {
    auto m = msgOf("ready");
    std::get<link::in::Ready>(m).latestVersion = v;
    app.onMessage(m);
  }
  EXPECT_EQ(app.nudge.size(), 1u);
  EXPECT_EQ(app.nudge.tryPop(), "1.10.0");
}

// A callback that takes the app mutex from another thread shows whether it was still held.
bool muFree(App& app) {
  return std::async(std::launch::async,
                    [&] {
                      std::unique_lock lock(app.mu, std::try_to_lock);
                      return lock.owns_lock();
                    })
      .get();
}

TEST_F(AppCore, CallbacksRunAfterTheMutexIsReleased) {
  App& app = make();
  std::vector<bool> free;
  app.onLink = [&] { free.push_back(muFree(app)); };
  app.setOnline(true);
  app.onMessage(msgOf("ready"));
  app.down();
  EXPECT_EQ(free, (std::vector<bool>{true, true, true}));
  EXPECT_FALSE(app.isOnline());

  app.notifyText("a");
  EXPECT_EQ(depsNotes_.take(), Strings{"a"});
  Strings shown;
  {
    std::lock_guard lock(app.mu);
    app.notify = [&](std::string_view s) {
      shown.emplace_back(s);
      free.push_back(muFree(app));
    };
  }
  app.notifyText("b");
  EXPECT_EQ(shown, Strings{"b"});
  EXPECT_EQ(depsNotes_.take(), Strings{});  // still only "a"
  EXPECT_EQ(free.back(), true);
}

TEST_F(AppCore, EachReadySessionHasItsOwnToken) {
  App& app = make();
  EXPECT_FALSE(app.session());
  app.linkUp();
  auto first = app.session();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->done());
  app.linkUp();
  auto second = app.session();
  EXPECT_TRUE(first->done());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->done());
  app.tasks.join();
  EXPECT_EQ(computer_->starts, 1);  // once per app, not per session
  EXPECT_EQ(calls_.take(), (Strings{"computer.SendState", "computer.SendState"}));

  app.down();
  EXPECT_TRUE(second->done());
  EXPECT_FALSE(app.session());
  EXPECT_EQ(calls_.take(), Strings{"chatManager.Down"});

  app.linkUp();
  auto third = app.session();
  app.ctx.cancel();  // the app's end ends its session too
  EXPECT_TRUE(third->done());
  app.tasks.join();
  EXPECT_EQ(computer_->starts, 1);
}

TEST_F(AppCore, BusyWhenAnyServiceIs) {
  App& app = make();
  EXPECT_FALSE(app.busy());
  for (std::atomic<bool>* flag : {&chat_->isBusy, &computer_->isBusy, &terminal_->isBusy}) {
    *flag = true;
    EXPECT_TRUE(app.busy());
    *flag = false;
  }
}

TEST_F(AppCore, RevokedDeletesTheTokenAndThePairingsData) {
  ASSERT_TRUE(link::saveToken(path("app"), "tok"));
  write("app/chats/a.json", "{}");
  write("app/engines/claude/settings.json", "{}");
  App& app = make();
  app.revoked();
  EXPECT_FALSE(exists("app/app-token"));
  EXPECT_FALSE(exists("app/chats"));
  EXPECT_FALSE(exists("app/engines"));
  EXPECT_TRUE(app.gone.done());
  EXPECT_TRUE(logged("연결이 해제됨\n"));
  EXPECT_FALSE(logged("토큰 삭제 실패"));
  EXPECT_EQ(calls_.take(), Strings{"chat.shutdown"});
}

TEST_F(AppCore, RevokedLogsATokenItCannotDelete) {
  write("app/app-token/blocker", "x");  // a folder where the file should be
  App& app = make();
  app.revoked();
  EXPECT_TRUE(logged("토큰 삭제 실패: "));
  EXPECT_TRUE(app.gone.done());
}

TEST_F(AppCore, LoopEndsWithTheFirstExitCode) {
  struct Case {
    int code;
    std::string reason;
  };
  for (const Case& c : {Case{kExitUpdate, "update"}, Case{3, "quit"}}) {
    fake_ = std::make_shared<test::FakeLink>();
    App& app = make();
    ASSERT_TRUE(app.exit.tryPush(c.code));
    EXPECT_FALSE(app.exit.tryPush(9));  // the first code is kept
    std::atomic<bool> taskEnded = false;
    app.loopTasks.push_back([&](qb::App& self) {
      self.ctx.wait();
      taskEnded = true;
    });
    EXPECT_EQ(app.loop(), c.code);
    EXPECT_TRUE(app.ctx.done());
    EXPECT_TRUE(taskEnded);  // loop tasks are joined before it returns
    EXPECT_EQ(calls_.take(),
              (Strings{"chat.shutdown", "computer.close", "terminal.close " + c.reason}));
  }
}

TEST_F(AppCore, LoopEndsWithTheLinksResult) {
  struct Case {
    std::string name;
    Error result;
    bool tokenKept;
    std::string line;
  };
  const Case cases[] = {
      {"revoked", Error::of(link::kRevoked), false, "연결이 해제됨\n"},
      {"replaced", Error::of(link::kReplaced), true, "다른 앱이 대신 연결돼 끝냄\n"},
      {"cancelled", Error::of(kCancelled), true, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(link::saveToken(path("app"), "tok"));
    fake_ = std::make_shared<test::FakeLink>();
    App& app = make();
    fake_->end(c.result);
    EXPECT_EQ(app.loop(), 0) << c.name;
    EXPECT_EQ(exists("app/app-token"), c.tokenKept) << c.name;
    EXPECT_EQ(app.gone.done(), !c.tokenKept) << c.name;
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line)) << c.name;
    }
    Strings want{"chat.shutdown", "computer.close", "terminal.close quit"};
    if (!c.tokenKept) want.insert(want.begin(), "chat.shutdown");
    EXPECT_EQ(calls_.take(), want) << c.name;
  }
}

TEST_F(AppCore, LoopEndsWhenTheAppIsCancelled) {
  App& app = make();
  auto ended = std::async(std::launch::async, [&] { return app.loop(); });
  app.ctx.cancel();
  EXPECT_EQ(ended.get(), 0);
  EXPECT_EQ(fake_->runs, 1);
}

TEST_F(AppCore, UnpairWaitsForTheServiceToRevoke) {
  ASSERT_TRUE(link::saveToken(path("app"), "tok"));
  fake_->answerUnpair = true;
  App& app = make();
  auto ended = std::async(std::launch::async, [&] { return app.loop(); });
  EXPECT_TRUE(app.unpair());
  EXPECT_EQ(ended.get(), 0);
  EXPECT_FALSE(exists("app/app-token"));
}

TEST_F(AppCore, UnpairGivesUpWithoutAnAnswer) {
  App& app = make();
  app.unpairWait = 20ms;
  EXPECT_FALSE(app.unpair());
  EXPECT_TRUE(logged("연결 해제: 서버 답이 없음\n"));
  EXPECT_FALSE(app.gone.done());
}

TEST_F(AppCore, UnpairReportsASendFailure) {
  fake_->unpairResult = fail(link::kNotConnected);
  App& app = make();
  EXPECT_FALSE(app.unpair());
  EXPECT_TRUE(logged("연결 해제를 보내지 못함: 연결 안 됨\n"));
}

TEST_F(AppCore, UninstallOfflineRemovesEverythingLocal) {
  ASSERT_TRUE(link::saveToken(path("app"), "tok"));
  write("app/chats/a.json", "{}");
  App& app = make();
  EXPECT_TRUE(app.uninstall());
  EXPECT_FALSE(exists("app"));
  EXPECT_EQ(fake_->unpairs, 0);  // offline: the service is not told
  EXPECT_TRUE(app.gone.done());
  EXPECT_TRUE(app.ctx.done());
  EXPECT_EQ(calls_.take(), (Strings{"chat.shutdown", "terminal.StopAllFor "}));
}

TEST_F(AppCore, UninstallOnlineTellsTheService) {
  ASSERT_TRUE(link::saveToken(path("app"), "tok"));
  fake_->unpairResult = fail(link::kNotConnected);
  App& app = make();
  app.setOnline(true);
  EXPECT_TRUE(app.uninstall());  // the local removal succeeded
  EXPECT_EQ(fake_->unpairs, 1);
  EXPECT_FALSE(exists("app"));
}

// Each file of the app folder that some part reads, with a FIFO, a link or a folder in its
// place: the reading part returns at once (never waiting on the FIFO, never reading through the
// link), and where it rewrites the file the app goes on working with a fresh one.
TEST_F(AppCore, OddThingsInPlaceOfTheAppsFiles) {
  using namespace std::chrono_literals;
  enum Kind { kFifo, kLink, kFolder };
  const char* kindNames[] = {"fifo", "link", "folder"};
  write("outside/secret", "root:x:0:0:root:/root:/bin/bash\n");
  App& ap = make();
  const std::string dir = path("app");
  const auto paths = agent::newPaths(dir);
  struct Case {
    std::string file;           // relative to the app folder
    std::function<bool()> run;  // the part that reads it; true when it worked
    std::array<bool, 3> works;  // by kind: fifo, link, folder
    std::string logs;           // what the log says about it, if anything
  };
  const Case cases[] = {
      {"app-token",
       [&] { return static_cast<bool>(link::readToken(dir)); },
       {false, false, false},
       ""},
      {"update.log",
       [&] { return static_cast<bool>(appfiles::appendLog(dir, "still logging")); },
       {true, true, false},
       "update.log 을(를) 읽지 못해 새로 시작함"},
      {"window.json",
       [&] { return ap.chatModels().empty() && ap.saveWindow("zoom", 1.25).has_value(); },
       {true, true, false},
       "window.json 을(를) 읽지 못함"},
      {"chats/c1.json",
       [&] { return static_cast<bool>(appchat::Store(dir + "/chats").load("c1")); },
       {false, false, false},
       ""},
      {"engines/mcp.json",
       [&] { return static_cast<bool>(paths.ensure("https://x.test/mcp")); },
       {true, true, false},
       ""},
      {"engines/prompts/claude.md",
       [&] { return static_cast<bool>(paths.ensure("https://x.test/mcp")); },
       {true, true, false},
       ""},
  };
  for (const Case& c : cases) {
    for (Kind kind : {kFifo, kLink, kFolder}) {
      SCOPED_TRACE(c.file + " " + kindNames[kind]);
      const std::string target = dir + "/" + c.file;
      std::filesystem::remove_all(target);
      std::filesystem::create_directories(std::filesystem::path(target).parent_path());
      if (kind == kFifo) {
        ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
      }
      if (kind == kLink) std::filesystem::create_symlink(path("outside/secret"), target);
      if (kind == kFolder) std::filesystem::create_directories(target + "/inner");
      bool worked = false;
      EXPECT_TRUE(test::returnsWithin([&] { worked = c.run(); }, 5s,
                                      kind == kFifo ? target : std::string()));
      EXPECT_EQ(worked, c.works[kind]);
      if (c.works[kind]) {
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
        if (!c.logs.empty()) {
          EXPECT_TRUE(logged(c.logs));
        }
      }
      std::filesystem::remove_all(target);
    }
  }
  EXPECT_EQ(read("outside/secret"), "root:x:0:0:root:/root:/bin/bash\n");
  EXPECT_EQ(log().find("root:x"), std::string::npos);
}

}  // namespace
}  // namespace qb
