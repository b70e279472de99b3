// The link client against the real stand-in service (devservice/), over TCP and TLS.

#include "link/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "base/timers.hpp"
#include "client_harness.hpp"
#include "link/messages.hpp"
#include "support/eventually.hpp"
#include "support/stand_in.hpp"

namespace {

using namespace std::chrono_literals;
using qb::test::LinkHarness;
using qb::test::StandIn;
namespace json = boost::json;
namespace link = qb::link;

// One StandIn serves the whole suite and is started once. Each test resets it and takes a fresh
// app token, so counts such as apps("") and the received frames start from that test alone.
class LinkService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc = new StandIn();
    auto st = svc->start();
    // A failed start stops the suite's set-up with the service's error text.
    ASSERT_TRUE(st) << st.error().text();
  }
  static void TearDownTestSuite() {
    delete svc;
    svc = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(svc->control("/control/reset").status, 200);
    // Issued after the reset; LinkHarness later checks that this token shows in no log line or
    // result.
    token_ = std::string(svc->control("/control/tokens").body.at("token").as_string());
  }
  // Tests that count pings pass a period; the others keep 0ms.
  std::unique_ptr<LinkHarness> client(std::chrono::milliseconds ping = 0ms) {
    auto h = std::make_unique<LinkHarness>(svc->wsUrl(), token_);
    h->c.pingEvery = ping;
    return h;
  }
  // The frames the app sent after hello, pings left out.
  std::vector<std::string> sentAfterHello(std::size_t min) {
    std::vector<std::string> out;
    // Asks for at least min + 1 frames because frame 0 is hello; for min = 2 the query says min=3.
    // The loop skips index 0 and drops pings by their exact bytes.
    auto all = svc->received("min=" + std::to_string(min + 1) + "&waitMs=10000");
    for (std::size_t i = 1; i < all.size(); ++i)
      if (all[i] != R"({"t":"ping"})") out.push_back(all[i]);
    return out;
  }

  // Waits until the client has set a timer that falls due within `within` of the test clock's
  // now, and moves the clock to it. The delay it moved by; nullopt when none came.
  static std::optional<qb::Clock::duration> advanceToNext(qb::base::ManualTimers& time,
                                                          std::chrono::milliseconds within) {
    std::optional<qb::Clock::duration> left;
    // Polls because the client thread sets its timers on its own. Only a timer due within `within`
    // counts, so a far-off ping or read timer is not taken for the back-off.
    const bool due = qb::test::eventually([&] {
      auto next = time.nextDue();
      if (next && *next - time.now() <= within) left = *next - time.now();
      return left.has_value();
    });
    if (!due) return std::nullopt;
    // Moves by exactly the remaining delay, so the timer falls due at that instant.
    time.advance(*left);
    return left;
  }

  static StandIn* svc;
  std::string token_;
};
StandIn* LinkService::svc = nullptr;

// Each case gives name, machine and the tail they add to hello. Each member appears only when
// non-empty, after token, version and os, and the non-ASCII name goes out as raw UTF-8 without
// escapes.
TEST_F(LinkService, HelloCarriesExactlyItsMembersAndReadyIsPassedOn) {
  const struct {
    std::string name, machine, tail;
  } cases[] = {
      {"", "", ""},
      {"내 PC", "m-1", R"(,"name":"내 PC","machine":"m-1")"},
      {"", "m-2", R"(,"machine":"m-2")"},
  };
  for (const auto& c : cases) {
    // Clearing the received frames lets the hello query below see only this case's hello.
    ASSERT_EQ(svc->control("/control/received/clear").status, 200);
    auto h = client();
    h->c.name = c.name;
    h->c.machine = c.machine;
    // connected() is false before start and true by the time ready has been passed on.
    EXPECT_FALSE(h->c.connected());
    h->start();
    auto ready = h->waitMsg("ready");
    ASSERT_TRUE(ready);
    EXPECT_TRUE(h->c.connected());
    ASSERT_TRUE(std::holds_alternative<link::in::Ready>(*ready));
    EXPECT_EQ(std::get<link::in::Ready>(*ready).userEmail, "dev@quorbel.test");
    EXPECT_EQ(std::get<link::in::Ready>(*ready).latestVersion, "1.9.50");
    // bootId must match the one the service reports in its state.
    EXPECT_EQ(std::get<link::in::Ready>(*ready).bootId,
              std::string(svc->get("/control/state").body.at("bootId").as_string()));
    auto hello = svc->received("t=hello&min=1&waitMs=5000");
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello[0], R"({"t":"hello","token":")" + token_ +
                            R"(","version":"1.9.50","os":"linux")" + c.tail + "}");
    // Cancelling must end run with kCancelled and leave connected() false.
    h->cancel();
    auto res = h->waitResult();
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->is(qb::kCancelled));
    EXPECT_FALSE(h->c.connected());
    EXPECT_EQ(h->downs(), 1) << "a session that reached ready reports its end";
    EXPECT_TRUE(h->logs().empty()) << "cancellation is not a failure to log";
  }
}

// With a 40ms period at least three pings reach the service. The pongs never reach onMessage, so
// every recorded message is ready.
TEST_F(LinkService, PingsAreAnsweredAndPongsAreNotPassedOn) {
  auto h = client(40ms);
  h->start();
  ASSERT_TRUE(h->waitReady());
  EXPECT_GE(svc->received("t=ping&min=3&waitMs=5000").size(), 3u);
  for (const auto& m : h->msgs()) EXPECT_EQ(link::kindOf(m), "ready");
}

TEST_F(LinkService, EverySendKindArrivesWithItsExactBytes) {
  auto h = client();
  h->start();
  ASSERT_TRUE(h->waitReady());
  namespace out = link::out;
  // Empty or absent fields are left out, but RunToken's active list is present even when empty.
  // The payloads of desktop_result, terminal_result, app_action_result and chat_put are merged
  // after t and id, so {} adds nothing; desktop_state nests its payload under state. RunEnd's
  // usage and EnginesState's models appear only when set, and a false fourth model flag is
  // dropped. Quick's text is copied verbatim after msg:, leading blank kept, and Space's text is
  // the whole frame, white space included.
  const std::vector<std::pair<link::OutMsg, std::string>> cases = {
      {out::DesktopResult{"d1", json::parse(R"({"ok":true,"content":[],"via":"ax"})")},
       R"({"t":"desktop_result","id":"d1","ok":true,"content":[],"via":"ax"})"},
      {out::TerminalResult{"t1", json::parse(R"({"ok":true,"data":{}})")},
       R"({"t":"terminal_result","id":"t1","ok":true,"data":{}})"},
      {out::AppActionResult{"a1", json::parse("{}")}, R"({"t":"app_action_result","id":"a1"})"},
      {out::DesktopState{json::parse(R"({"allowed":false,"terminal":true})")},
       R"({"t":"desktop_state","state":{"allowed":false,"terminal":true}})"},
      {out::Unpair{}, R"({"t":"unpair"})"},
      {out::DevicesWatch{}, R"({"t":"devices_watch"})"},
      {out::RunToken{"r1", {}, "", {}, std::nullopt, ""},
       R"({"t":"run_token","runId":"r1","active":[]})"},
      {out::RunToken{
           "r2", {"c1"}, "c1", {{"f", "a.txt", ""}}, link::RunTarget{"chat", "c1"}, "claude"},
       R"({"t":"run_token","runId":"r2","active":["c1"],"chat":"c1","files":[{"id":"f","original":"a.txt"}],)"
       R"("target":{"kind":"chat","id":"c1"},"engine":"claude"})"},
      {out::RunEnd{"r1", std::nullopt}, R"({"t":"run_end","runId":"r1"})"},
      {out::RunEnd{"r2", link::RunUsage{10, 0, 5, 7}},
       R"({"t":"run_end","runId":"r2","usage":{"in":10,"cw":0,"cr":5,"out":7}})"},
      {out::ChatPut{json::parse("{}")}, R"({"t":"chat_put"})"},
      {out::ChatPut{json::parse(R"({"reqId":"q","chatId":"c","running":false})")},
       R"({"t":"chat_put","reqId":"q","chatId":"c","running":false})"},
      {out::ChatDel{"c9"}, R"({"t":"chat_del","chatId":"c9"})"},
      {out::PanelSendAck{"q1", false, "busy"},
       R"({"t":"panel_send_ack","reqId":"q1","ok":false,"error":"busy"})"},
      {out::EnginesState{{{"claude", "ready"}}, {{{"claude", {{"opus", "Opus", true, false}}}}}},
       R"({"t":"engines_state","engines":{"claude":"ready"},"models":{"claude":[{"id":"opus","name":"Opus","isDefault":true}]}})"},
      {out::EnginesState{}, R"({"t":"engines_state","engines":{}})"},
      {out::NotifyStat{"shown", "done", "codex"},
       R"({"t":"notify_stat","what":"shown","kind":"done","engine":"codex"})"},
      {out::QuickWatch{}, R"({"t":"quick_watch"})"},
      {out::QuickUnwatch{}, R"({"t":"quick_unwatch"})"},
      {out::Quick{R"( {"a": [1, 2]})"}, R"({"t":"quick","msg": {"a": [1, 2]}})"},
      {out::Space{"\n \t{\"t\":\"space_watch\", \"on\": true}"},
       "\n \t{\"t\":\"space_watch\", \"on\": true}"},
  };
  // Sent one after another from this thread, so the service receives them in this order.
  std::vector<std::string> want;
  for (const auto& [msg, bytes] : cases) {
    auto st = h->c.send(msg);
    ASSERT_TRUE(st) << st.error().text();
    want.push_back(bytes);
  }
  EXPECT_EQ(sentAfterHello(want.size()), want);
}

TEST_F(LinkService, RefusedSendsWriteNothing) {
  // A client that was never run refuses every send with kNotConnected and the shown text.
  link::Client idle;
  for (auto st : {idle.send(link::out::Unpair{}), idle.send(link::out::Quick{"{}"}),
                  idle.send(link::out::ChatDel{"c"})}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(link::kNotConnected));
    EXPECT_EQ(st.error().text(), "연결 안 됨");
  }
  auto h = client();
  h->start();
  ASSERT_TRUE(h->waitReady());
  // Once connected, payloads that must be JSON objects are refused when they are not, and so is a
  // space frame of an unknown kind.
  EXPECT_EQ(h->c.send(link::out::ChatPut{json::parse("[]")}).error().text(),
            "chat_put 는 JSON 객체여야 합니다");
  EXPECT_EQ(h->c.send(link::out::DesktopResult{"x", json::parse("1")}).error().text(),
            "desktop_result 는 JSON 객체여야 합니다");
  EXPECT_EQ(h->c.send(link::out::Quick{"[]"}).error().text(), "quick 은 JSON 객체여야 합니다");
  EXPECT_EQ(h->c.send(link::out::Space{R"({"t":"space_nope"})"}).error().text(),
            "보낼 수 없는 space 메시지입니다");
  // The unpair is the only frame after hello, which shows the refused sends wrote nothing.
  ASSERT_TRUE(h->c.send(link::out::Unpair{}));
  EXPECT_EQ(sentAfterHello(1), std::vector<std::string>{R"({"t":"unpair"})"});
}

TEST_F(LinkService, UndecodableMessagesAreSkippedAndTheSessionGoesOn) {
  auto h = client();
  h->start();
  ASSERT_TRUE(h->waitReady());
  // The batch mixes frames that cannot be read (not JSON, numeric t, an array, numeric chatId)
  // with frames that are dropped without a log (empty t, no t, pong), and ends with one good
  // latest.
  json::array batch{"not json",
                    "{\"t\":1}",
                    "{\"t\":\"\"}",
                    "{}",
                    "[1]",
                    "{\"t\":\"pong\"}",
                    json::object{{"t", "panel_stop"}, {"chatId", 5}},
                    json::object{{"t", "latest"}, {"version", "2.0.0"}}};
  ASSERT_EQ(svc->control("/control/send", json::object{{"batch", batch}}).status, 200);
  // latest is last in the batch, so once it arrives the seven frames before it have been handled.
  auto latest = h->waitMsg("latest");
  ASSERT_TRUE(latest);
  ASSERT_TRUE(std::holds_alternative<link::in::Latest>(*latest));
  EXPECT_EQ(std::get<link::in::Latest>(*latest).version, "2.0.0");
  auto got = h->msgs();
  ASSERT_EQ(got.size(), 2u) << "only ready and latest are passed on";
  EXPECT_EQ(svc->apps(""), 1u) << "no reconnect";
  EXPECT_TRUE(h->c.connected());
  // Each message that could not be read leaves a line; an empty or absent kind is no failure.
  std::size_t skipped = 0;
  for (const auto& l : h->logs()) skipped += l.starts_with("받은 메시지를 넘김: 메시지 해석 실패");
  EXPECT_EQ(skipped, 4u) << "not json, t a number, an array, chatId a number";
}

// Half of an emoji cut by JavaScript arrives as a lone surrogate escape; the message still
// reaches its handler, with U+FFFD for the half.
TEST_F(LinkService, LoneSurrogateEscapeStillDeliversThePanelSend) {
  auto h = client();
  h->start();
  ASSERT_TRUE(h->waitReady());
  const std::string raw =
      R"({"t":"panel_send","reqId":"q1","chatId":"c1","engine":"claude","text":"cut \ud83d","lang":"ko","isNew":true})";
  ASSERT_EQ(svc->control("/control/send", json::object{{"raw", raw}}).status, 200);
  auto m = h->waitMsg("panel_send");
  ASSERT_TRUE(m);
  ASSERT_TRUE(std::holds_alternative<link::in::PanelSend>(*m));
  EXPECT_EQ(std::get<link::in::PanelSend>(*m).text, "cut \xEF\xBF\xBD");
  EXPECT_EQ(std::get<link::in::PanelSend>(*m).reqId, "q1");
  EXPECT_TRUE(h->logs().empty());
}

// Host names, folders and command output are not always UTF-8, and the service fails the whole
// link (1007) on a text frame that is not. Every frame goes out repaired, so the link stays.
TEST_F(LinkService, BadBytesInOutgoingTextArriveAsReplacementCharacters) {
  // r is the UTF-8 form of U+FFFD.
  const std::string r = "\xEF\xBF\xBD";
  auto h = client();
  h->c.name = "box\xFF";
  // Bytes that cannot belong to any sequence each become one replacement: \xFF gives one, \xC0\xAF
  // gives two.
  h->c.machine = "m\xC0\xAF";
  h->start();
  ASSERT_TRUE(h->waitReady()) << "hello with bad bytes is accepted";
  auto hello = svc->received("t=hello&min=1&waitMs=5000");
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(hello[0], R"({"t":"hello","token":")" + token_ +
                          R"(","version":"1.9.50","os":"linux","name":"box)" + r +
                          R"(","machine":"m)" + r + r + R"("})");

  // A cut-short prefix of a valid sequence becomes a single replacement (E2 82, F0 9F 98). Bytes
  // that cannot start or continue a sequence get one each: the overlong C0 AF, the surrogate ED A0
  // BD (A0 is out of range after ED), and F5, FE, FF.
  const struct {
    const char* name;
    std::string bad, want;
  } cases[] = {
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"overlong", "\xC0\xAF/", r + r + "/"},
      {"truncated sequence",
       "\xE2\x82"
       "b",
       r + "b"},
      {"truncated at the end", "c\xF0\x9F\x98", "c" + r},
      {"surrogate code point", "\xED\xA0\xBD", r + r + r},
      {"bytes F5..FF", "\xF5\xFE\xFF", r + r + r},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    // The bad text sits in a nested string of the payload, so repair covers the whole frame and
    // not only the top-level fields.
    json::object data{{"cwd", "/home/" + c.bad}};
    auto st =
        h->c.send(link::out::TerminalResult{c.name, json::object{{"ok", true}, {"data", data}}});
    ASSERT_TRUE(st) << c.name << ": " << st.error().text();
    want.push_back(R"({"t":"terminal_result","id":")" + std::string(c.name) +
                   R"(","ok":true,"data":{"cwd":"/home/)" + c.want + R"("}})");
  }
  EXPECT_EQ(sentAfterHello(want.size()), want);
  EXPECT_TRUE(h->c.connected());
  EXPECT_EQ(svc->apps(""), 1u) << "never closed, never reconnected";
  EXPECT_TRUE(h->logs().empty());
}

TEST_F(LinkService, PaneKindsKeepTheExactBytes) {
  auto h = client();
  h->start();
  ASSERT_TRUE(h->waitReady());
  const std::vector<std::string> raw = {
      "{ \"t\" : \"space_tabs\",\n  \"tabs\": [ {\"id\": 1.50, \"title\": \"\\u00e9 탭\"} ] }",
      R"({"t":"quick","run":{"a":1}})",
      R"({"t":"quick_ready" })",
  };
  json::array batch;
  for (const auto& r : raw) batch.emplace_back(r);
  ASSERT_EQ(svc->control("/control/send", json::object{{"batch", batch}}).status, 200);
  for (const auto& [kind, text] :
       {std::pair{"space_tabs", raw[0]}, {"quick", raw[1]}, {"quick_ready", raw[2]}}) {
    auto m = h->waitMsg(kind);
    ASSERT_TRUE(m) << kind;
    // Takes the raw member of whichever alternative arrived. An alternative without one gives an
    // empty string, which fails the comparison.
    const std::string kept = std::visit(
        [](const auto& x) -> std::string {
          if constexpr (requires { x.raw; })
            return x.raw;
          else
            return {};
        },
        *m);
    EXPECT_EQ(kept, text);
  }
}

TEST_F(LinkService, MessageOverTheLimitEndsTheSessionAndTheClientReconnects) {
  auto h = client();
  h->start();
  ASSERT_TRUE(h->waitReady());
  const auto limit = static_cast<std::int64_t>(link::kMaxMessage);
  // A frame padded to exactly kMaxMessage is delivered; one padded a byte more ends the session.
  auto at =
      svc->control("/control/send",
                   json::object{{"msg", {{"t", "latest"}, {"version", "big"}}}, {"padTo", limit}});
  ASSERT_EQ(at.status, 200);
  // A longer limit than the default, for the large frame.
  auto big = h->waitMsg("latest", 0, 30s);
  ASSERT_TRUE(big) << "a message of exactly the limit is accepted";
  ASSERT_TRUE(std::holds_alternative<link::in::Latest>(*big));
  EXPECT_EQ(std::get<link::in::Latest>(*big).version, "big");
  auto over = svc->control(
      "/control/send",
      json::object{{"msg", {{"t", "latest"}, {"version", "over"}}}, {"padTo", limit + 1}});
  ASSERT_EQ(over.status, 200);
  // The second ready shows the reconnect. latest counts once because the over-limit frame was
  // never passed on.
  ASSERT_TRUE(h->waitReady(2, 30s)) << "reconnected";
  EXPECT_TRUE(h->waitLog("연결 끊김: "));
  EXPECT_EQ(h->downs(), 1);
  EXPECT_EQ(h->count("latest"), 1u);
}

// The client's timers come from ManualTimers, so the test moves time by hand. The 10s ping period
// keeps the ping timer far past the 300ms read limit.
TEST_F(LinkService, StalledServerIsNoticedWithinTheReadLimit) {
  qb::base::ManualTimers time;
  auto h = client();
  h->c.timers = &time;
  h->c.readTimeout = 300ms;
  h->c.pingEvery = 10s;
  h->start();
  ASSERT_TRUE(h->waitReady());
  ASSERT_EQ(svc->control("/control/stall").status, 200);
  std::optional<qb::Clock::time_point> limit;
  ASSERT_TRUE(qb::test::eventually([&] {
    // Loops until the earliest timer is exactly 300ms ahead, which is the read limit armed after
    // ready.
    return (limit = time.nextDue()) && *limit - time.now() == 300ms;
  })) << "the read after ready waits under its limit";
  // At 299ms the same timer is still pending, and the last 1ms makes the read time out.
  time.advance(299ms);
  EXPECT_EQ(time.nextDue(), limit) << "not over before its time";
  EXPECT_TRUE(h->logs().empty());
  time.advance(1ms);
  ASSERT_TRUE(h->waitLog("연결 끊김: 읽기 시간 초과", 5s));
  // The back-off that follows must fall due within 24ms, just above the harness's 20ms minBackoff.
  ASSERT_TRUE(advanceToNext(time, 24ms))
      << "a session that reached ready retries after the least back-off";
  EXPECT_TRUE(h->waitReady(2));
  EXPECT_EQ(h->downs(), 1);
}

TEST_F(LinkService, QuietButHealthyLinkStaysUpThroughPings) {
  auto h = client(50ms);
  h->c.readTimeout = 300ms;  // pongs keep the reads coming
  h->start();
  ASSERT_TRUE(h->waitReady());
  // Real timers here: 15 pings at 50ms take about 750ms, more than twice the read limit, yet the
  // service sees one connection and nothing is logged.
  EXPECT_GE(svc->received("t=ping&min=15&waitMs=5000").size(), 15u);
  EXPECT_EQ(svc->apps(""), 1u);
  EXPECT_TRUE(h->logs().empty());
}

// Revocation by message, by close frame, or both must each end run with kRevoked and the shown
// text. The revoked message is not passed on, one down is reported, and there is no reconnect.
// Each case resets the service and takes a new token, since the last token is revoked.
TEST_F(LinkService, RevocationEndsRunWithoutReconnect) {
  for (const char* how : {"message", "close", "both"}) {
    ASSERT_EQ(svc->control("/control/reset").status, 200);
    token_ = std::string(svc->control("/control/tokens").body.at("token").as_string());
    auto h = client();
    h->start();
    ASSERT_TRUE(h->waitReady()) << how;
    ASSERT_EQ(svc->control("/control/revoke", json::object{{"token", token_}, {"how", how}}).status,
              200);
    auto res = h->waitResult();
    ASSERT_TRUE(res) << how;
    EXPECT_TRUE(res->is(link::kRevoked)) << how << ": " << res->text();
    EXPECT_EQ(res->text(), "연결이 끊김(토큰 무효)");
    for (const auto& m : h->msgs()) EXPECT_NE(link::kindOf(m), "revoked") << how;
    EXPECT_EQ(h->downs(), 1) << how;
    EXPECT_EQ(svc->apps(""), 1u) << how;
    EXPECT_TRUE(h->logs().empty()) << how;
  }
}

// A token the service never issued is turned away before ready, so run ends with kRevoked and no
// down is reported.
TEST_F(LinkService, UnknownTokenIsRevoked) {
  auto h = std::make_unique<LinkHarness>(svc->wsUrl(), "qat_not_issued_secret");
  h->start();
  auto res = h->waitResult();
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->is(link::kRevoked));
  EXPECT_EQ(h->downs(), 0) << "never ready";
}

// Connecting a second client with the same token must end the first with kReplaced while the
// second stays connected.
TEST_F(LinkService, SecondAppWithTheSameTokenReplacesTheFirst) {
  auto first = client();
  first->start();
  ASSERT_TRUE(first->waitReady());
  auto second = client();
  second->start();
  ASSERT_TRUE(second->waitReady());
  auto res = first->waitResult();
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->is(link::kReplaced));
  EXPECT_EQ(res->text(), "다른 앱이 대신 연결됨");
  EXPECT_FALSE(first->c.connected());
  EXPECT_TRUE(second->c.connected());
  // The client ends on the close frame itself; the service lets go of the old socket after.
  EXPECT_TRUE(qb::test::eventually([&] { return svc->apps("state=open") == 1u; }));
}

// 4409 and 4403 end run as replaced and revoked. 1012 and 4000 count as a dropped link, and the
// client reconnects. The close reason holds a newline, and the logged line must contain the code
// yet stay on one line.
TEST_F(LinkService, CloseStatusDecidesTheEnd) {
  const struct {
    int code;
    const qb::Sentinel* ends;  // nullptr: reconnects
  } cases[] = {{4409, &link::kReplaced}, {4403, &link::kRevoked}, {1012, nullptr}, {4000, nullptr}};
  for (const auto& c : cases) {
    ASSERT_EQ(svc->control("/control/reset").status, 200);
    token_ = std::string(svc->control("/control/tokens").body.at("token").as_string());
    auto h = client();
    h->start();
    ASSERT_TRUE(h->waitReady()) << c.code;
    ASSERT_EQ(svc->control("/control/close", json::object{{"code", c.code}, {"reason", "bye\nnow"}})
                  .status,
              200);
    if (c.ends) {
      auto res = h->waitResult();
      ASSERT_TRUE(res) << c.code;
      EXPECT_TRUE(res->is(*c.ends)) << c.code;
    } else {
      // h is new in each case, so logs[0] is this case's first line.
      ASSERT_TRUE(h->waitReady(2)) << c.code;
      auto logs = h->logs();
      ASSERT_FALSE(logs.empty());
      EXPECT_TRUE(logs[0].starts_with("연결 끊김: ")) << logs[0];
      EXPECT_NE(logs[0].find(std::to_string(c.code)), std::string::npos) << logs[0];
      EXPECT_EQ(logs[0].find('\n'), std::string::npos) << "one line";
    }
  }
}

// A peer that sends its close frame and then keeps the socket open without a word: the code in
// the frame decides at once, not after the socket's end or a time limit.
TEST_F(LinkService, CloseFrameDecidesEvenWhenThePeerKeepsTheSocketOpen) {
  const struct {
    int code;
    const qb::Sentinel* ends;
  } cases[] = {{4403, &link::kRevoked}, {4409, &link::kReplaced}};
  for (const auto& c : cases) {
    ASSERT_EQ(svc->control("/control/reset").status, 200);
    token_ = std::string(svc->control("/control/tokens").body.at("token").as_string());
    auto h = client();
    h->start();
    ASSERT_TRUE(h->waitReady()) << c.code;
    // hold keeps the service's socket open after its close frame. As with a normal close, the end
    // must bring one down, no reconnect and no log.
    ASSERT_EQ(svc->control("/control/close",
                           json::object{{"code", c.code}, {"reason", "bye"}, {"hold", true}})
                  .status,
              200);
    auto res = h->waitResult(10s);  // far below any read or write limit of the link
    ASSERT_TRUE(res) << c.code << ": the client still waits on the peer";
    EXPECT_TRUE(res->is(*c.ends)) << c.code << ": " << res->text();
    EXPECT_FALSE(h->c.connected()) << c.code;
    EXPECT_EQ(h->downs(), 1) << c.code;
    EXPECT_EQ(svc->apps(""), 1u) << c.code << ": no reconnect";
    EXPECT_TRUE(h->logs().empty()) << c.code;
  }
}

// Three drops in a row, each followed by a back-off that must land between 40 and 60ms around the
// 50ms minBackoff, even though maxBackoff allows 10s.
TEST_F(LinkService, DroppedConnectionReconnectsSoonAfterReady) {
  qb::base::ManualTimers time;
  auto h = client();
  h->c.timers = &time;
  h->c.minBackoff = 50ms;
  h->c.maxBackoff = 10s;
  h->start();
  ASSERT_TRUE(h->waitReady());
  for (std::size_t round = 2; round <= 4; ++round) {
    ASSERT_EQ(svc->control("/control/drop").status, 200);
    // Sessions that reached ready retry after about MinBackoff, however many came before.
    auto waited = advanceToNext(time, 60ms);
    ASSERT_TRUE(waited) << round;
    EXPECT_GE(*waited, 40ms) << round;
    ASSERT_TRUE(h->waitReady(round));
  }
  // One down and one log line per drop.
  EXPECT_EQ(h->downs(), 3);
  EXPECT_EQ(h->logs().size(), 3u);
}

TEST_F(LinkService, FailedDialsBackOffAndCancellationEndsTheWait) {
  // A port nobody listens on: every dial fails, and the waits grow.
  auto h = std::make_unique<LinkHarness>("ws://127.0.0.1:1/app", token_);
  // With waits capped at 80ms, six failure lines come well inside 5s. No session reached ready, so
  // downs stays 0, and cancel must end the back-off wait within 2s.
  h->c.minBackoff = 10ms;
  h->c.maxBackoff = 80ms;
  h->start();
  ASSERT_TRUE(h->waitLogs(6, 5s));
  for (const auto& l : h->logs()) EXPECT_TRUE(l.starts_with("연결 끊김: 연결 실패")) << l;
  EXPECT_FALSE(h->c.connected());
  h->cancel();
  auto res = h->waitResult(2s);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->is(qb::kCancelled));
  EXPECT_EQ(h->downs(), 0);
}

TEST_F(LinkService, ConcurrentSendersNeverInterleave) {
  auto h = client(5ms);  // pings write alongside the senders
  h->start();
  ASSERT_TRUE(h->waitReady());
  // Four threads send 25 quick frames each while pings go out every 5ms. Pads of 20000 + 997·i
  // bytes (20000 up to 43928) make every frame large.
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::string> want;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      want.push_back(R"({"t":"quick","msg":{"from":)" + std::to_string(t) + R"(,"n":)" +
                     std::to_string(i) + R"(,"pad":")" +
                     std::string(std::size_t(20000 + 997 * i), char('a' + t)) + R"("}})");
  std::atomic<int> failures{0};
  {
    // The jthreads join when this block ends, so every send has returned before the checks.
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t)
      senders.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string& w = want[std::size_t(t * kEach + i)];
          // Strips the {"t":"quick","msg": prefix and the closing brace. Quick's text is copied
          // verbatim, so the frame sent equals the wanted one.
          std::string msg = w.substr(std::string(R"({"t":"quick","msg":)").size());
          msg.pop_back();
          if (!h->c.send(link::out::Quick{msg})) ++failures;
        }
      });
  }
  EXPECT_EQ(failures.load(), 0);
  // Filtering on t=quick leaves the pings out.
  auto got = svc->received("t=quick&min=" + std::to_string(kThreads * kEach) + "&waitMs=10000");
  ASSERT_EQ(got.size(), want.size());
  // Whole frames, each sender's in its own order.
  std::vector<std::size_t> next(kThreads, 0);
  for (const auto& g : got) {
    auto v = json::parse(g);
    int from = static_cast<int>(v.at("msg").at("from").as_int64());
    EXPECT_EQ(g, want[std::size_t(from * kEach) + next[std::size_t(from)]]);
    ++next[std::size_t(from)];
  }
  EXPECT_EQ(svc->apps(""), 1u);
}

// TLS with a certificate authority made for the test; the server's certificate names only
// `localhost`, so connecting by address must fail the host-name check.
class LinkTls : public ::testing::Test {
 protected:
  // A directory named by process id keeps parallel runs apart. The shell chain makes a CA
  // certificate that may sign, then a server key and request for CN localhost, and signs the
  // request with a subjectAltName of DNS:localhost only. It needs openssl and a POSIX shell, and
  // std::system returns 0 only when every && step succeeded.
  static void SetUpTestSuite() {
    dir = new std::string(std::filesystem::temp_directory_path() /
                          ("qb-link-tls-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir);
    const std::string d = *dir;
    const std::string cmd = "cd '" + d + "' && " +
                            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
                            "-days 2 -subj /CN=qb-test-ca "
                            "-addext basicConstraints=critical,CA:TRUE -addext "
                            "keyUsage=critical,keyCertSign >/dev/null 2>&1 && "
                            "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr "
                            "-subj /CN=localhost >/dev/null 2>&1 && "
                            "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && "
                            "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key "
                            "-CAcreateserial -out srv.pem -days 2 "
                            "-extfile ext.cnf >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    svc = new StandIn();
    // The service serves TLS with the server certificate and key just made.
    auto st = svc->start({"--tls-cert", d + "/srv.pem", "--tls-key", d + "/srv.key"});
    ASSERT_TRUE(st) << st.error().text();
  }
  static void TearDownTestSuite() {
    delete svc;
    svc = nullptr;
    // The error_code overload keeps a failed clean-up from throwing.
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
    delete dir;
  }
  void SetUp() override {
    ASSERT_EQ(svc->control("/control/reset").status, 200);
    token_ = std::string(svc->control("/control/tokens").body.at("token").as_string());
  }

  static StandIn* svc;
  static std::string* dir;
  std::string token_;
};
StandIn* LinkTls::svc = nullptr;
std::string* LinkTls::dir = nullptr;

TEST_F(LinkTls, TrustedCertificateForTheHostConnects) {
  LinkHarness h(svc->wsUrl("localhost"), token_);
  // caFile makes the client trust the test CA, and the host localhost matches the certificate.
  h.c.caFile = *dir + "/ca.pem";
  h.start();
  ASSERT_TRUE(h.waitReady());
  ASSERT_TRUE(h.c.send(link::out::QuickWatch{}));
  EXPECT_EQ(svc->received("t=quick_watch&min=1&waitMs=5000").size(), 1u);
}

TEST_F(LinkTls, UntrustedOrMisnamedCertificateIsRefused) {
  // The first case lacks caFile, so the authority is unknown; the second trusts the CA but dials
  // by address. Both must log a TLS dial failure, and neither side may ever reach ready.
  const struct {
    const char* name;
    std::string host;
    bool ca;
  } cases[] = {{"unknown authority", "localhost", false}, {"name mismatch", "127.0.0.1", true}};
  for (const auto& c : cases) {
    LinkHarness h(svc->wsUrl(c.host), token_);
    if (c.ca) h.c.caFile = *dir + "/ca.pem";
    h.start();
    ASSERT_TRUE(h.waitLog("연결 끊김: 연결 실패: TLS")) << c.name;
    EXPECT_EQ(h.count("ready"), 0u) << c.name;
    EXPECT_EQ(svc->apps("ready=1"), 0u) << c.name;
  }
}

}  // namespace
