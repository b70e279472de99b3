/*
 * Checks how outgoing link messages become JSON text. encode() takes an OutMsg and yields either
 * the text or an error whose text names the kind, and writeLimit() picks a per-kind write timeout.
 * The cases pin field order and which empty or absent fields are omitted. They also check that
 * object payloads are real JSON objects, and that raw quick and space texts are checked,
 * size-capped by kMaxRawPayload, and then embedded or sent without change.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <string>

#include "link/messages.hpp"

using namespace qb::link;
namespace json = boost::json;

namespace {

// A header-first message of `kind` around `payload`.
OutMsg objectMsg(std::string_view kind, std::optional<std::string_view> id, json::value payload) {
  // A missing id becomes an empty string; ChatPut takes no id, so it drops it.
  const std::string i(id.value_or(""));
  // Any kind that matches none of the three result kinds, "chat_put" included, yields a ChatPut.
  if (kind == out::DesktopResult::kKind) return out::DesktopResult{i, std::move(payload)};
  if (kind == out::TerminalResult::kKind) return out::TerminalResult{i, std::move(payload)};
  if (kind == out::AppActionResult::kKind) return out::AppActionResult{i, std::move(payload)};
  return out::ChatPut{std::move(payload)};
}

// name and machine are each omitted on their own when empty, as the third case shows with machine
// but no name. The key order is token, version, os, name, machine.
TEST(Frames, HelloLeavesOutEmptyNameAndMachine) {
  EXPECT_EQ(encode(out::Hello{"tok", "1.9.50", "linux", "", ""}),
            R"({"t":"hello","token":"tok","version":"1.9.50","os":"linux"})");
  EXPECT_EQ(
      encode(out::Hello{"tok", "1.9.50", "linux", "내 PC", "m1"}),
      R"({"t":"hello","token":"tok","version":"1.9.50","os":"linux","name":"내 PC","machine":"m1"})");
  EXPECT_EQ(encode(out::Hello{"tok", "dev", "windows", "", "m1"}),
            R"({"t":"hello","token":"tok","version":"dev","os":"windows","machine":"m1"})");
}

// Payload members follow "t" and "id" in their own order; an empty payload leaves only the header.
TEST(Frames, ObjectPayloadsComeAfterTheHeader) {
  const struct {
    const char* kind;
    std::optional<std::string_view> id;
    std::string payload;
    std::string want;
  } cases[] = {
      {"desktop_result", "d1", R"({"ok":true,"content":[{"type":"text","text":"x"}]})",
       R"({"t":"desktop_result","id":"d1","ok":true,"content":[{"type":"text","text":"x"}]})"},
      {"terminal_result", "t1", R"({"ok":false,"error":"busy"})",
       R"({"t":"terminal_result","id":"t1","ok":false,"error":"busy"})"},
      {"app_action_result", "a1", "{}", R"({"t":"app_action_result","id":"a1"})"},
      {"chat_put", std::nullopt, "{}", R"({"t":"chat_put"})"},
      {"chat_put", std::nullopt, R"({"reqId":"r","chatId":"c","items":[]})",
       R"({"t":"chat_put","reqId":"r","chatId":"c","items":[]})"},
  };
  for (const auto& c : cases) {
    auto got = encode(objectMsg(c.kind, c.id, json::parse(c.payload)));
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
    // The encoded text must itself parse as JSON.
    EXPECT_NO_THROW(json::parse(*got)) << *got;
  }
}

TEST(Frames, ObjectRefusesOtherValues) {
  // Every non-object value is refused, including "\"{}\"", which parses to a JSON string rather
  // than an object.
  for (const char* v : {"[]", "null", "\"{}\"", "1", "true"}) {
    auto got = encode(out::TerminalResult{"x", json::parse(v)});
    ASSERT_FALSE(got) << v;
    EXPECT_EQ(got.error().text(), "terminal_result 는 JSON 객체여야 합니다");
  }
  EXPECT_EQ(encode(out::ChatPut{json::parse("[1]")}).error().text(),
            "chat_put 는 JSON 객체여야 합니다");
}

// Empty chat, files, engine and an absent target are omitted, but "active" stays even as []. In a
// file, an empty third field drops "web". An absent usage is omitted, and usage values keep the
// order in, cw, cr, out, with a negative passed through unchanged.
TEST(Frames, RunTokenAndRunEndOmitWhatIsEmpty) {
  EXPECT_EQ(encode(out::RunToken{"r1", {}, "", {}, std::nullopt, ""}),
            R"({"t":"run_token","runId":"r1","active":[]})");
  EXPECT_EQ(
      encode(out::RunToken{"r1",
                           {"c1", "c2"},
                           "c1",
                           {{"f1", "a.png", ""}, {"f2", "b.txt", "https://w/b"}},
                           RunTarget{"space", "s1"},
                           "codex"}),
      R"({"t":"run_token","runId":"r1","active":["c1","c2"],"chat":"c1",)"
      R"("files":[{"id":"f1","original":"a.png"},{"id":"f2","original":"b.txt","web":"https://w/b"}],)"
      R"("target":{"kind":"space","id":"s1"},"engine":"codex"})");
  EXPECT_EQ(encode(out::RunEnd{"r1", std::nullopt}), R"({"t":"run_end","runId":"r1"})");
  EXPECT_EQ(encode(out::RunEnd{"r1", RunUsage{1, 2, 3, -4}}),
            R"({"t":"run_end","runId":"r1","usage":{"in":1,"cw":2,"cr":3,"out":-4}})");
}

// "engines" is always present, even when it is empty. "models" is omitted when absent or when
// every list is empty, and an engine with an empty list is dropped from it. In a model, isDefault
// and picked appear only when true.
TEST(Frames, EnginesKeepOnlyNonEmptyModelLists) {
  const std::vector<std::pair<std::string, std::string>> states{{"claude", "ready"},
                                                                {"codex", "missing"}};
  using Models = std::vector<std::pair<std::string, std::vector<EngineModel>>>;
  EXPECT_EQ(encode(out::EnginesState{}), R"({"t":"engines_state","engines":{}})");
  EXPECT_EQ(encode(out::EnginesState{states, std::nullopt}),
            R"({"t":"engines_state","engines":{"claude":"ready","codex":"missing"}})");
  Models none{{"claude", {}}, {"codex", {}}};
  EXPECT_EQ(encode(out::EnginesState{states, none}),
            R"({"t":"engines_state","engines":{"claude":"ready","codex":"missing"}})");
  Models some{{"claude", {{"opus", "Opus", true, false}, {"sonnet", "Sonnet", false, true}}},
              {"codex", {}}};
  EXPECT_EQ(encode(out::EnginesState{states, some}),
            R"({"t":"engines_state","engines":{"claude":"ready","codex":"missing"},)"
            R"("models":{"claude":[{"id":"opus","name":"Opus","isDefault":true},)"
            R"({"id":"sonnet","name":"Sonnet","picked":true}]}})");
}

TEST(Frames, SmallRecords) {
  EXPECT_EQ(encode(out::Unpair{}), R"({"t":"unpair"})");
  EXPECT_EQ(encode(out::ChatDel{"c1"}), R"({"t":"chat_del","chatId":"c1"})");
  EXPECT_EQ(encode(out::PanelSendAck{"q", true, ""}),
            R"({"t":"panel_send_ack","reqId":"q","ok":true})");
  EXPECT_EQ(encode(out::PanelSendAck{"q", false, "busy"}),
            R"({"t":"panel_send_ack","reqId":"q","ok":false,"error":"busy"})");
  // Unlike hello, notify_stat keeps its empty strings.
  EXPECT_EQ(encode(out::NotifyStat{"", "", ""}),
            R"({"t":"notify_stat","what":"","kind":"","engine":""})");
  EXPECT_EQ(encode(out::DesktopState{json::parse(R"({"allowed":true,"terminal":false})")}),
            R"({"t":"desktop_state","state":{"allowed":true,"terminal":false}})");
}

// The text must be exactly one JSON object, optionally surrounded by space, tab, CR or LF, and it
// is embedded verbatim, whitespace included. A form feed is not JSON whitespace, so "\f{}" is
// refused. An oversized text of only spaces gets the size error rather than the object error, so
// the size check wins.
TEST(Frames, QuickChecksThenEmbedsAsGiven) {
  const struct {
    std::string msg;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {R"({"a":1})", nullptr},
      {" \t\r\n{ \"a\" : [1, 2] } ", nullptr},
      {"[1]", "quick 은 JSON 객체여야 합니다"},
      {"{\"a\":", "quick 은 JSON 객체여야 합니다"},
      {"", "quick 은 JSON 객체여야 합니다"},
      {"\f{}", "quick 은 JSON 객체여야 합니다"},
      {"{} {}", "quick 은 JSON 객체여야 합니다"},
      {std::string(kMaxRawPayload + 1, ' '), "quick 이 너무 큽니다"},
  };
  for (const auto& c : cases) {
    auto got = encode(out::Quick{c.msg});
    if (!c.err) {
      ASSERT_TRUE(got) << c.msg;
      EXPECT_EQ(*got, R"({"t":"quick","msg":)" + c.msg + "}");
    } else {
      // Cutting the text to 40 characters keeps the output short for the oversized case.
      ASSERT_FALSE(got) << c.msg.substr(0, 40);
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
}

// Only a JSON object whose string "t" is space_watch, space_pin or space_tabs is accepted, and it
// is sent byte for byte, leading whitespace included. Any other "t", a non-string "t" or a missing
// "t" gets the cannot-send text. Non-object or broken JSON gets the object text, and an oversized
// text gets the size text.
TEST(Frames, SpaceChecksThenSendsUnchanged) {
  const struct {
    std::string msg;
    const char* err;
  } cases[] = {
      {"\n  \t{\"t\":\"space_watch\",\"on\":true}", nullptr},
      {R"({"t":"space_pin","id":"x"})", nullptr},
      {R"({"t":"space_tabs"})", nullptr},
      {R"({"t":"space_other"})", "보낼 수 없는 space 메시지입니다"},
      {R"({"t":"quick"})", "보낼 수 없는 space 메시지입니다"},
      {R"({"t":1})", "보낼 수 없는 space 메시지입니다"},
      {R"({"x":1})", "보낼 수 없는 space 메시지입니다"},
      {R"(["space_watch"])", "space 는 JSON 객체여야 합니다"},
      {"{\"t\":\"space_watch\"", "space 는 JSON 객체여야 합니다"},
      {std::string(kMaxRawPayload + 1, ' '), "space 가 너무 큽니다"},
  };
  for (const auto& c : cases) {
    auto got = encode(out::Space{c.msg});
    if (!c.err) {
      ASSERT_TRUE(got) << c.msg;
      EXPECT_EQ(*got, c.msg);
    } else {
      ASSERT_FALSE(got) << c.msg.substr(0, 40);
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
}

// Desktop results carry screenshots and get the longer write limit; every other kind the short one.
TEST(Frames, WriteLimitFollowsTheKind) {
  using std::chrono::milliseconds;
  EXPECT_EQ(writeLimit(out::DesktopResult{}), milliseconds(45'000));
  const OutMsg others[] = {out::Hello{},           out::Ping{},         out::TerminalResult{},
                           out::AppActionResult{}, out::DesktopState{}, out::Unpair{},
                           out::DevicesWatch{},    out::RunToken{},     out::RunEnd{},
                           out::ChatPut{},         out::ChatDel{},      out::PanelSendAck{},
                           out::EnginesState{},    out::NotifyStat{},   out::QuickWatch{},
                           out::QuickUnwatch{},    out::Quick{},        out::Space{}};
  // index() names the failing variant alternative in the output.
  for (const OutMsg& m : others) EXPECT_EQ(writeLimit(m), milliseconds(15'000)) << m.index();
}

}  // namespace
