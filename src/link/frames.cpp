/*
 * Builds outgoing link frames from plain arguments rather than message values. Each builder puts
 * "t" first, adds fixed members, and leaves out empty optional strings. Quick and Space validate
 * caller-supplied raw JSON against the size cap and the object rule before returning text to send.
 * Object splices an object payload's members after a "t"/"id" header.
 */
#include "link/frames.hpp"

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <system_error>

namespace qb::link::frames {
namespace json = boost::json;

namespace {

// The only "t" values Space accepts.
constexpr std::array<std::string_view, 7> kSpaceKinds = {
    "space_watch", "space_tabs", "space_close", "space_front", "space_snap", "space_shot", "space_pin"};

json::object head(std::string_view kind) {
  json::object o;
  o["t"] = kind;
  return o;
}

// Empty values are treated as absent: the key is omitted rather than sent as "".
void put_if(json::object& o, std::string_view key, std::string_view v) {
  if (!v.empty()) o[key] = v;
}

// "web" is omitted when empty; "id" and "original" are always written.
json::value file_json(const RunFile& f) {
  json::object o;
  o["id"] = f.id;
  o["original"] = f.original;
  put_if(o, "web", f.web);
  return o;
}

// "isDefault" and "picked" appear only when true.
json::value model_json(const EngineModel& m) {
  json::object o;
  o["id"] = m.id;
  o["name"] = m.name;
  if (m.isDefault) o["isDefault"] = true;
  if (m.picked) o["picked"] = true;
  return o;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A failed parse returns false and leaves `out` untouched; on success the value is moved into
// `out` when it is non-null.
bool valid_json(std::string_view text, json::value* out = nullptr) {
  std::error_code ec;
  json::value v = json::parse(text, ec, {}, ParseOptions());
  if (ec) return false;
  if (out) *out = std::move(v);
  return true;
}

}  // namespace

// "token", "version" and "os" are always written; "name" and "machine" only when non-empty.
std::string Hello(std::string_view token, std::string_view version, std::string_view os, std::string_view name,
                  std::string_view machine) {
  json::object o = head("hello");
  o["token"] = token;
  o["version"] = version;
  o["os"] = os;
  put_if(o, "name", name);
  put_if(o, "machine", machine);
  return json::serialize(o);
}

// A frame with no members but "t", e.g. {"t":"ping"} for kind "ping".
std::string Bare(std::string_view kind) { return json::serialize(head(kind)); }

Result<std::string> Object(std::string_view kind, std::optional<std::string_view> id, const json::value& payload) {
  // Any payload that is not a JSON object fails before the header is built.
  if (!payload.is_object()) return fail(std::string(kind) + " 는 JSON 객체여야 합니다");
  json::object h = head(kind);
  if (id) h["id"] = *id;
  std::string out = json::serialize(h);
  // From here `out` is an unterminated object, so both branches below must close it.
  out.pop_back();  // the header's closing brace; the payload's members follow
  if (payload.get_object().empty()) {
    out += '}';
  } else {
    std::string body = json::serialize(payload);
    out += ',';
    // Appending from index 1 drops the payload's opening brace. Header {"t":"k"} and payload
    // {"x":2} become {"t":"k","x":2}.
    out.append(body, 1, std::string::npos);
  }
  return out;
}

// The state is nested under "state" as given.
std::string DesktopState(const json::value& state) {
  json::object o = head("desktop_state");
  o["state"] = state;
  return json::serialize(o);
}

std::string RunToken(std::string_view runId, const std::vector<std::string>& active, std::string_view chat,
                     const std::vector<RunFile>& files, const std::optional<RunTarget>& target,
                     std::string_view engine) {
  json::object o = head("run_token");
  o["runId"] = runId;
  json::array act;
  // "active" is always present, as an empty array when there are no entries.
  for (const auto& a : active) act.emplace_back(a);
  o["active"] = std::move(act);
  put_if(o, "chat", chat);
  // With no files the "files" key is left out.
  if (!files.empty()) {
    json::array fs;
    for (const auto& f : files) fs.push_back(file_json(f));
    o["files"] = std::move(fs);
  }
  // Only a present target is written, as {"kind":...,"id":...}.
  if (target) o["target"] = json::object{{"kind", target->kind}, {"id", target->id}};
  put_if(o, "engine", engine);
  return json::serialize(o);
}

std::string RunEnd(std::string_view runId, const std::optional<RunUsage>& usage) {
  json::object o = head("run_end");
  o["runId"] = runId;
  // All four counters are written together or not at all.
  if (usage) {
    json::object u;
    u["in"] = usage->in;
    u["cw"] = usage->cw;
    u["cr"] = usage->cr;
    u["out"] = usage->out;
    o["usage"] = std::move(u);
  }
  return json::serialize(o);
}

std::string ChatDel(std::string_view chatId) {
  json::object o = head("chat_del");
  o["chatId"] = chatId;
  return json::serialize(o);
}

std::string PanelAck(std::string_view reqId, bool ok, std::string_view error) {
  json::object o = head("panel_send_ack");
  o["reqId"] = reqId;
  // "ok" is always written; "error" only when non-empty.
  o["ok"] = ok;
  put_if(o, "error", error);
  return json::serialize(o);
}

std::string Engines(const std::vector<std::pair<std::string, std::string>>& engines,
                    const std::vector<std::pair<std::string, std::vector<EngineModel>>>* models) {
  json::object o = head("engines_state");
  json::object states;
  for (const auto& [name, word] : engines) states[name] = word;
  o["engines"] = std::move(states);
  // A null `models` pointer means no "models" member at all.
  if (models) {
    json::object lists;
    for (const auto& [name, list] : *models) {
      // Engines with an empty list are skipped; if every list is empty, "models" is omitted too.
      if (list.empty()) continue;
      json::array a;
      for (const auto& m : list) a.push_back(model_json(m));
      lists[name] = std::move(a);
    }
    if (!lists.empty()) o["models"] = std::move(lists);
  }
  return json::serialize(o);
}

std::string NotifyStat(std::string_view what, std::string_view kind, std::string_view engine) {
  json::object o = head("notify_stat");
  o["what"] = what;
  o["kind"] = kind;
  o["engine"] = engine;
  return json::serialize(o);
}

Result<std::string> Quick(std::string_view msg) {
  // The size cap is checked on the raw text first.
  if (msg.size() > kMaxRawPayload) return fail("quick 이 너무 큽니다");
  std::size_t i = 0;
  while (i < msg.size() && blank(msg[i])) ++i;
  // After skipping JSON whitespace the first character must be '{'; an empty or all-blank string
  // fails here, and a full parse then confirms the whole text is valid.
  if (i == msg.size() || msg[i] != '{' || !valid_json(msg)) return fail("quick 은 JSON 객체여야 합니다");
  // The raw text becomes the "msg" value verbatim, and one closing brace ends the frame.
  std::string out = R"({"t":"quick","msg":)";
  out.reserve(out.size() + msg.size() + 1);
  out.append(msg);
  out += '}';
  return out;
}

Result<std::string> Space(std::string_view msg) {
  if (msg.size() > kMaxRawPayload) return fail("space 가 너무 큽니다");
  json::value v;
  if (!valid_json(msg, &v) || !v.is_object()) return fail("space 는 JSON 객체여야 합니다");
  // A missing "t", or one that is not a string, leaves `known` false and the message is refused.
  const json::value* t = v.get_object().if_contains("t");
  bool known = false;
  if (t && t->is_string()) {
    std::string_view kind = t->get_string();
    for (auto k : kSpaceKinds) known = known || k == kind;
  }
  if (!known) return fail("보낼 수 없는 space 메시지입니다");
  // The caller's original text is returned unchanged, not re-serialized.
  return std::string(msg);
}

}  // namespace qb::link::frames
