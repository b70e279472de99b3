/*
 * Checks how applyEvent folds a stream of agent events into a chat's item list. Text deltas grow a
 * trailing assistant item, tool starts and ends open and close tool items, and error, steered and
 * compacted events append items of their own; other types leave the list alone. fold replays a
 * sequence onto a starting list the way a live chat would.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appchat/items.hpp"

namespace qb::appchat {
namespace {

agent::Event delta(std::string t) { return {.type = "text_delta", .text = std::move(t)}; }
agent::Event toolStart(std::string name, std::string summary = "") {
  return {.type = "tool_start", .name = std::move(name), .summary = std::move(summary)};
}
// An ok of nullopt stands for an end with no outcome, which the fold records as failed.
agent::Event toolEnd(std::optional<bool> ok) { return {.type = "tool_end", .ok = ok}; }

// items is taken by value, so each case folds onto its own copy.
std::vector<Item> fold(const std::vector<agent::Event>& evs, std::vector<Item> items = {}) {
  for (const auto& e : evs) applyEvent(items, e);
  return items;
}

Item assistant(std::string t) { return {.kind = "assistant", .text = std::move(t)}; }
Item tool(std::string name, std::optional<bool> ok, std::string summary = "") {
  return {.kind = "tool", .name = std::move(name), .summary = std::move(summary), .ok = ok};
}

TEST(Apply, FoldsEventSequences) {
  struct Case {
    const char* name;
    std::vector<agent::Event> events;
    std::vector<Item> want;
  };
  // A tool end closes the newest call whose outcome is still unset. In the second-end case, "two"
  // is already closed, so the false lands on "one". A delta after any non-assistant item starts a
  // new answer instead of extending an earlier one.
  const Case cases[] = {
      {"deltas merge into one answer",
       {delta("Hel"), delta("lo"), delta(" 세계")},
       {assistant("Hello 세계")}},
      {"a tool call splits the answer",
       {delta("a"), toolStart("chrome_navigate", "열기"), delta("b"), delta("c")},
       {assistant("a"), tool("chrome_navigate", std::nullopt, "열기"), assistant("bc")}},
      {"tool end marks the latest open call",
       {toolStart("one"), toolStart("two"), toolEnd(false)},
       {tool("one", std::nullopt), tool("two", false)}},
      {"second end reaches back past the closed call",
       {toolStart("one"), toolStart("two"), toolEnd(true), toolEnd(false)},
       {tool("one", false), tool("two", true)}},
      {"end without outcome counts as failed",
       {toolStart("x"), toolEnd(std::nullopt)},
       {tool("x", false)}},
      {"end with nothing open changes nothing", {delta("a"), toolEnd(true)}, {assistant("a")}},
      {"error appends an error item",
       {delta("a"), {.type = "error", .code = "timeout", .detail = "느림"}},
       {assistant("a"), {.kind = "error", .code = "timeout", .detail = "느림"}}},
      {"done changes nothing", {delta("a"), {.type = "done", .finished = true}}, {assistant("a")}},
      {"unknown types change nothing", {{.type = "session"}, {.type = ""}}, {}},
      {"steered appends a user item, the next delta a new answer",
       {delta("a"), {.type = "steered", .text = "more"}, delta("b")},
       {assistant("a"), {.kind = "user", .text = "more"}, assistant("b")}},
      {"compacted appends a bare item",
       {{.type = "compacted", .text = "ignored", .name = "n"}},
       {{.kind = "compacted"}}},
      {"a delta after an error starts a new answer",
       {delta("a"), {.type = "error", .code = "internal"}, delta("b")},
       {assistant("a"), {.kind = "error", .code = "internal"}, assistant("b")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fold(c.events), c.want);
  }
}

TEST(Apply, DeltaExtendsOnlyTheLastItem) {
  // An earlier assistant item stays as it was, even when a tool call closed since.
  std::vector<Item> items = {assistant("old"), tool("t", true)};
  // The last item is a tool, so the delta appends a new assistant item and "old" is left
  // unchanged.
  applyEvent(items, delta("new"));
  EXPECT_EQ(items, (std::vector<Item>{assistant("old"), tool("t", true), assistant("new")}));
}

}  // namespace
}  // namespace qb::appchat
