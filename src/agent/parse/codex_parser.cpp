// `codex exec --json` lines, with the guard: only the app's MCP tools (and Codex's own reading
// of MCP resources) may appear; any other item means Codex acted on its own.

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

bool allowedCodexTool(std::string_view tool) {
  return tool == "list_mcp_resources" || tool == "list_mcp_resource_templates" ||
         tool == "read_mcp_resource";
}

Out event(Event e) {
  Out o;
  o.event = std::move(e);
  return o;
}

const json::object& noArgs() {
  static const json::object kEmpty;
  return kEmpty;
}

bool harmlessItem(std::string_view type) {
  return type == "agent_message" || type == "reasoning" || type == "todo_list" || type == "error";
}

// Whether a line the parser could not read might carry a tool call, judged from its outline:
// every item the guard checks, that is any item but the harmless kinds; a type that cannot be
// read could be one. Thread, turn and error lines carry none, and are skipped as any unreadable
// line is.
bool mayCarryTool(const detail::Outline& o) {
  using Seen = detail::Outline::Seen;
  const auto type = o.at("type");
  if (type.seen != Seen::kText) return type.seen == Seen::kUnknown;
  if (type.text != "item.started" && type.text != "item.updated" && type.text != "item.completed")
    return false;
  const auto item = o.at("item.type");
  return !(item.seen == Seen::kText && harmlessItem(item.text));
}

void unreadable(std::string_view bytes, std::string_view why, std::vector<Out>& outs) {
  const detail::Outline o(bytes, {"type", "item.type"});
  if (!o.object() || !mayCarryTool(o)) return;
  Out out;
  out.violation = detail::unreadable(why, o.at("type"));
  outs.push_back(std::move(out));
}

}  // namespace

CodexParser::CodexParser(std::string lang)
    : lang_(std::move(lang)), json_(std::make_unique<detail::JsonLines>()) {}
CodexParser::~CodexParser() = default;

void CodexParser::line(std::string_view bytes, std::vector<Out>& outs) {
  // Nothing escapes a parser: a line that cannot be handled (memory exhausted) gives nothing.
  const std::size_t before = outs.size();
  try {
    parse(bytes, outs);
  } catch (const std::exception&) {
    outs.resize(before);
  }
}

void CodexParser::tooLong(std::string_view start, std::vector<Out>& outs) {
  const std::size_t before = outs.size();
  try {
    unreadable(start, detail::kTooLong, outs);
  } catch (const std::exception&) {
    outs.resize(before);
  }
}

void CodexParser::parse(std::string_view bytes, std::vector<Out>& outs) {
  const auto read = json_->read(bytes);
  if (read.refused) return unreadable(bytes, detail::kTooDeep, outs);
  const json::object* o = read.object;
  if (!o) return;

  JsonFields f;
  std::string_view type = f.str(o, "type");
  std::string_view threadId = f.str(o, "thread_id");
  std::string_view message = f.str(o, "message");
  std::string_view errorMessage = f.str(f.obj(o, "error"), "message");
  const json::object* item = f.obj(o, "item");
  std::string_view id = f.str(item, "id");
  std::string_view itemType = f.str(item, "type");
  std::string_view itemText = f.str(item, "text");
  std::string_view server = f.str(item, "server");
  std::string_view tool = f.str(item, "tool");
  std::string_view status = f.str(item, "status");
  const json::value* arguments = JsonFields::get(item, "arguments");
  if (!f.ok) return unreadable(bytes, detail::kOddShape, outs);

  if (type == "thread.started") {
    if (!threadId.empty()) {
      Out out;
      out.session = text(threadId);
      outs.push_back(std::move(out));
    }
    return;
  }
  if (type == "turn.completed") {
    Out out;
    out.end = true;
    outs.push_back(std::move(out));
    return;
  }
  if (type == "turn.failed" || type == "error") {
    std::string_view said = type == "error" ? message : errorMessage;
    if (type == "error") {
      std::string lowered(said);
      for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
      if (lowered.find("reconnecting") != std::string::npos) return;
    }
    Out out;
    out.fail = std::string(classifyCodex(said));
    out.detail = text(said);
    outs.push_back(std::move(out));
    return;
  }
  if (type != "item.started" && type != "item.updated" && type != "item.completed") return;

  // The guard comes before anything else the item may say.
  if (itemType == "mcp_tool_call") {
    bool ours = server == kServerName;
    if (!ours && !(server == "codex" && allowedCodexTool(tool))) {
      Out out;
      out.violation = "다른 MCP " + text(server);
      outs.push_back(std::move(out));
      return;
    }
    if (!ours) return;
    if (started_.find(id) == started_.end()) {
      started_.emplace(id);
      const json::object& args =
          (arguments && arguments->is_object()) ? arguments->get_object() : noArgs();
      std::string name = text(tool);
      std::string summary = toolSummary(name, args, lang_);
      outs.push_back(event(Event{.type = std::string(kToolStart),
                                 .name = std::move(name),
                                 .summary = std::move(summary)}));
    }
    if (type == "item.completed")
      outs.push_back(event(Event{.type = std::string(kToolEnd), .ok = status == "completed"}));
    return;
  }
  if (!harmlessItem(itemType)) {
    Out out;
    out.violation = "항목 " + text(itemType);
    outs.push_back(std::move(out));
    return;
  }
  if (itemType == "agent_message" && type == "item.completed" && !itemText.empty()) {
    std::string t = wroteAny_ ? "\n\n" + text(itemText) : text(itemText);
    wroteAny_ = true;
    outs.push_back(event(Event{.type = std::string(kTextDelta), .text = std::move(t)}));
  }
}

}  // namespace qb::agent
