/*
 * Turns each outgoing message variant into the exact JSON text sent on the link, and picks how
 * long a write of it may take. encode dispatches on the variant to one write overload per message
 * kind. Most overloads build a boost::json object that starts with the "t" member and then
 * serialize it. The raw-payload kinds (Quick, Space, and the Object-framed results) check the
 * caller's text or value first and fail instead of sending when it breaks the rules.
 */
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <system_error>
#include <type_traits>
#include <variant>

#include "link/frames.hpp"
#include "link/messages.hpp"

namespace qb::link {
namespace json = boost::json;

namespace {

using frames::parseOptions;

// The only "t" values a Space message may carry; Space rejects anything else.
constexpr std::array<std::string_view, 7> kSpaceKinds = {"space_watch", "space_tabs", "space_close",
                                                         "space_front", "space_snap", "space_shot",
                                                         "space_pin"};

// Every frame starts from this object, so "t" is always its first member when serialized.
json::object head(std::string_view kind) {
  json::object o;
  o["t"] = kind;
  return o;
}

// Empty strings are treated as absent, so the key is left out rather than sent as "".
void putIf(json::object& o, std::string_view key, std::string_view v) {
  if (!v.empty()) o[key] = v;
}

// A file always has "id" and "original"; "web" appears only when non-empty.
json::value fileJson(const RunFile& f) {
  json::object o;
  o["id"] = f.id;
  o["original"] = f.original;
  putIf(o, "web", f.web);
  return o;
}

// The boolean flags are written only when true; a false flag is signalled by the key's absence.
json::value modelJson(const EngineModel& m) {
  json::object o;
  o["id"] = m.id;
  o["name"] = m.name;
  if (m.isDefault) o["isDefault"] = true;
  if (m.picked) o["picked"] = true;
  return o;
}

// Only the four JSON whitespace characters count here, matching what a JSON parser skips before a
// value.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Parses with the link's parse options, so nesting up to their depth limit is accepted; the parsed
// value is moved into `out` only on success and when `out` is non-null.
bool validJson(std::string_view text, json::value* out = nullptr) {
  std::error_code ec;
  json::value v = json::parse(text, ec, {}, parseOptions());
  if (ec) return false;
  if (out) *out = std::move(v);
  return true;
}

// "token", "version" and "os" are always sent, even when empty; "name" and "machine" only when
// non-empty.
std::string write(const out::Hello& m) {
  json::object o = head(m.kKind);
  o["token"] = m.token;
  o["version"] = m.version;
  o["os"] = m.os;
  putIf(o, "name", m.name);
  putIf(o, "machine", m.machine);
  return json::serialize(o);
}

// {"t":"<kind>"}
template <class Kind>
  requires std::is_empty_v<Kind>
std::string write(const Kind& m) {
  return json::serialize(head(m.kKind));
}

// Header-first framing of an object payload: {"t":kind[,"id":id], <payload members>}. The
// payload must be a JSON object. `id` is written only when given.
Result<std::string> object(std::string_view kind, std::optional<std::string_view> id,
                           const json::value& payload) {
  // A non-object payload (array, string, number, null) fails before anything is built.
  if (!payload.is_object()) return fail(std::string(kind) + " 는 JSON 객체여야 합니다");
  json::object h = head(kind);
  if (id) h["id"] = *id;
  std::string out = json::serialize(h);
  out.pop_back();  // the header's closing brace; the payload's members follow
  // An empty payload closes the header straight away, e.g. {"t":"k","id":"7"}. Otherwise a
  // separator is needed before the payload's members.
  if (payload.get_object().empty()) {
    out += '}';
  } else {
    std::string body = json::serialize(payload);
    out += ',';
    // Skipping the payload's opening brace splices its members and closing brace onto the header.
    // For example, header {"t":"k","id":"7"} and payload {"a":1} give {"t":"k","id":"7","a":1}.
    out.append(body, 1, std::string::npos);
  }
  return out;
}

// The three result kinds carry their id; ChatPut below is framed without one.
Result<std::string> write(const out::DesktopResult& m) { return object(m.kKind, m.id, m.result); }
Result<std::string> write(const out::TerminalResult& m) { return object(m.kKind, m.id, m.result); }
Result<std::string> write(const out::AppActionResult& m) { return object(m.kKind, m.id, m.reply); }
Result<std::string> write(const out::ChatPut& m) { return object(m.kKind, std::nullopt, m.chat); }

// The state value is nested whole under "state", not spliced into the frame.
std::string write(const out::DesktopState& m) {
  json::object o = head(m.kKind);
  o["state"] = m.state;
  return json::serialize(o);
}

// "runId" and "active" are always present ("active" may be an empty array); the optional members
// follow in a fixed order.
std::string write(const out::RunToken& m) {
  json::object o = head(m.kKind);
  o["runId"] = m.runId;
  json::array act;
  for (const auto& a : m.active) act.emplace_back(a);
  o["active"] = std::move(act);
  putIf(o, "chat", m.chat);
  // An empty file list leaves out the "files" key rather than sending [].
  if (!m.files.empty()) {
    json::array fs;
    for (const auto& f : m.files) fs.push_back(fileJson(f));
    o["files"] = std::move(fs);
  }
  // The target is written as a nested object with exactly "kind" and "id".
  if (m.target) o["target"] = json::object{{"kind", m.target->kind}, {"id", m.target->id}};
  putIf(o, "engine", m.engine);
  return json::serialize(o);
}

std::string write(const out::RunEnd& m) {
  json::object o = head(m.kKind);
  o["runId"] = m.runId;
  // Without usage the frame carries only "t" and "runId"; with it, all four counters are written.
  if (m.usage) {
    json::object u;
    u["in"] = m.usage->in;
    u["cw"] = m.usage->cw;
    u["cr"] = m.usage->cr;
    u["out"] = m.usage->out;
    o["usage"] = std::move(u);
  }
  return json::serialize(o);
}

std::string write(const out::ChatDel& m) {
  json::object o = head(m.kKind);
  o["chatId"] = m.chatId;
  return json::serialize(o);
}

std::string write(const out::PanelSendAck& m) {
  json::object o = head(m.kKind);
  o["reqId"] = m.reqId;
  // "ok" is always written, true or false; "error" only when non-empty.
  o["ok"] = m.ok;
  putIf(o, "error", m.error);
  return json::serialize(o);
}

std::string write(const out::EnginesState& m) {
  json::object o = head(m.kKind);
  json::object states;
  // Engine name to state word, one member per pair, in the order the pairs are given.
  for (const auto& [name, word] : m.engines) states[name] = word;
  o["engines"] = std::move(states);
  if (m.models) {
    json::object lists;
    for (const auto& [name, list] : *m.models) {
      // Engines whose model list is empty get no key under "models".
      if (list.empty()) continue;
      json::array a;
      for (const auto& m : list) a.push_back(modelJson(m));
      lists[name] = std::move(a);
    }
    // When no engine has models, "models" is left out entirely rather than sent as {}.
    if (!lists.empty()) o["models"] = std::move(lists);
  }
  return json::serialize(o);
}

// All three fields are written even when empty.
std::string write(const out::NotifyStat& m) {
  json::object o = head(m.kKind);
  o["what"] = m.what;
  o["kind"] = m.kind;
  o["engine"] = m.engine;
  return json::serialize(o);
}

// The raw payload checks; on success the text to send.
Result<std::string> write(const out::Quick& m) {
  const std::string_view msg = m.msg;
  // The size cap is checked on the raw text before any parsing.
  if (msg.size() > kMaxRawPayload) return fail("quick 이 너무 큽니다");
  std::size_t i = 0;
  while (i < msg.size() && blank(msg[i])) ++i;
  // The first non-blank character must be '{', so an empty or all-blank message, or a top-level
  // array or scalar, fails before the full parse.
  if (i == msg.size() || msg[i] != '{' || !validJson(msg))
    return fail("quick 은 JSON 객체여야 합니다");
  // The caller's text is embedded verbatim as the value of "msg", without re-serializing. For
  // example, msg {"a":1} gives {"t":"quick","msg":{"a":1}}.
  std::string out = R"({"t":"quick","msg":)";
  // The extra one is room for the closing brace added after the message.
  out.reserve(out.size() + msg.size() + 1);
  out.append(msg);
  out += '}';
  return out;
}

Result<std::string> write(const out::Space& m) {
  const std::string_view msg = m.msg;
  if (msg.size() > kMaxRawPayload) return fail("space 가 너무 큽니다");
  json::value v;
  // The text must parse as a JSON object; the parsed value is used only to read "t".
  if (!validJson(msg, &v) || !v.is_object()) return fail("space 는 JSON 객체여야 합니다");
  const json::value* t = v.get_object().if_contains("t");
  bool known = false;
  if (t && t->is_string()) {
    std::string_view kind = t->get_string();
    // Compares against every allowed kind; a missing or non-string "t" leaves `known` false.
    for (auto k : kSpaceKinds) known = known || k == kind;
  }
  if (!known) return fail("보낼 수 없는 space 메시지입니다");
  // The original text is sent unchanged, not the parsed value re-serialized.
  return std::string(msg);
}

}  // namespace

// Calls the write overload for the held alternative; overloads that return a plain string become a
// successful Result.
Result<std::string> encode(const OutMsg& msg) {
  return std::visit([](const auto& m) -> Result<std::string> { return write(m); }, msg);
}

std::chrono::milliseconds writeLimit(const OutMsg& msg) {
  using std::chrono::milliseconds;
  // Desktop results can be large screenshots.
  if (std::holds_alternative<out::DesktopResult>(msg)) return milliseconds(45'000);
  // Every message other than a desktop result gets the shorter limit.
  return milliseconds(15'000);
}

}  // namespace qb::link
