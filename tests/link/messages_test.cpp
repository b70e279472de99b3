/*
 * Checks how a single JSON text is decoded into a ServerMsg variant chosen by its string member t,
 * and also checks wsURL and backoff. A text must be one whole JSON object in valid UTF-8. Unknown
 * members are skipped and null counts as absent. A known member of the wrong type fails the
 * message whatever its kind. Lone surrogate escapes read as the replacement character, both in
 * decoded members and in the kept raw text, and the pane kinds keep their exact text while ready,
 * spaces and quick_settings keep none.
 */
#include "link/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "link/client.hpp"

using namespace qb::link;
using namespace std::chrono_literals;

namespace {

// The kept text of a pane kind; empty for every other kind, which keeps none.
std::string rawOf(const ServerMsg& m) {
  if (const auto* q = std::get_if<in::Quick>(&m)) return q->raw;
  if (const auto* q = std::get_if<in::QuickReady>(&m)) return q->raw;
  if (const auto* q = std::get_if<in::Space>(&m)) return q->raw;
  return {};
}

// ok says whether decoding must succeed.
struct DecodeCase {
  const char* name;
  std::string text;
  bool ok;
};

// "{}" with no t still decodes. Integer members must be written as integers: have as 2.0 fails
// though its value is whole, and 18446744073709551615 fails as beyond the int64 range.
TEST(DecodeServerMsg, AcceptsOrRefusesTheRecord) {
  const DecodeCase cases[] = {
      {"plain", R"({"t":"latest","version":"2.0.0"})", true},
      {"unknown members ignored", R"({"t":"latest","extra":{"deep":[1,2]},"n":1.5})", true},
      {"null members are absent", R"({"t":"ready","userEmail":null,"ok":null,"browsers":null})",
       true},
      {"empty object", "{}", true},
      {"not JSON", "hello", false},
      {"cut short", R"({"t":"ready")", false},
      {"array", R"([{"t":"ready"}])", false},
      {"string", R"("ready")", false},
      {"t not a string", R"({"t":1})", false},
      {"ok not a bool", R"({"t":"chat_put_ack","ok":"true"})", false},
      {"have fractional", R"({"t":"chat_put_ack","have":1.5})", false},
      {"have not integral form", R"({"t":"chat_put_ack","have":2.0})", false},
      {"rev a string", R"({"t":"quick_settings","rev":"3"})", false},
      {"isNew a number", R"({"t":"panel_send","isNew":1})", false},
      {"browsers not a list", R"({"t":"devices","browsers":{}})", false},
      {"device row of wrong type", R"({"t":"devices","computers":[{"online":"yes"}]})", false},
      {"settings not an object", R"({"t":"quick_settings","settings":[]})", false},
      {"notify.done not a bool", R"({"t":"quick_settings","settings":{"notify":{"done":1}}})",
       false},
      {"have beyond int64", R"({"t":"chat_put_ack","have":18446744073709551615})", false},
      {"invalid UTF-8", "{\"t\":\"x\xff\"}", false},
  };
  for (const auto& c : cases) {
    auto m = decodeServerMsg(c.text);
    EXPECT_EQ(m.has_value(), c.ok) << c.name;
  }
}

// JavaScript writes half of a cut emoji as a lone surrogate escape; the service's own JSON reads
// it as U+FFFD, and so must the app, or the whole message is lost.
TEST(DecodeServerMsg, LoneSurrogateEscapesReadAsReplacementCharacter) {
  // r is what a lone surrogate escape becomes; grin is what the proper pair in the cases decodes
  // to.
  const std::string r = "\xEF\xBF\xBD", grin = "\xF0\x9F\x98\x80";
  // Each surrogate escape is judged with its neighbour: in "high then high then low" the first
  // high stands alone and the second pairs with the low. An escaped backslash makes the following
  // text literal, so the third case from the end decodes to a backslash and plain text, and the
  // next one to a backslash and a lone high.
  const struct {
    const char* name;
    std::string text;  // the JSON text of the member `text`
    std::string want;
  } cases[] = {
      {"lone high", R"(a\ud83d)", "a" + r},
      {"lone high at the start, upper case", R"(\uD83Dz)", r + "z"},
      {"lone low", R"(\ude00b)", r + "b"},
      {"reversed pair", R"(\ude00\ud83d)", r + r},
      {"high then high then low", R"(\ud83d\ud83d\ude00)", r + grin},
      {"high before another escape", R"(\ud83d\n)", r + "\n"},
      {"proper pair stays the emoji", R"(\ud83d\ude00)", grin},
      {"escaped backslash is not an escape", R"(\\ud83d)", R"(\ud83d)"},
      {"escaped backslash, then a lone high", R"(\\\ud83d)", "\\" + r},
      {"other escapes untouched", R"(\u00e9\"\/\t\ufffd)", "\xC3\xA9\"/\t" + r},
  };
  for (const auto& c : cases) {
    // The case text sits in the text member between reqId and lang, so the members after it must
    // still decode.
    auto m = decodeServerMsg(R"({"t":"panel_send","reqId":"q1","text":")" + c.text +
                             R"(","lang":"ko"})");
    ASSERT_TRUE(m) << c.name << ": " << m.error().text();
    const auto* send = std::get_if<in::PanelSend>(&*m);
    ASSERT_TRUE(send) << c.name;
    EXPECT_EQ(send->text, c.want) << c.name;
    EXPECT_EQ(send->reqId, "q1") << c.name;
  }
  // Kept raw text reads the same way, so the panes can decode it too.
  auto space = decodeServerMsg(R"({"t":"space_tabs","title":"\ud83d"})");
  ASSERT_TRUE(space);
  EXPECT_EQ(rawOf(*space), R"({"t":"space_tabs","title":"\ufffd"})");
  // A lone surrogate in a member name or in raw args is repaired alike.
  auto call = decodeServerMsg(R"({"t":"terminal_call","id":"x","args":{"\udc00":"\ud83d"}})");
  ASSERT_TRUE(call && std::holds_alternative<in::TerminalCall>(*call));
  // Args come back as JSON text in which the bad member name and the bad value are each the
  // replacement character.
  EXPECT_EQ(std::get<in::TerminalCall>(*call).args, R"({")" + r + R"(":")" + r + R"("})");
}

// One message carrying every member there is, under the kind `t`: each kind reads its own.
qb::Result<ServerMsg> everyMember(const std::string& t) {
  // One object with every member, so each kind's reader is checked against the same text. rev is
  // 9007199254740993, one above 2^53, which a double cannot hold exactly, so the equality check
  // below fails if the value is rounded through a double; have is negative.
  return decodeServerMsg(R"({"t":")" + t +
                         R"(","userEmail":"a@b","latestVersion":"1.2","version":"2","id":"i1",
    "tool":"click","args":{"x": 1, "y":[true,null]},"bootId":"b","runId":"r","ok":false,"token":"tk",
    "mcpUrl":"https://m","memo":"mm","error":"e","reqId":"q","chatId":"c","have":-7,"engine":"claude",
    "text":"안녕","lang":"ko","isNew":true,"model":"m1","action":"update","rev":9007199254740993,
    "settings":{"notify":{"done":false}},
    "browsers":[{"id":"b1","name":"Chrome","online":true}],
    "computers":[{"id":"c1","name":"PC","os":"linux","online":false,"locked":true,"self":true,"brand":"x"}]})");
}

// Decodes everyMember(t), checks the variant held and that kindOf gives t back, then returns a
// copy. On any failure it returns a default Kind, so the caller's checks fail instead of reading
// an error result.
template <class Kind>
Kind decodedAs(const std::string& t) {
  auto m = everyMember(t);
  EXPECT_TRUE(m) << t << ": " << m.error().text();
  if (!m) return {};
  EXPECT_TRUE(std::holds_alternative<Kind>(*m)) << t;
  EXPECT_EQ(kindOf(*m), t);
  EXPECT_TRUE(rawOf(*m).empty()) << t << ": raw text is kept only for the pane kinds";
  const Kind* k = std::get_if<Kind>(&*m);
  return k ? *k : Kind{};
}

TEST(DecodeServerMsg, ReadsEveryMember) {
  // An unknown kind still decodes and keeps its t.
  EXPECT_EQ(decodedAs<in::Unknown>("x").t, "x");
  const auto ready = decodedAs<in::Ready>("ready");
  EXPECT_EQ(ready.userEmail, "a@b");
  EXPECT_EQ(ready.latestVersion, "1.2");
  EXPECT_EQ(ready.bootId, "b");
  EXPECT_EQ(decodedAs<in::Latest>("latest").version, "2");
  const auto desktop = decodedAs<in::DesktopCall>("desktop_call");
  EXPECT_EQ(desktop.id, "i1");
  EXPECT_EQ(desktop.tool, "click");
  // Args are reserialized compactly: the spaces inside the sent {"x": 1, ...} are gone.
  EXPECT_EQ(desktop.args, R"({"x":1,"y":[true,null]})");
  const auto terminal = decodedAs<in::TerminalCall>("terminal_call");
  EXPECT_EQ(terminal.id, "i1");
  EXPECT_EQ(terminal.args, R"({"x":1,"y":[true,null]})");
  const auto token = decodedAs<in::RunTokenAck>("run_token_ack");
  EXPECT_EQ(token.runId, "r");
  EXPECT_EQ(token.ok, std::optional<bool>(false));
  EXPECT_EQ(token.token, "tk");
  EXPECT_EQ(token.mcpUrl, "https://m");
  EXPECT_EQ(token.memo, "mm");
  EXPECT_EQ(token.error, "e");
  const auto put = decodedAs<in::ChatPutAck>("chat_put_ack");
  EXPECT_EQ(put.chatId, "c");
  EXPECT_EQ(put.reqId, "q");
  EXPECT_EQ(put.ok, std::optional<bool>(false));
  EXPECT_EQ(put.have, std::optional<std::int64_t>(-7));
  EXPECT_EQ(put.error, "e");
  EXPECT_EQ(decodedAs<in::ChatGone>("chat_gone").chatId, "c");
  EXPECT_EQ(decodedAs<in::PanelStop>("panel_stop").chatId, "c");
  const auto send = decodedAs<in::PanelSend>("panel_send");
  EXPECT_EQ(send.reqId, "q");
  EXPECT_EQ(send.chatId, "c");
  EXPECT_EQ(send.engine, "claude");
  EXPECT_EQ(send.text, "안녕");
  EXPECT_EQ(send.lang, "ko");
  EXPECT_TRUE(send.isNew);
  EXPECT_EQ(send.model, "m1");
  const auto action = decodedAs<in::AppAction>("app_action");
  EXPECT_EQ(action.id, "i1");
  EXPECT_EQ(action.action, "update");
  EXPECT_EQ(action.engine, "claude");
  const auto settings = decodedAs<in::QuickSettings>("quick_settings");
  // Exact equality with the value above 2^53.
  EXPECT_EQ(settings.rev, 9007199254740993);
  ASSERT_TRUE(settings.settings && settings.settings->notify);
  EXPECT_EQ(settings.settings->notify->done, std::optional<bool>(false));
  const auto devices = decodedAs<in::Devices>("devices");
  ASSERT_EQ(devices.browsers.size(), 1u);
  EXPECT_EQ(devices.browsers[0].name, "Chrome");
  EXPECT_TRUE(devices.browsers[0].online);
  ASSERT_EQ(devices.computers.size(), 1u);
  const DeviceRow& pc = devices.computers[0];
  EXPECT_EQ(pc.os, "linux");
  EXPECT_TRUE(pc.locked && pc.self && !pc.online);
  EXPECT_EQ(pc.brand, "x");
  // login_code decodes to Retired and keeps its t.
  EXPECT_EQ(decodedAs<in::Retired>("login_code").t, "login_code");
  (void)decodedAs<in::Pong>("pong");
  (void)decodedAs<in::Revoked>("revoked");
}

// A member of the wrong type fails the message whatever its kind, as the one record it is.
TEST(DecodeServerMsg, AnyKnownMemberOfTheWrongTypeFailsEveryKind) {
  // The member's type is checked whatever the kind, pane kinds, an unknown kind and an empty t
  // included.
  for (const char* t : {"ready", "latest", "panel_stop", "quick", "space_tabs", "fix", "x", ""}) {
    for (const char* member :
         {R"("rev":"3")", R"("ok":1)", R"("browsers":{})", R"("settings":[])", R"("id":7)"}) {
      const std::string text = std::string(R"({"t":")") + t + R"(",)" + member + "}";
      EXPECT_FALSE(decodeServerMsg(text)) << text;
    }
  }
}

// Absence is kept: ok and have stay empty rather than becoming false or 0, a missing args is an
// empty string, and an empty settings object is present with notify absent.
TEST(DecodeServerMsg, AbsentOptionalsStayAbsent) {
  auto m = decodeServerMsg(R"({"t":"run_token_ack"})");
  ASSERT_TRUE(m && std::holds_alternative<in::RunTokenAck>(*m));
  EXPECT_FALSE(std::get<in::RunTokenAck>(*m).ok.has_value());
  auto put = decodeServerMsg(R"({"t":"chat_put_ack"})");
  ASSERT_TRUE(put && std::holds_alternative<in::ChatPutAck>(*put));
  EXPECT_FALSE(std::get<in::ChatPutAck>(*put).ok.has_value());
  EXPECT_FALSE(std::get<in::ChatPutAck>(*put).have.has_value());
  auto bare = decodeServerMsg(R"({"t":"quick_settings"})");
  ASSERT_TRUE(bare && std::holds_alternative<in::QuickSettings>(*bare));
  EXPECT_FALSE(std::get<in::QuickSettings>(*bare).settings.has_value());
  auto call = decodeServerMsg(R"({"t":"terminal_call"})");
  ASSERT_TRUE(call && std::holds_alternative<in::TerminalCall>(*call));
  EXPECT_TRUE(std::get<in::TerminalCall>(*call).args.empty());
  auto s = decodeServerMsg(R"({"t":"quick_settings","settings":{}})");
  ASSERT_TRUE(s && std::holds_alternative<in::QuickSettings>(*s));
  const auto& settings = std::get<in::QuickSettings>(*s).settings;
  ASSERT_TRUE(settings.has_value());
  EXPECT_FALSE(settings->notify.has_value());
}

// Raw is the text as received, spacing and the number spelling 1.50 included. Any t starting with
// space_, even the bare "space_", keeps it, while spaces and quick_settings do not.
TEST(DecodeServerMsg, KeepsExactTextForPaneKinds) {
  const struct {
    std::string text;
    bool raw;
  } cases[] = {
      {R"({ "t" : "quick", "x":[1, 2] })", true},
      {R"({"t":"quick_ready"})", true},
      {"{\"t\":\"space_tabs\",\n \"tabs\":[{\"id\":1.50}]}", true},
      {R"({"t":"space_"})", true},
      {R"({"t":"space_anything_new"})", true},
      {R"({"t":"quick_settings","rev":1})", false},
      {R"({"t":"spaces"})", false},
      {R"({"t":"ready"})", false},
  };
  for (const auto& c : cases) {
    auto m = decodeServerMsg(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(rawOf(*m), c.raw ? c.text : "") << c.text;
  }
}

// https maps to wss and http to ws without regard to case, and any other scheme maps to wss.
// Trailing slashes are trimmed before /app is added, a query stays after the new path, and a text
// that does not parse as a URL comes back unchanged.
TEST(WsURL, MapsTheApiBase) {
  const struct {
    const char* api;
    const char* want;
  } cases[] = {
      {"https://api.quorbel.com", "wss://api.quorbel.com/app"},
      {"https://api.quorbel.com/", "wss://api.quorbel.com/app"},
      {"http://127.0.0.1:8787", "ws://127.0.0.1:8787/app"},
      {"http://localhost:8787/api/", "ws://localhost:8787/api/app"},
      {"https://host/api//", "wss://host/api/app"},
      {"https://host/api", "wss://host/api/app"},
      {"ftp://host/x", "wss://host/x/app"},
      {"HTTP://host", "ws://host/app"},  // schemes compare without case
      {"https://host/api?x=1", "wss://host/api/app?x=1"},
      {"http://[::1]:9/", "ws://[::1]:9/app"},
      {"ht tp://bad url", "ht tp://bad url"},
      {"http://[bad", "http://[bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(wsURL(c.api), c.want) << c.api;
}

// The base is min doubled n times and capped at max, then jittered within 20% each way: n = 3
// gives 8000 and the bounds [6400, 9600).
TEST(Backoff, DoublesToTheCapWithJitter) {
  const auto min = 1000ms, max = 60000ms;
  const std::int64_t base[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
  for (int n = 0; n < 9; ++n) {
    for (int i = 0; i < 200; ++i) {
      auto d = backoff(n, min, max).count();
      EXPECT_GE(d, base[n] * 8 / 10) << n;
      EXPECT_LT(d, base[n] * 12 / 10) << n;
    }
  }
  // Large n must stay under the cap without overflowing: 72000 is 1.2 × 60000.
  for (int n : {10, 100, 1'000'000}) EXPECT_LT(backoff(n, min, max), 72000ms);
  // A min above the cap is cut to the cap.
  EXPECT_LT(backoff(0, 90000ms, max), 72000ms);
}

// 500 draws at base 1000 must reach below 900 and above 1100, so the jitter covers more than 10%
// each way.
TEST(Backoff, JitterSpreadsTheWaits) {
  std::int64_t lo = 1'000'000, hi = 0;
  for (int i = 0; i < 500; ++i) {
    auto d = backoff(0, 1000ms, 60000ms).count();
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  EXPECT_LT(lo, 900);
  EXPECT_GT(hi, 1100);
}

}  // namespace
