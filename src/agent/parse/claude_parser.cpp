// Claude Code's stream-json lines.

#include <boost/json/parse.hpp>

#include "agent/parse/json_line.hpp"
#include "agent/parse/json_outline.hpp"
#include "agent/parse/parser.hpp"
#include "agent/parse/summary.hpp"
#include "base/json_read.hpp"

namespace qb::agent {
namespace json = boost::json;
using base::JsonFields;
using detail::text;

namespace {

// Error names the engine reports, and the failure they mean; empty for any other name.
std::string_view codeOfError(std::string_view name) {
  if (name == "rate_limit" || name == "billing_error") return kCliRateLimited;
  if (name == "model_not_found") return kModelUnavailable;
  if (name == "authentication_failed") return kCliLoggedOut;
  return {};
}

std::string_view stringValue(const json::value* v) {
  return (v && v->is_string()) ? std::string_view(v->get_string()) : std::string_view{};
}

// Token counts, only when all four are there, whole and none is negative. Counts of another
// shape leave the usage out, not the line: the end marker they come with still counts.
std::optional<Usage> usageOf(const json::object* line) {
  JsonFields f;
  const json::object* u = f.obj(line, "usage");
  auto in = f.integer(u, "input_tokens");
  auto cw = f.integer(u, "cache_creation_input_tokens");
  auto cr = f.integer(u, "cache_read_input_tokens");
  auto out = f.integer(u, "output_tokens");
  if (!f.ok || !in || !cw || !cr || !out || *in < 0 || *cw < 0 || *cr < 0 || *out < 0)
    return std::nullopt;
  return Usage{*in, *cw, *cr, *out};
}

// One content block of a message.
struct Block {
  std::string_view type, text, name;
  const json::object* input = nullptr;
  bool isError = false;
};

// The blocks of `message.content`; nullopt when it is not a list of blocks.
std::optional<std::vector<Block>> blocksOf(const json::value* content) {
  if (!content || !content->is_array()) return std::nullopt;
  std::vector<Block> blocks;
  blocks.reserve(content->get_array().size());
  for (const json::value& v : content->get_array()) {
    Block b;
    if (v.is_object()) {
      JsonFields f;
      const json::object* o = &v.get_object();
      b.type = f.str(o, "type");
      b.text = f.str(o, "text");
      b.name = f.str(o, "name");
      b.input = f.obj(o, "input");
      b.isError = f.boolean(o, "is_error");
      if (!f.ok) return std::nullopt;
    } else if (!v.is_null()) {
      return std::nullopt;
    }
    blocks.push_back(b);
  }
  return blocks;
}

Out event(Event e) {
  Out o;
  o.event = std::move(e);
  return o;
}
Out violation(std::string v) {
  Out o;
  o.violation = std::move(v);
  return o;
}
Out failure(std::string_view code, std::string detail) {
  Out o;
  o.fail = std::string(code);
  o.detail = std::move(detail);
  return o;
}

const json::object& noArgs() {
  static const json::object kEmpty;
  return kEmpty;
}

// Whether a line the parser could not read might carry a tool call, judged from its outline:
// assistant messages with content (tool_use blocks), stream events that may start a block, and
// the init line with its tools and servers. A type that cannot be read could be any of them.
// Everything else (user messages with tool results, results, retries, rate limits, unknown
// types) carries none, and is skipped as any unreadable line is.
bool mayCarryTool(const detail::Outline& o) {
  using Seen = detail::Outline::Seen;
  const auto type = o.at("type");
  if (type.seen != Seen::kText) return type.seen == Seen::kUnknown;
  if (type.text == "assistant") return o.at("message.content").seen == Seen::kUnknown;
  if (type.text == "stream_event") {
    const auto ev = o.at("event.type");
    return ev.seen == Seen::kUnknown ||
           (ev.seen == Seen::kText && ev.text == "content_block_start");
  }
  if (type.text == "system") {
    const auto sub = o.at("subtype");
    return sub.seen == Seen::kUnknown || (sub.seen == Seen::kText && sub.text == "init");
  }
  return false;
}

void unreadable(std::string_view bytes, std::string_view why, std::vector<Out>& outs) {
  const detail::Outline o(bytes, {"type", "subtype", "message.content", "event.type"});
  if (o.object() && mayCarryTool(o))
    outs.push_back(violation(detail::unreadable(why, o.at("type"))));
}

}  // namespace

ClaudeParser::ClaudeParser(std::string lang)
    : lang_(std::move(lang)), json_(std::make_unique<detail::JsonLines>()) {}
ClaudeParser::~ClaudeParser() = default;

void ClaudeParser::line(std::string_view bytes, std::vector<Out>& outs) {
  // Nothing escapes a parser: a line that cannot be handled (memory exhausted) gives nothing.
  const std::size_t before = outs.size();
  try {
    parse(bytes, outs);
  } catch (const std::exception&) {
    outs.resize(before);
  }
}

void ClaudeParser::tooLong(std::string_view start, std::vector<Out>& outs) {
  const std::size_t before = outs.size();
  try {
    unreadable(start, detail::kTooLong, outs);
  } catch (const std::exception&) {
    outs.resize(before);
  }
}

void ClaudeParser::parse(std::string_view bytes, std::vector<Out>& outs) {
  const auto read = json_->read(bytes);
  if (read.refused) return unreadable(bytes, detail::kTooDeep, outs);
  const json::object* o = read.object;
  if (!o) return;

  // Every member this parser knows is read first, so a line with one of them in an odd shape is
  // skipped as a whole rather than half understood.
  JsonFields f;
  std::string_view type = f.str(o, "type");
  std::string_view subtype = f.str(o, "subtype");
  const json::array* tools = f.arr(o, "tools");
  const json::array* servers = f.arr(o, "mcp_servers");
  std::optional<std::int64_t> attempt = f.integer(o, "attempt");
  const json::value* error = JsonFields::get(o, "error");
  const json::object* ev = f.obj(o, "event");
  std::string_view evType = f.str(ev, "type");
  const json::object* block = f.obj(ev, "content_block");
  std::string_view blockType = f.str(block, "type");
  std::string_view blockName = f.str(block, "name");
  const json::object* delta = f.obj(ev, "delta");
  std::string_view deltaType = f.str(delta, "type");
  std::string_view deltaText = f.str(delta, "text");
  const json::object* message = f.obj(o, "message");
  const json::value* content = JsonFields::get(message, "content");
  std::string_view rateStatus = f.str(f.obj(o, "rate_limit_info"), "status");
  bool isError = f.boolean(o, "is_error");
  std::string_view result = f.str(o, "result");
  std::optional<Usage> usage = usageOf(o);
  std::vector<std::string_view> toolNames, serverNames;
  if (tools)
    for (const json::value& t : *tools) {
      if (t.is_string())
        toolNames.push_back(t.get_string());
      else if (t.is_null())
        toolNames.push_back({});
      else
        f.ok = false;
    }
  if (servers)
    for (const json::value& s : *servers) {
      if (s.is_object())
        serverNames.push_back(f.str(&s.get_object(), "name"));
      else if (s.is_null())
        serverNames.push_back({});
      else
        f.ok = false;
    }
  if (!f.ok) return unreadable(bytes, detail::kOddShape, outs);

  if (type == "stream_event") {
    if (evType == "content_block_delta" && deltaType == "text_delta" && !deltaText.empty())
      outs.push_back(event(Event{.type = std::string(kTextDelta), .text = text(deltaText)}));
    else if (evType == "content_block_start" && blockType == "tool_use" &&
             !blockName.starts_with(kToolPrefix))
      outs.push_back(violation("도구 " + text(blockName)));
    return;
  }
  if (type == "assistant") {
    auto blocks = blocksOf(content);
    if (std::string_view code = codeOfError(stringValue(error)); !code.empty()) {
      std::string detail;
      if (blocks)
        for (const Block& b : *blocks)
          if (b.type == "text" && !b.text.empty()) {
            if (!detail.empty()) detail += ' ';
            detail += b.text;
          }
      outs.push_back(failure(code, text(detail)));
      return;
    }
    if (!blocks) {
      // Content as plain text holds no blocks; any other shape might hide a tool_use.
      if (content && !content->is_string()) unreadable(bytes, detail::kOddShape, outs);
      return;
    }
    std::vector<Out> mine;
    for (const Block& b : *blocks) {
      if (b.type != "tool_use") continue;
      if (!b.name.starts_with(kToolPrefix)) {
        outs.push_back(
            violation("도구 " + text(b.name)));  // what came before it on this line is dropped
        return;
      }
      std::string name = text(b.name.substr(kToolPrefix.size()));
      std::string summary = toolSummary(name, b.input ? *b.input : noArgs(), lang_);
      mine.push_back(event(Event{.type = std::string(kToolStart),
                                 .name = std::move(name),
                                 .summary = std::move(summary)}));
    }
    for (Out& m : mine) outs.push_back(std::move(m));
    return;
  }
  if (type == "user") {
    auto blocks = blocksOf(content);
    if (!blocks) return;
    for (const Block& b : *blocks)
      if (b.type == "tool_result")
        outs.push_back(event(Event{.type = std::string(kToolEnd), .ok = !b.isError}));
    return;
  }
  if (type == "result") {
    Out out;
    if (isError) {
      out = failure(classifyClaudeText(result), text(result));
    } else {
      out.end = true;
    }
    out.usage = usage;
    outs.push_back(std::move(out));
    return;
  }
  if (type == "system" && subtype == "init") {
    for (std::string_view t : toolNames)
      if (!t.starts_with(kToolPrefix)) {
        outs.push_back(violation("init 도구 " + text(t)));
        return;
      }
    for (std::string_view s : serverNames)
      if (s != kServerName) {
        outs.push_back(violation("init 서버 " + text(s)));
        return;
      }
    return;
  }
  if (type == "system" && subtype == "api_retry") {
    std::string_view code = codeOfError(stringValue(error));
    if (!code.empty() && (code == kCliLoggedOut || attempt.value_or(0) >= 2))
      outs.push_back(failure(code, {}));
    return;
  }
  if (type == "rate_limit_event" && rateStatus == "rejected")
    outs.push_back(failure(kCliRateLimited, {}));
}

std::string stringOf(std::string_view rawJson) {
  json::error_code ec;
  json::value v = json::parse(rawJson, ec);
  if (ec || !v.is_string()) return {};
  return text(v.get_string());
}

}  // namespace qb::agent
