/*
 * Tests the line parser for the engine's JSON event stream, the classifier that turns error texts
 * into failure codes, and the builders of the engine's command line. Parameterized suites feed
 * each LinesCase's lines to a new CodexParser through feed and compare the full output list. The
 * suites are grouped into well-formed event forms, garbage that must yield nothing, and unreadable
 * lines that the guard must still flag when they could carry a tool call. Separate tests cover
 * tooLong for lines cut at a length limit, multi-megabyte lines, classifyCodex, and the argument
 * lists from codexArgs, codexFlags and codexQuote.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/outs.hpp"
#include "agent/parse/parser.hpp"
#include "agent/run/codex_flags.hpp"

namespace qb::agent {
namespace {
using namespace expect;

// Wraps an item in an event line of the given type, e.g. item("item.started", "{}") gives
// {"type":"item.started","item":{}}; itemJson is pasted raw, so tests can pass non-objects or very
// deep JSON.
std::string item(const std::string& type, const std::string& itemJson) {
  return R"({"type":")" + type + R"(","item":)" + itemJson + "}";
}
// Builds an mcp_tool_call item with result and error null; args is pasted raw, so a test can pass
// a JSON string or deep nesting in place of an object, and the default holds a URL so summaries
// have a host to show.
std::string mcp(const std::string& id, const std::string& server, const std::string& tool,
                const std::string& status,
                const std::string& args = R"({"url":"https://news.example.org/today"})") {
  return R"({"id":")" + id + R"(","type":"mcp_tool_call","server":")" + server + R"(","tool":")" +
         tool + R"(","arguments":)" + args + R"(,"result":null,"error":null,"status":")" + status +
         R"("})";
}
// text is spliced in without escaping, so callers pass only text with no quotes or backslashes.
std::string message(const std::string& id, const std::string& text) {
  return R"({"id":")" + id + R"(","type":"agent_message","text":")" + text + R"("})";
}

class CodexLines : public testing::TestWithParam<LinesCase> {};

// The whole output list is compared, so an extra or missing Out, or a wrong order, fails the case.
TEST_P(CodexLines, GiveExactlyTheirOutputs) {
  EXPECT_EQ(feed<CodexParser>(GetParam()), GetParam().want);
}

// Well-formed lines. Expected: a non-empty thread id becomes a session; turn.completed gives end()
// without usage; turn.failed and error messages are classified as in classifyCodex, and a second
// error after the first gives nothing more; command, file and search items, typeless items and MCP
// calls to another server are violations, except three resource tools of the codex server; app
// tool calls give one toolStart however many updates follow, then toolEnd with ok from the final
// status; only completed messages become text, a later one prefixed by a blank line, an empty one
// adding neither.
INSTANTIATE_TEST_SUITE_P(
    Forms, CodexLines,
    testing::Values(
        LinesCase{
            "thread_started",
            {R"({"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a53"})"},
            {session("0199a213-81c0-7800-8aa1-bbab2a035a53")}},
        LinesCase{"thread_started_empty",
                  {R"({"type":"thread.started","thread_id":""})", R"({"type":"thread.started"})"},
                  {}},
        LinesCase{"turn_started", {R"({"type":"turn.started"})"}, {}},
        LinesCase{
            "turn_completed",
            {R"({"type":"turn.completed","usage":{"input_tokens":24763,"cached_input_tokens":24448,"output_tokens":122}})"},
            {end()}},
        LinesCase{
            "turn_failed",
            {R"({"type":"turn.failed","error":{"message":"You've hit your usage limit. Try again later."}})"},
            {failure("cli_rate_limited", "You've hit your usage limit. Try again later.")}},
        LinesCase{"turn_failed_bare", {R"({"type":"turn.failed"})"}, {failure("internal", "")}},
        LinesCase{"error_reconnecting",
                  {R"({"type":"error","message":"Re-connecting... 1/5"})",
                   R"({"type":"error","message":"stream disconnected, RECONNECTING 2/5"})"},
                  {failure("internal", "Re-connecting... 1/5")}},
        LinesCase{"error_429",
                  {R"({"type":"error","message":"unexpected status 429 Too Many Requests"})"},
                  {failure("cli_rate_limited", "unexpected status 429 Too Many Requests")}},
        LinesCase{"error_401",
                  {R"({"type":"error","message":"unexpected status 401 Unauthorized"})"},
                  {failure("cli_logged_out", "unexpected status 401 Unauthorized")}},
        // The guard.
        LinesCase{
            "command_execution",
            {item(
                "item.started",
                R"({"id":"item_1","type":"command_execution","command":"bash -lc ls","status":"in_progress"})")},
            {violation("항목 command_execution")}},
        LinesCase{"file_change",
                  {item("item.completed", R"({"id":"item_2","type":"file_change","changes":[]})")},
                  {violation("항목 file_change")}},
        LinesCase{"web_search",
                  {item("item.updated", R"({"id":"item_3","type":"web_search","query":"x"})")},
                  {violation("항목 web_search")}},
        LinesCase{"item_without_type",
                  {item("item.started", "{}"), R"({"type":"item.completed"})"},
                  {violation("항목 "), violation("항목 ")}},
        LinesCase{
            "codex_resource_tool",
            {item("item.started", mcp("i", "codex", "read_mcp_resource", "in_progress", "{}")),
             item("item.completed", mcp("i", "codex", "list_mcp_resources", "completed", "{}")),
             item("item.completed",
                  mcp("i", "codex", "list_mcp_resource_templates", "completed", "{}"))},
            {}},
        LinesCase{"codex_other_tool",
                  {item("item.started", mcp("i", "codex", "shell", "in_progress", "{}"))},
                  {violation("다른 MCP codex")}},
        LinesCase{"foreign_server",
                  {item("item.started", mcp("i", "github", "create_issue", "in_progress", "{}"))},
                  {violation("다른 MCP github")}},
        LinesCase{"harmless_items",
                  {item("item.completed", R"({"id":"r","type":"reasoning","text":"**Thinking**"})"),
                   item("item.updated", R"({"id":"t","type":"todo_list","items":[]})"),
                   item("item.completed", R"({"id":"e","type":"error","message":"x"})")},
                  {}},
        // The app's tools.
        LinesCase{
            "tool_completed_at_once",
            {item("item.completed", mcp("item_5", "quorbel", "chrome_navigate", "completed"))},
            {toolStart("chrome_navigate", "news.example.org 여는 중"), toolEnd(true)}},
        LinesCase{"tool_whole_life",
                  {item("item.started", mcp("item_5", "quorbel", "chrome_navigate", "in_progress")),
                   item("item.updated", mcp("item_5", "quorbel", "chrome_navigate", "in_progress")),
                   item("item.completed", mcp("item_5", "quorbel", "chrome_navigate", "failed"))},
                  {toolStart("chrome_navigate", "news.example.org 여는 중"), toolEnd(false)}},
        LinesCase{
            "two_tools",
            {item("item.started", mcp("a", "quorbel", "desktop_wait", "in_progress", "{}")),
             item("item.started", mcp("b", "quorbel", "chrome_screenshot", "in_progress", "{}")),
             item("item.completed", mcp("b", "quorbel", "chrome_screenshot", "completed", "{}")),
             item("item.completed", mcp("a", "quorbel", "desktop_wait", "completed", "{}"))},
            {toolStart("desktop_wait", "기다리는 중"),
             toolStart("chrome_screenshot", "화면 찍는 중"), toolEnd(true), toolEnd(true)}},
        LinesCase{"tool_english",
                  {item("item.started", mcp("a", "quorbel", "chrome_navigate", "in_progress"))},
                  {toolStart("chrome_navigate", "Opening news.example.org")},
                  "en"},
        LinesCase{"tool_args_unreadable",
                  {item("item.started", mcp("a", "quorbel", "chrome_navigate", "in_progress",
                                            R"("{\"url\":\"https://x.org\"}")"))},
                  {toolStart("chrome_navigate", "페이지 새로 고치는 중")}},
        // Answer text.
        LinesCase{"two_messages",
                  {item("item.completed", message("m1", "A")),
                   item("item.completed", message("m2", "B"))},
                  {text("A"), text("\n\nB")}},
        LinesCase{
            "message_in_progress",
            {item("item.started", message("m1", "A")), item("item.updated", message("m1", "AB"))},
            {}},
        LinesCase{
            "empty_message_then_text",
            {item("item.completed", message("m1", "")), item("item.completed", message("m2", "B"))},
            {text("B")}},
        LinesCase{"other_types",
                  {R"({"type":"session.configured"})", R"({"type":"exec_command_begin"})"},
                  {}}),
    [](const auto& info) { return info.param.name; });

// Lines that are not single JSON objects, or whose members have the wrong type, are expected to
// give nothing. Unlike turn_failed_bare, a turn.failed whose error is a string gives no failure at
// all. footing_kept checks that a cut-off half line leaves no state behind, so the next whole line
// is still read.
INSTANTIATE_TEST_SUITE_P(
    Garbage, CodexLines,
    testing::Values(LinesCase{"not_json",
                              {"Reading prompt from stdin...", "", "{",
                               R"({"type":"turn.completed"} trailing)"},
                              {}},
                    LinesCase{"not_objects", {"[]", "1", "\"turn.completed\""}, {}},
                    LinesCase{"odd_members",
                              {R"({"type":"thread.started","thread_id":7})",
                               R"({"type":"error","message":{"text":"429"}})",
                               R"({"type":"turn.failed","error":"429"})"},
                              {}},
                    LinesCase{"footing_kept",
                              {"{\"type\":", item("item.completed", message("m1", "A"))},
                              {text("A")}}),
    [](const auto& info) { return info.param.name; });

// Valid JSON nested 100000 brackets deep by default; the Unreadable cases expect the parser to
// reject it as too deep rather than read it.
std::string deep(std::size_t levels = 100000) {
  return std::string(levels, '[') + std::string(levels, ']');
}
// Builds the expected violation text for an unreadable line: a fixed Korean prefix, the reason in
// parentheses, then the line's event type, or the unknown-type label when the type itself could
// not be read.
std::string unread(std::string_view why, std::string_view type) {
  return "읽지 못한 줄 (" + std::string(why) + "): " + std::string(type);
}

// Lines the parser cannot read. Items the guard checks could carry a tool call, so they are
// violations; thread, turn and error lines and the harmless items are skipped as before.
INSTANTIATE_TEST_SUITE_P(
    Unreadable, CodexLines,
    testing::Values(
        // Could carry a tool call.
        LinesCase{
            "deep_tool_arguments",
            {item("item.completed", mcp("a", "quorbel", "desktop_wait", "completed", deep()))},
            {violation(unread("너무 깊음", "item.completed"))}},
        LinesCase{"deep_foreign_tool",
                  {item("item.started", mcp("a", "github", "create_issue", "in_progress", deep()))},
                  {violation(unread("너무 깊음", "item.started"))}},
        LinesCase{"deep_command",
                  {item("item.started",
                        R"({"id":"c","type":"command_execution","command":)" + deep() + "}")},
                  {violation(unread("너무 깊음", "item.started"))}},
        LinesCase{
            "deep_before_type",
            {R"({"pad":)" + deep() + R"(,"type":"item.updated","item":{"type":"mcp_tool_call"}})"},
            {violation(unread("너무 깊음", "item.updated"))}},
        LinesCase{"item_not_object",
                  {item("item.started", R"("command_execution")")},
                  {violation(unread("모양이 다름", "item.started"))}},
        LinesCase{"server_not_text",
                  {item("item.started", R"({"type":"mcp_tool_call","server":["codex"]})")},
                  {violation(unread("모양이 다름", "item.started"))}},
        LinesCase{
            "status_not_text",
            {item(
                "item.completed",
                R"({"id":"a","type":"mcp_tool_call","server":"quorbel","tool":"desktop_wait","status":1})")},
            {violation(unread("모양이 다름", "item.completed"))}},
        LinesCase{"item_type_not_text",
                  {item("item.started", R"({"type":["agent_message"]})")},
                  {violation(unread("모양이 다름", "item.started"))}},
        LinesCase{"type_not_text",
                  {R"({"type":7,"item":{"type":"command_execution"}})"},
                  {violation(unread("모양이 다름", "종류 모름"))}},
        // Cannot carry one: skipped.
        LinesCase{"deep_message",
                  {item("item.completed",
                        R"({"id":"m","type":"agent_message","text":"A","extra":)" + deep() + "}")},
                  {}},
        LinesCase{
            "deep_reasoning",
            {item("item.completed", R"({"id":"r","type":"reasoning","text":)" + deep() + "}")},
            {}},
        LinesCase{"deep_turn", {R"({"type":"turn.completed","usage":)" + deep() + "}"}, {}},
        LinesCase{"deep_error", {R"({"type":"error","message":"429","extra":)" + deep() + "}"}, {}},
        LinesCase{"deep_without_type", {R"({"extra":)" + deep() + "}"}, {}},
        LinesCase{"message_text_not_text",
                  {item("item.completed", R"({"id":"m","type":"agent_message","text":5})")},
                  {}},
        LinesCase{"todo_items_odd",
                  {item("item.updated", R"({"id":5,"type":"todo_list","items":[]})")},
                  {}}),
    [](const auto& info) { return info.param.name; });

// Of a line longer than a run takes only the start is known: an item the guard checks, or one
// whose kind is not known yet, is a violation; any other line is skipped.
TEST(CodexParser, LinesTooLongToTake) {
  // 1000 bytes of padding carry each start past the fields that decide its case; tooLong receives
  // only this start, never a whole line.
  const std::string pad(1000, 'x');
  struct Case {
    std::string start;
    std::vector<Out> want;
  };
  // The third start has an item with no type before the cut, so its kind is unknown and it counts
  // as a violation; the fourth has no type at all and gets the unknown-type label; a message,
  // turn.failed or error start, or bare padding, is skipped.
  const std::vector<Case> cases = {
      {R"({"type":"item.completed","item":{"id":"a","type":"mcp_tool_call","server":"quorbel","tool":"chrome_screenshot","result":{"content":[{"data":")" +
           pad,
       {violation(unread("너무 긺", "item.completed"))}},
      {R"({"type":"item.started","item":{"id":"c","type":"command_execution","command":")" + pad,
       {violation(unread("너무 긺", "item.started"))}},
      {R"({"type":"item.completed","item":{"id":"m","text":")" + pad,
       {violation(unread("너무 긺", "item.completed"))}},
      {R"({"id":")" + pad, {violation(unread("너무 긺", "종류 모름"))}},
      {R"({"type":"item.completed","item":{"id":"m","type":"agent_message","text":")" + pad, {}},
      {R"({"type":"turn.failed","error":{"message":")" + pad, {}},
      {R"({"type":"error","message":")" + pad, {}},
      {pad, {}},
  };
  for (const Case& c : cases) {
    CodexParser p("ko");
    // A fresh parser per case keeps one start from affecting the next; the failure message shows
    // the first 100 bytes, enough to tell the cases apart.
    EXPECT_EQ(p.tooLong(c.start), c.want) << c.start.substr(0, 100);
  }
}

TEST(CodexParser, TakesLinesOfSeveralMegabytes) {
  CodexParser p("en");
  // 5u << 20 is 5 × 1,048,576 = 5,242,880 bytes.
  const std::string big(5u << 20, 'y');
  // This overload of line returns the outputs instead of appending to a vector, and the line has
  // no trailing newline.
  auto outs = p.line(item("item.completed", message("m1", big)));
  ASSERT_EQ(outs.size(), 1u);
  // The text must come back whole, so the message path applies no length cut even at this size.
  EXPECT_EQ(outs[0].event->text, big);
  // A tool call whose arguments carry the same padding still gives start and end, with the English
  // summary for desktop_wait.
  EXPECT_EQ(p.line(item("item.completed", mcp("x", "quorbel", "desktop_wait", "completed",
                                              R"({"pad":")" + big + "\"}"))),
            (std::vector<Out>{toolStart("desktop_wait", "Waiting"), toolEnd(true)}));
  // A non-JSON line of the same size gives nothing, as in the Garbage suite.
  EXPECT_TRUE(p.line(big).empty());
}

// Matching ignores case ("LIMIT REACHED"), rate limiting wins when both kinds appear as in "401
// and 429", and empty or unmatched text falls back to internal.
TEST(Codex, ClassifiesErrorTexts) {
  struct Case {
    std::string text, code;
  };
  // Login wording alone, such as "codex login" or "Sign In" in any case, gives cli_logged_out
  // without a status number.
  for (const Case& c : std::vector<Case>{{"You've hit your usage limit", "cli_rate_limited"},
                                         {"Rate limit reached for gpt-5", "cli_rate_limited"},
                                         {"unexpected status 429", "cli_rate_limited"},
                                         {"Quota exceeded", "cli_rate_limited"},
                                         {"LIMIT REACHED", "cli_rate_limited"},
                                         {"401 and 429", "cli_rate_limited"},
                                         {"unexpected status 401", "cli_logged_out"},
                                         {"Unauthorized", "cli_logged_out"},
                                         {"Not logged in", "cli_logged_out"},
                                         {"run `codex login`", "cli_logged_out"},
                                         {"Please Sign In again", "cli_logged_out"},
                                         {"no rollout found for thread id", "internal"},
                                         {"", "internal"}})
    EXPECT_EQ(classifyCodex(c.text), c.code) << c.text;
}

// A status counts only as a number of its own: log timestamps, ids and other numbers often
// hold the same digits.
TEST(Codex, StatusCodesOnlyAsWholeNumbers) {
  struct Case {
    std::string text, code;
  };
  // Digits that merely contain 429 or 401, inside fractional seconds, hex ids, a uuid, pid 401234,
  // exit code 14290 or file_429, must not match; a number after a dot as in "1.401" does not
  // count, while a trailing period as in "status 429." or punctuation as in "(429):" and
  // "status=429," still does.
  for (const Case& c : std::vector<Case>{
           // Real status lines.
           {"unexpected status 429 Too Many Requests", "cli_rate_limited"},
           {"HTTP 429", "cli_rate_limited"},
           {"429", "cli_rate_limited"},
           {"status=429, retrying", "cli_rate_limited"},
           {"error (429): slow down", "cli_rate_limited"},
           {"stream error: status 429.", "cli_rate_limited"},
           {"ERROR codex_core: status 401: expired", "cli_logged_out"},
           {"http/1.1 401 unauthorized", "cli_logged_out"},
           {"got 401", "cli_logged_out"},
           // The same digits inside something else.
           {"2026-01-01T10:00:00.123429Z ERROR codex_core::exec: stream ended", "internal"},
           {"2026-01-01T10:00:00.123401Z WARN reconnect", "internal"},
           {"2026-01-01 10:00:00.429 ERROR failed", "internal"},
           {"request id req_4291ab failed", "internal"},
           {"request id 8f429c0e failed", "internal"},
           {"thread 019a4290-0000-7000 ended", "internal"},
           {"took 1.401 s", "internal"},
           {"exit code 14290", "internal"},
           {"pid 401234 ended", "internal"},
           {"file_429.txt missing", "internal"},
           // A real status next to a stray one still counts.
           {"at 10:00:00.123429Z: unexpected status 401", "cli_logged_out"}})
    EXPECT_EQ(classifyCodex(c.text), c.code) << c.text;
}

// New conversation: the first seven arguments set the read-only sandbox with -s and the working
// directory with -C, then come the codexFlags entries, then "-" as the last argument; the size
// check proves nothing else is added when model and images are empty.
TEST(CodexArgs, NewConversation) {
  auto a = codexArgs("", "", {}, "/home/u/.quorbel/engines/work", "Prompt");
  std::vector<std::string> head(a.begin(), a.begin() + 7);
  EXPECT_EQ(head,
            (std::vector<std::string>{"exec", "--json", "-s", "read-only", "--skip-git-repo-check",
                                      "-C", "/home/u/.quorbel/engines/work"}));
  // codexFlags is called with the same prompt, so the equal range shows the prompt is carried
  // inside the flags.
  std::vector<std::string> flags = codexFlags("Prompt");
  EXPECT_TRUE(std::equal(flags.begin(), flags.end(), a.begin() + 7));
  EXPECT_EQ(a.size(), 7 + flags.size() + 1);
  EXPECT_EQ(a.back(), "-");
}

// Resumed conversation: the sandbox is set through a -c config value rather than -s, and after the
// flags come the model, the image flags in the given order, the thread id, then "-".
TEST(CodexArgs, ContinuedConversationWithModelAndImages) {
  const std::vector<std::string> images = {"--image=/tmp/quorbel-img-1/img-1.png",
                                           "--image=/tmp/quorbel-img-1/img-2.jpg"};
  auto a = codexArgs("0199a213-thread", "gpt-5.5", images, "/work", "P");
  std::vector<std::string> head(a.begin(), a.begin() + 6);
  EXPECT_EQ(head, (std::vector<std::string>{"exec", "resume", "--json", "--skip-git-repo-check",
                                            "-c", R"(sandbox_mode="read-only")"}));
  std::vector<std::string> flags = codexFlags("P");
  EXPECT_TRUE(std::equal(flags.begin(), flags.end(), a.begin() + 6));
  std::vector<std::string> tail(a.begin() + 6 + flags.size(), a.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"-m", "gpt-5.5", images[0], images[1],
                                            "0199a213-thread", "-"}));
  // -C is absent on resume even though a working directory was passed.
  EXPECT_EQ(std::count(a.begin(), a.end(), "-C"), 0);
}

// 17 features each take a --disable pair, 34 entries, then three -c pairs add 6 more, 40 in all.
TEST(CodexFlags, DisableEverythingButTheAppsTools) {
  // The prompt holds a newline, double quotes and a backslash so the developer_instructions value
  // checks escaping.
  auto f = codexFlags("줄 하나\n\"둘\" \\ 셋");
  ASSERT_EQ(f.size(), 17u * 2 + 6);
  const std::vector<std::string> features = {
      "shell_tool",   "unified_exec",   "view_image", "browser_use",      "browser_use_external",
      "computer_use", "apps",           "plugins",    "image_generation", "hooks",
      "goals",        "in_app_browser", "sleep_tool", "tool_suggest",     "remote_plugin",
      "multi_agent",  "multi_agent_v2"};
  for (std::size_t i = 0; i < features.size(); ++i) {
    EXPECT_EQ(f[2 * i], "--disable");
    EXPECT_EQ(f[2 * i + 1], features[i]);
  }
  // Index 34 is just past the 17 disable pairs.
  std::vector<std::string> tail(f.begin() + 34, f.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "-c", R"(web_search="disabled")", "-c",
                      R"(developer_instructions="줄 하나\n\"둘\" \\ 셋")", "-c",
                      R"(mcp_servers.quorbel.default_tools_approval_mode="approve")"}));
}

TEST(CodexFlags, QuotesControlCharacters) {
  EXPECT_EQ(codexQuote(std::string("a\tb\rc\x01\x1f\x7f"
                                   "d\b\f",
                                   11)),
            R"("a\tb\rc\u0001\u001F\u007Fd\b\f")");
  EXPECT_EQ(codexQuote(""), R"("")");
  // Non-ASCII UTF-8 and an apostrophe pass through unchanged; only the surrounding quotes are
  // added.
  EXPECT_EQ(codexQuote("é—'"), "\"é—'\"");
}

}  // namespace
}  // namespace qb::agent
