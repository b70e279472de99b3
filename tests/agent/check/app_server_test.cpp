// The JSON-RPC client against a stand-in peer (tests/fakes/rpc-peer.cpp).

#include "agent/check/app_server.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <future>

namespace qb::agent {
namespace {
using namespace std::chrono_literals;
namespace json = boost::json;

// Builds a spec whose spawn hook runs the peer binary with the mode appended after "app-server",
// then "1.9.50". That argument is passed whatever `version` the app reports, and
// TellsTheAppsNameAndVersion depends on a different `version` being rejected during the handshake.
AppServerSpec peer(const std::string& mode, const std::string& version = "1.9.50") {
  AppServerSpec s;
  s.codex = QB_RPC_PEER;
  s.dir = std::filesystem::temp_directory_path().string();
  s.version = version;
  s.spawn = [mode](const Cmd& cmd) {
    Cmd with = cmd;
    // Checks that the client asks for nothing but the "app-server" subcommand; the mode and
    // version are only added after this check.
    EXPECT_EQ(with.args, std::vector<std::string>{"app-server"});
    with.args.push_back(mode);
    with.args.push_back("1.9.50");
    return spawn(with);
  };
  return s;
}

// Every call gets a deadline, 10 s by default, so a peer that hangs fails the test instead of
// blocking it.
Context soon(std::chrono::milliseconds d = 10s) { return Context::background().withTimeout(d); }

TEST(AppServer, ListsModelsAfterIntroducingTheApp) {
  // The same assertions run against both peer modes, so both must produce the same model list.
  for (const char* mode : {"serve", "huge"}) {
    SCOPED_TRACE(mode);
    auto server = AppServer::start(soon(), peer(mode));
    ASSERT_TRUE(server) << server.error().text();
    auto models = listModels(**server, soon());
    ASSERT_TRUE(models) << models.error().text();
    ASSERT_EQ(models->size(), 3u);
    EXPECT_EQ((*models)[0].id, "gpt-5.5");
    EXPECT_EQ((*models)[0].displayName, "GPT-5.5");
    EXPECT_TRUE((*models)[0].isDefault);
    // The second model has an empty id but a filled `model` field, and listModels keeps both as
    // the peer sent them.
    EXPECT_EQ((*models)[1].id, "");
    EXPECT_EQ((*models)[1].model, "gpt-5.5-mini");
    EXPECT_TRUE((*models)[2].hidden);
    (*server)->close();
    EXPECT_TRUE((*server)->dead());
  }
}

TEST(AppServer, TellsTheAppsNameAndVersion) {
  auto server = AppServer::start(soon(), peer("serve", "0.0.1"));
  // Start fails because the reported version is not the one the peer was given. The error text is
  // the method name followed by the peer's message.
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().text(), "initialize: bad clientInfo");
}

TEST(AppServer, RepliesAndErrorsMatchTheirCalls) {
  auto started = AppServer::start(soon(), peer("serve"));
  ASSERT_TRUE(started) << started.error().text();
  AppServer& s = **started;
  auto notes = std::make_shared<base::Inbox<RpcMsg>>(8);
  s.listen(notes);

  // Echo sends its params back unchanged, non-ASCII strings included.
  auto echoed = s.call(soon(), "echo", json::parse(R"({"a":[1,"두"]})"));
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_EQ(*echoed, json::parse(R"({"a":[1,"두"]})"));
  // A call made without params gets an empty object as its echo.
  auto empty = s.call(soon(), "echo");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, json::object());

  auto failed = s.call(soon(), "fail");
  ASSERT_FALSE(failed);
  // A JSON-RPC error reply becomes a failed result whose text is "method: message".
  EXPECT_EQ(failed.error().text(), "fail: boom");

  // Notes of the calls so far are queued before their replies; drop them so the wait below
  // sees the one the held call causes.
  while (notes->tryPop()) {
  }
  // A held reply arrives after the reply to a later call; each caller gets its own.
  auto held = std::async(std::launch::async, [&] { return s.call(soon(), "hold"); });
  // A yield does not guarantee ordering. The loop below does: it waits for the thread/started note
  // that the peer sends once it has the hold request.
  std::this_thread::yield();
  while (true) {  // the hold request must be out before the next call
    auto n = notes->pop(soon(5s));
    ASSERT_TRUE(n);
    if (n->method == "thread/started") break;
  }
  // This echo goes out while hold is still pending and gets its reply first. Replies therefore
  // reach their callers by id, not by arrival order.
  auto later = s.call(soon(), "echo", json::value("later"));
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, "later");
  auto h = held.get();
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(*h, "held");

  // After the drain above, the only note left is the one hold caused, with params {"n":1}.
  auto note = notes->tryPop();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->method, "thread/started");
  EXPECT_EQ(note->params, json::parse(R"({"n":1})"));
}

TEST(AppServer, EndedServerFailsWaitingAndLaterCalls) {
  auto started = AppServer::start(soon(), peer("serve"));
  ASSERT_TRUE(started);
  AppServer& s = **started;
  // An exit call ends the peer. The pending call must fail with kAppServerGone rather than wait
  // for its deadline, and later calls and notify must fail the same way.
  auto gone = s.call(soon(), "exit");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(kAppServerGone)) << gone.error().text();
  EXPECT_EQ(gone.error().text(), "codex app-server 가 끝남");
  auto after = s.call(soon(), "echo");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(kAppServerGone));
  auto note = s.notify("initialized");
  ASSERT_FALSE(note);
  EXPECT_TRUE(note.error().is(kAppServerGone));
}

TEST(AppServer, StartFailures) {
  {
    // The mute peer never answers initialize, so the 200 ms deadline ends start with
    // kDeadlineExceeded.
    auto mute = AppServer::start(soon(200ms), peer("mute"));
    ASSERT_FALSE(mute);
    EXPECT_TRUE(mute.error().is(kDeadlineExceeded)) << mute.error().text();
  }
  {
    // The quit peer exits during start, which is reported as kAppServerGone.
    auto quit = AppServer::start(soon(), peer("quit"));
    ASSERT_FALSE(quit);
    EXPECT_TRUE(quit.error().is(kAppServerGone)) << quit.error().text();
  }
  {
    // With no spawn hook and a codex path that does not exist, start must fail.
    AppServerSpec missing = peer("serve");
    missing.spawn = nullptr;
    missing.codex = "/nonexistent/codex";
    EXPECT_FALSE(AppServer::start(soon(), missing));
  }
  {
    // A context that is already cancelled makes start fail with kCancelled.
    auto ctx = Context::background().withCancel();
    ctx.cancel();
    auto cancelled = AppServer::start(ctx, peer("serve"));
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is(kCancelled));
  }
}

TEST(RpcLine, ReadStrictly) {
  struct Case {
    std::string line;
    bool ok;
  };
  // The accepted lines show what a valid line is: one JSON object whose id is an integer or null,
  // whose result may be any value (null included), whose error is an object with a string message,
  // and whose method is a string. String or fractional ids, arrays, two objects on one line and an
  // empty line are all rejected.
  for (const Case& c : std::vector<Case>{{R"({"id":1,"result":{"x":1}})", true},
                                         {R"({"id":1,"result":null})", true},
                                         {R"({"id":2,"error":{"code":-1,"message":"no"}})", true},
                                         {R"({"method":"turn/started","params":[]})", true},
                                         {R"({"id":null,"method":"x"})", true},
                                         {R"({"id":"1","result":{}})", false},
                                         {R"({"id":1.5,"result":{}})", false},
                                         {R"({"id":1,"method":7})", false},
                                         {R"({"id":1,"error":"no"})", false},
                                         {R"({"id":1,"error":{"message":3}})", false},
                                         {R"([{"id":1}])", false},
                                         {R"({"id":1} {"id":2})", false},
                                         {"", false}}) {
    EXPECT_EQ(bool(parseRpcLine(c.line)), c.ok) << c.line;
  }
  // A null id parses as no id at all.
  auto m = parseRpcLine(R"({"id":null,"method":"x"})");
  EXPECT_FALSE(m->id);
  auto r = parseRpcLine(R"({"id":1,"result":null})");
  // A null result stays present as a JSON null, which is different from a reply that has no
  // result.
  EXPECT_TRUE(r->result && r->result->is_null());
}

}  // namespace
}  // namespace qb::agent
