#include <gtest/gtest.h>

#include <string>

#include "link/client.hpp"

using namespace qb::link;
using namespace std::chrono_literals;

namespace {

struct DecodeCase {
  const char* name;
  std::string text;
  bool ok;
};

TEST(DecodeServerMsg, AcceptsOrRefusesTheRecord) {
  const DecodeCase cases[] = {
      {"plain", R"({"t":"latest","version":"2.0.0"})", true},
      {"unknown members ignored", R"({"t":"latest","extra":{"deep":[1,2]},"n":1.5})", true},
      {"null members are absent", R"({"t":"ready","userEmail":null,"ok":null,"browsers":null})", true},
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
      {"notify.done not a bool", R"({"t":"quick_settings","settings":{"notify":{"done":1}}})", false},
      {"have beyond int64", R"({"t":"chat_put_ack","have":18446744073709551615})", false},
      {"invalid UTF-8", "{\"t\":\"x\xff\"}", false},
  };
  for (const auto& c : cases) {
    auto m = DecodeServerMsg(c.text);
    EXPECT_EQ(m.has_value(), c.ok) << c.name;
  }
}

// JavaScript writes half of a cut emoji as a lone surrogate escape; the service's own JSON reads
// it as U+FFFD, and so must the app, or the whole message is lost.
TEST(DecodeServerMsg, LoneSurrogateEscapesReadAsReplacementCharacter) {
  const std::string R = "\xEF\xBF\xBD", grin = "\xF0\x9F\x98\x80";
  const struct {
    const char* name;
    std::string text;  // the JSON text of the member `text`
    std::string want;
  } cases[] = {
      {"lone high", R"(a\ud83d)", "a" + R},
      {"lone high at the start, upper case", R"(\uD83Dz)", R + "z"},
      {"lone low", R"(\ude00b)", R + "b"},
      {"reversed pair", R"(\ude00\ud83d)", R + R},
      {"high then high then low", R"(\ud83d\ud83d\ude00)", R + grin},
      {"high before another escape", R"(\ud83d\n)", R + "\n"},
      {"proper pair stays the emoji", R"(\ud83d\ude00)", grin},
      {"escaped backslash is not an escape", R"(\\ud83d)", R"(\ud83d)"},
      {"escaped backslash, then a lone high", R"(\\\ud83d)", "\\" + R},
      {"other escapes untouched", R"(\u00e9\"\/\t\ufffd)", "\xC3\xA9\"/\t" + R},
  };
  for (const auto& c : cases) {
    auto m = DecodeServerMsg(R"({"t":"panel_send","reqId":"q1","text":")" + c.text + R"(","lang":"ko"})");
    ASSERT_TRUE(m) << c.name << ": " << m.error().text();
    EXPECT_EQ(m->Text, c.want) << c.name;
    EXPECT_EQ(m->ReqID, "q1") << c.name;
  }
  // Kept raw text reads the same way, so the panes can decode it too.
  auto space = DecodeServerMsg(R"({"t":"space_tabs","title":"\ud83d"})");
  ASSERT_TRUE(space);
  EXPECT_EQ(space->Raw, R"({"t":"space_tabs","title":"\ufffd"})");
  // A lone surrogate in a member name or in raw args is repaired alike.
  auto call = DecodeServerMsg(R"({"t":"terminal_call","id":"x","args":{"\udc00":"\ud83d"}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Args, R"({")" + R + R"(":")" + R + R"("})");
}

TEST(DecodeServerMsg, ReadsEveryMember) {
  auto m = DecodeServerMsg(R"({"t":"x","userEmail":"a@b","latestVersion":"1.2","version":"2","id":"i1",
    "tool":"click","args":{"x": 1, "y":[true,null]},"bootId":"b","runId":"r","ok":false,"token":"tk",
    "mcpUrl":"https://m","memo":"mm","error":"e","reqId":"q","chatId":"c","have":-7,"engine":"claude",
    "text":"안녕","lang":"ko","isNew":true,"model":"m1","action":"update","rev":9007199254740993,
    "settings":{"notify":{"done":false}},
    "browsers":[{"id":"b1","name":"Chrome","online":true}],
    "computers":[{"id":"c1","name":"PC","os":"linux","online":false,"locked":true,"self":true,"brand":"x"}]})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->T, "x");
  EXPECT_EQ(m->UserEmail, "a@b");
  EXPECT_EQ(m->LatestVersion, "1.2");
  EXPECT_EQ(m->Version, "2");
  EXPECT_EQ(m->ID, "i1");
  EXPECT_EQ(m->Tool, "click");
  EXPECT_EQ(m->Args, R"({"x":1,"y":[true,null]})");
  EXPECT_EQ(m->BootID, "b");
  EXPECT_EQ(m->RunID, "r");
  EXPECT_EQ(m->OK, std::optional<bool>(false));
  EXPECT_EQ(m->Token, "tk");
  EXPECT_EQ(m->McpURL, "https://m");
  EXPECT_EQ(m->Memo, "mm");
  EXPECT_EQ(m->Error, "e");
  EXPECT_EQ(m->ReqID, "q");
  EXPECT_EQ(m->ChatID, "c");
  EXPECT_EQ(m->Have, std::optional<std::int64_t>(-7));
  EXPECT_EQ(m->Engine, "claude");
  EXPECT_EQ(m->Text, "안녕");
  EXPECT_EQ(m->Lang, "ko");
  EXPECT_TRUE(m->IsNew);
  EXPECT_EQ(m->Model, "m1");
  EXPECT_EQ(m->Action, "update");
  EXPECT_EQ(m->Rev, 9007199254740993);
  ASSERT_TRUE(m->Settings && m->Settings->notify);
  EXPECT_EQ(m->Settings->notify->done, std::optional<bool>(false));
  ASSERT_EQ(m->Browsers.size(), 1u);
  EXPECT_EQ(m->Browsers[0].name, "Chrome");
  EXPECT_TRUE(m->Browsers[0].online);
  ASSERT_EQ(m->Computers.size(), 1u);
  const DeviceRow& pc = m->Computers[0];
  EXPECT_EQ(pc.os, "linux");
  EXPECT_TRUE(pc.locked && pc.self && !pc.online);
  EXPECT_EQ(pc.brand, "x");
  EXPECT_TRUE(m->Raw.empty()) << "Raw is kept only for the pane kinds";
}

TEST(DecodeServerMsg, AbsentOptionalsStayAbsent) {
  auto m = DecodeServerMsg(R"({"t":"run_token_ack"})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->OK.has_value());
  EXPECT_FALSE(m->Have.has_value());
  EXPECT_FALSE(m->Settings.has_value());
  EXPECT_TRUE(m->Args.empty());
  auto s = DecodeServerMsg(R"({"t":"quick_settings","settings":{}})");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Settings.has_value());
  EXPECT_FALSE(s->Settings->notify.has_value());
}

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
    auto m = DecodeServerMsg(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->Raw, c.raw ? c.text : "") << c.text;
  }
}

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

TEST(Backoff, DoublesToTheCapWithJitter) {
  const auto min = 1000ms, max = 60000ms;
  const std::int64_t base[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
  for (int n = 0; n < 9; ++n) {
    for (int i = 0; i < 200; ++i) {
      auto d = Backoff(n, min, max).count();
      EXPECT_GE(d, base[n] * 8 / 10) << n;
      EXPECT_LT(d, base[n] * 12 / 10) << n;
    }
  }
  for (int n : {10, 100, 1'000'000}) EXPECT_LT(Backoff(n, min, max), 72000ms);
  // A min above the cap is cut to the cap.
  EXPECT_LT(Backoff(0, 90000ms, max), 72000ms);
}

TEST(Backoff, JitterSpreadsTheWaits) {
  std::int64_t lo = 1'000'000, hi = 0;
  for (int i = 0; i < 500; ++i) {
    auto d = Backoff(0, 1000ms, 60000ms).count();
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  EXPECT_LT(lo, 900);
  EXPECT_GT(hi, 1100);
}

}  // namespace
