#pragma once
// Engine output parsers. Each engine prints one JSON object per output line; a parser turns a
// line into what the run driver acts on: events for the chat, the conversation id, the end
// marker with token counts, failures, and guard violations. The guard exists because an
// engine runs with the app's MCP server as its only tool source: any other tool or server
// that shows up means the run is not under control and must be killed at once.
//
// A parser never fails: lines that are not JSON and types it does not know give nothing. A line
// it cannot read (nested too deeply, too long, or with a member of an unexpected shape) gives
// nothing either, unless the line could carry a tool call: the guard cannot check that call,
// so the line is a violation. A new parser is made for every run.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/parse/event.hpp"

namespace qb::agent {

// Prefix of the app's tools as the engines name them, and the name of the app's MCP server.
inline constexpr std::string_view kToolPrefix = "mcp__quorbel__";
inline constexpr std::string_view kServerName = "quorbel";

// One parser output; normally one field is set.
struct Out {
  std::optional<Event> event;  // pass to the sink
  std::string session;         // the engine's conversation id
  std::string violation;       // guard violation: log it, kill the engine, fail guard_failed
  std::string fail;            // failure code
  std::string detail;          // text that goes with `fail`
  bool end = false;            // the engine's end marker: the answer is complete
  std::optional<Usage> usage;  // token counts of the run
  friend bool operator==(const Out&, const Out&) = default;
};

class LineParser {
 public:
  virtual ~LineParser() = default;
  // Appends the outputs of one line (with or without its line feed) to `outs`.
  virtual void line(std::string_view bytes, std::vector<Out>& outs) = 0;
  std::vector<Out> line(std::string_view bytes) {
    std::vector<Out> outs;
    line(bytes, outs);
    return outs;
  }
  // A line longer than the run takes, of which only `start` is known.
  virtual void tooLong(std::string_view start, std::vector<Out>& outs) = 0;
  std::vector<Out> tooLong(std::string_view start) {
    std::vector<Out> outs;
    tooLong(start, outs);
    return outs;
  }
};

namespace detail {
class JsonLines;
}

// Claude Code's stream-json output (with partial messages). `lang` "en" gives English tool
// summaries, anything else Korean.
class ClaudeParser final : public LineParser {
 public:
  explicit ClaudeParser(std::string lang);
  ~ClaudeParser() override;
  using LineParser::line;
  using LineParser::tooLong;
  void line(std::string_view bytes, std::vector<Out>& outs) override;
  void tooLong(std::string_view start, std::vector<Out>& outs) override;

 private:
  void parse(std::string_view bytes, std::vector<Out>& outs);
  std::string lang_;
  std::unique_ptr<detail::JsonLines> json_;
};

// `codex exec --json` output.
class CodexParser final : public LineParser {
 public:
  explicit CodexParser(std::string lang);
  ~CodexParser() override;
  using LineParser::line;
  using LineParser::tooLong;
  void line(std::string_view bytes, std::vector<Out>& outs) override;
  void tooLong(std::string_view start, std::vector<Out>& outs) override;

 private:
  void parse(std::string_view bytes, std::vector<Out>& outs);
  std::string lang_;
  std::set<std::string, std::less<>> started_;  // item ids whose tool_start has been sent
  bool wroteAny_ = false;                       // answer text has been sent
  std::unique_ptr<detail::JsonLines> json_;
};

// Failure code of a Claude Code error text: cli_logged_out, cli_rate_limited or internal.
std::string_view classifyClaudeText(std::string_view text);
// Failure code of a Codex error text: cli_rate_limited, cli_logged_out or internal.
std::string_view classifyCodex(std::string_view text);
// The value of a raw JSON text when it is a JSON string, else empty.
std::string stringOf(std::string_view rawJson);

}  // namespace qb::agent
