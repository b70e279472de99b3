/*
 * Checks the JSON form of chat records: `toJson` for items, summaries, views and steered messages,
 * the exact text of `encodeChat`, round trips through `decodeChat`, and which inputs `decodeChat`
 * rejects. Expected strings are compared byte for byte, so member order and which members appear
 * for each kind are part of what is tested. Decoding ignores unknown members and reads nulls as
 * defaults. It turns any wrong shape or type, or invalid UTF-8, into the single `kBrokenChat`
 * error.
 */
#include "appchat/records.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

namespace qb::appchat {
namespace {
namespace json = boost::json;

// Serializes whatever `toJson` returns, so a test sees the exact text, member order included.
template <class T>
std::string written(const T& v) {
  return json::serialize(toJson(v));
}

// `kPicJson` is what `toJson` writes for `kPic`, members in this order; both are reused by the
// item and steered tests.
const AttachMeta kPic{"img-1", "cat.png", "image/png", 2048, 640, 480};
const char* kPicJson =
    R"({"id":"img-1","name":"cat.png","type":"image/png","size":2048,"width":640,"height":480})";

TEST(Records, ItemWrittenForms) {
  struct Case {
    const char* name;
    Item item;
    std::string want;
  };
  // Each kind writes only its own members. A tool item always writes name, summary and ok, with ok
  // null while running. An assistant item writes only text, and an error item writes code, plus
  // detail only when it is nonempty. Compacted and unknown kinds write only kind. Fields set for
  // other kinds are dropped.
  const Case cases[] = {
      {"tool running",
       {.kind = "tool", .text = "x", .name = "nav", .summary = "열기"},
       R"({"kind":"tool","name":"nav","summary":"열기","ok":null})"},
      {"tool done",
       {.kind = "tool", .name = "nav", .summary = "s", .ok = true},
       R"({"kind":"tool","name":"nav","summary":"s","ok":true})"},
      {"tool failed, empty texts kept",
       {.kind = "tool", .ok = false},
       R"({"kind":"tool","name":"","summary":"","ok":false})"},
      {"assistant empty text", {.kind = "assistant"}, R"({"kind":"assistant","text":""})"},
      {"assistant ignores tool fields",
       {.kind = "assistant", .text = "hi", .name = "n", .ok = true, .code = "c"},
       R"({"kind":"assistant","text":"hi"})"},
      {"user with pictures",
       {.kind = "user", .text = "", .attachments = {kPic}},
       std::string(R"({"kind":"user","text":"","attachments":[)") + kPicJson + "]}"},
      {"error with detail",
       {.kind = "error", .text = "x", .code = "timeout", .detail = "d"},
       R"({"kind":"error","code":"timeout","detail":"d"})"},
      {"error without detail", {.kind = "error"}, R"({"kind":"error","code":""})"},
      {"compacted", {.kind = "compacted", .text = "x", .ok = true}, R"({"kind":"compacted"})"},
      {"unknown kind", {.kind = "thought", .text = "x"}, R"({"kind":"thought"})"},
      {"bad UTF-8 repaired",
       {.kind = "assistant",
        .text = "a\xFF"
                "b"},
       "{\"kind\":\"assistant\",\"text\":\"a\xEF\xBF\xBD"
       "b\"}"},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure reported inside this iteration.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.item), c.want);
  }
}

TEST(Records, ChatWrittenForm) {
  // With model, session and stopped empty, those members are left out, while items, created,
  // updated and have are always written, have here as 0.
  Chat c{.id = "abc", .engine = "claude", .title = "t", .items = {}, .created = 1, .updated = 2};
  EXPECT_EQ(
      encodeChat(c),
      R"({"id":"abc","engine":"claude","title":"t","items":[],"created":1,"updated":2,"have":0})");

  // Once set, model goes after engine, session after title, and stopped last.
  c.model = "claude-opus";
  c.session = "s-1";
  c.items = {{.kind = "user", .text = "q"}, {.kind = "assistant", .text = "a"}};
  c.have = 1;
  c.stopped = "full";
  c.created = 1'700'000'000'000;
  EXPECT_EQ(encodeChat(c),
            R"({"id":"abc","engine":"claude","model":"claude-opus","title":"t","session":"s-1",)"
            R"("items":[{"kind":"user","text":"q"},{"kind":"assistant","text":"a"}],)"
            R"("created":1700000000000,"updated":2,"have":1,"stopped":"full"})");
}

TEST(Records, SummaryViewAndSteered) {
  // Korean text comes out as raw UTF-8, not as escapes.
  Summary s{.id = "c1", .engine = "codex", .title = "제목", .updated = 5, .running = true};
  EXPECT_EQ(written(s),
            R"({"id":"c1","engine":"codex","title":"제목","updated":5,"running":true})");
  s.model = "gpt";
  s.running = false;
  EXPECT_EQ(
      written(s),
      R"({"id":"c1","engine":"codex","model":"gpt","title":"제목","updated":5,"running":false})");

  View v;
  // Assigning through the `Summary` base fills only the summary part; a view writes items after it
  // even when empty.
  static_cast<Summary&>(v) = s;
  EXPECT_EQ(
      written(v),
      R"({"id":"c1","engine":"codex","model":"gpt","title":"제목","updated":5,"running":false,"items":[]})");
  v.items = {{.kind = "tool", .name = "n"}};
  EXPECT_EQ(
      written(v),
      R"({"id":"c1","engine":"codex","model":"gpt","title":"제목","updated":5,"running":false,)"
      R"("items":[{"kind":"tool","name":"n","summary":"","ok":null}]})");

  // `makeSteered` drops text when it is empty and attachments when the list is empty.
  EXPECT_EQ(written(makeSteered("hi", {})), R"({"type":"steered","text":"hi"})");
  EXPECT_EQ(written(makeSteered("", {kPic})),
            std::string(R"({"type":"steered","attachments":[)") + kPicJson + "]}");
}

TEST(Records, ChatRoundTrip) {
  // The values stress the round trip: an emoji, a negative created, and updated at 2^53+1, which a
  // double cannot hold exactly, so it must be read as an integer. The chat also has one tool item
  // with ok unset and one with ok false.
  Chat c{.id = "Zx_9-",
         .engine = "codex",
         .model = "m",
         .title = "사진 2장",
         .session = "sess",
         .items = {{.kind = "user", .text = "😀", .attachments = {kPic}},
                   {.kind = "tool", .name = "n", .summary = "s"},
                   {.kind = "tool", .name = "n2", .summary = "s2", .ok = false},
                   {.kind = "assistant", .text = ""},
                   {.kind = "error", .code = "app_closed"},
                   {.kind = "compacted"}},
         .created = -5,
         .updated = 9'007'199'254'740'993,
         .have = 3,
         .stopped = "gone"};
  auto back = decodeChat(encodeChat(c));
  ASSERT_TRUE(back) << back.error().text();
  // Equality needs every member back, so each kind's written members must be enough to rebuild the
  // item.
  EXPECT_EQ(*back, c);
}

TEST(Records, DecodeChatIsLenientAboutExtrasStrictAboutShape) {
  // Unknown members at both levels are ignored, a null model reads as empty, and a null item reads
  // as a default `Item`.
  auto ok = decodeChat(
      R"({"id":"a","items":[{"kind":"user","text":"x","extra":[1,2]},null],"future":{"x":1},)"
      R"("model":null,"have":2})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->id, "a");
  EXPECT_EQ(ok->model, "");
  EXPECT_EQ(ok->have, 2);
  ASSERT_EQ(ok->items.size(), 2u);
  EXPECT_EQ(ok->items[0], (Item{.kind = "user", .text = "x"}));
  EXPECT_EQ(ok->items[1], Item{});

  // Each of these fails on shape rather than content. They include a fractional have, a string
  // created, an updated past the int64 range, a non-object item, a string ok, attachments as an
  // object, and a non-UTF-8 id.
  const char* broken[] = {
      "",
      "not json",
      R"({"id":"a","items":[])",  // cut short
      R"([])",
      R"({"id":"a"})",  // no items
      R"({"id":"a","items":null})",
      R"({"id":"a","items":{}})",
      R"({"id":7,"items":[]})",
      R"({"id":"a","items":[],"have":1.5})",
      R"({"id":"a","items":[],"created":"1"})",
      R"({"id":"a","items":[],"updated":18446744073709551615})",
      R"({"id":"a","items":[7]})",
      R"({"id":"a","items":[{"kind":"tool","ok":"yes"}]})",
      R"({"id":"a","items":[{"kind":"user","attachments":{}}]})",
      R"({"id":"a","items":[{"kind":"user","attachments":[{"size":"big"}]}]})",
      "{\"id\":\"a\xFF\",\"items\":[]}",  // not UTF-8
  };
  for (const char* text : broken) {
    auto r = decodeChat(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().is(kBrokenChat)) << text;
    // Every cause yields the same message.
    EXPECT_EQ(r.error().text(), "broken chat file");
  }
}

TEST(Records, ItemReadsEveryMemberWhateverItsKind) {
  // Reading keeps every member, whatever the kind, unlike the per-kind selection made when
  // writing.
  auto it = itemFromJson(json::parse(
      R"({"kind":"error","text":"t","name":"n","summary":"s","ok":true,"code":"c","detail":"d"})"));
  ASSERT_TRUE(it);
  EXPECT_EQ(*it, (Item{.kind = "error",
                       .text = "t",
                       .name = "n",
                       .summary = "s",
                       .ok = true,
                       .code = "c",
                       .detail = "d"}));
  // A null ok reads as an empty optional, the running state.
  auto nullOk = itemFromJson(json::parse(R"({"kind":"tool","ok":null})"));
  ASSERT_TRUE(nullOk);
  EXPECT_FALSE(nullOk->ok.has_value());
}

}  // namespace
}  // namespace qb::appchat
