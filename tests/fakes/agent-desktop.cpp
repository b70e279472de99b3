// A scripted stand-in for the desktop engine `agent-desktop`, for tests of the app's computer
// control. It honours the engine's command line and its MCP server, pretends to see a small
// desktop, and can be told to misbehave in every way the app has to survive.
//
// Environment:
//   AGENT_DESKTOP_HOME          required, absolute (else exit 2): the engine's state folder
//   AGENT_DESKTOP_SESSION       the session id, only recorded
//   AGENT_DESKTOP_FAKE_SCRIPT   optional path of a JSON script (below), read again at every
//                               tools/call and every one-shot command, so a test may rewrite
//                               it (atomically, please) between calls. A missing file is no
//                               script; an unreadable or malformed one ends the program with
//                               exit code 96.
//
// Commands:
//   session start --cursor --no-trace   prints {"ok":true,"data":{"session_id":"ses-<pid>-<hex>"}}
//                                       and writes <home>/sessions/<id>/session.json
//                                       {"id","started_at","ended_at":null}
//   session end --session <id>          sets ended_at; an unknown id: ok false, exit 1
//   cursor-overlay enable … --session <id>   prints {"ok":true,"data":{"enabled":true}}
//   permissions [--guide]               prints {"ok":true,"data":{"accessibility":{"state":…},
//                                       "screen_recording":{"state":…}}} (both "granted" unless
//                                       scripted); --guide prints
//                                       {"ok":true,"data":{"guide":"shown"}}
//   mcp [--headed]                      MCP over stdin/stdout, one JSON-RPC object per line
//   --version                           prints "agent-desktop 1.4.0 (fake)"
// Anything else: a usage line on stderr and exit 2.
//
// Record: every start, one-shot command and received MCP message appends one JSON line to
// <home>/fake-calls.jsonl (O_APPEND, one write per line). Every line has "pid", "headed",
// "session" (AGENT_DESKTOP_SESSION or null) and "kind":
//   "command"  {"argv":[…],"cwd":…}              a one-shot command
//   "start"    {"argv":[…],"cwd":…}              `mcp` started
//   "request"  {"id","method","params"}, plus "tool" and "arguments" for tools/call
//   "notification" {"method","params"}
//   "reply"    {"to":"ping"|"roots/list","id","result"|"error"}   the client's answer to the
//              engine's own request (pingFirst); "no-reply" {"to"} when none came within 5 s
//   "bad"      {"line"}                         a line that is not a JSON-RPC 2.0 object
//   "eof"      {}                               stdin ended; the engine exits 0
//
// MCP: `initialize` is answered {protocolVersion (the client's), capabilities {tools {}},
// serverInfo {name "agent-desktop", version "1.4.0"}}; tools/call before both initialize and
// notifications/initialized gets JSON-RPC error -32002; `ping` gets {}; tools/list lists the
// tools; any other request -32601. A tools/call result is {content, isError}: the first item
// is the text of the envelope {version "2.7", ok, command (the tool without "desktop_"), data}
// or, on failure, {version, ok false, command, error {code, message, details}, disposition
// {delivery "not_delivered"}}; isError is true when ok is false.
//
// The desktop it pretends to see (script "apps" and "windows" replace these lists):
//   apps     gedit (org.gnome.gedit, pid 4101), gnome-terminal (org.gnome.Terminal, 4102),
//            Files (org.gnome.Nautilus, 4103)
//   windows  w-4101 "Untitled Document 1 - gedit" (focused), w-4102 "user@host: ~",
//            w-4103 "Home"; each
//            {id,title,app_name,pid,visible,is_focused,bounds{x,y,width,height}}
// Default answers: an `app` argument must name a listed app by name or bundle id, any case
// (else APP_NOT_FOUND); a `window_id` must be listed (else WINDOW_NOT_FOUND); a ref argument
// (ref_id, root, from, to, element) must come from a snapshot of this very process (else
// STALE_REF). desktop_list_apps {apps}, desktop_list_windows {windows}, both filtered by `app`;
// desktop_snapshot {snapshot_id, app, complete, truncated, tree} with a window holding a focused
// text field "Document" (e2) and buttons "Save" (e3) and "Cancel" (e4); desktop_find {snapshot_id,
// app, matches [{ref_id, role, name}]} filtered by role, name or text (substring, any case) and
// states ["focused"]; desktop_wait sleeps `ms`; desktop_screenshot adds a 1x1 PNG image item;
// every other tool answers {app, ok true, …}. Snapshot ids are "s<pid>-<n>": each process hands
// out its own, so refs of an earlier engine are unknown to a later one.
//
// Script (every member optional):
//   "tools": { "<tool>": answers, "<tool>@headed": answers, "*": answers, "*@headed": answers }
//            the first of "<tool>@headed" (only under --headed), "<tool>", "*@headed", "*" that
//            is present is used
//   "apps": [...], "windows": [...]     the desktop, as above
//   "permissions": answers              one-shot answers (below), plus "accessibility" and
//                                       "screen_recording": a state word, or null to leave it out
//   "permissionsGuide", "cursorOverlay", "sessionEnd": answers
//   "sessionStart": answers             plus "ok": false (prints an ok-false answer, exit 1)
//                                       and "id": "<text>" (used as the session id as it is)
//   "startFail": answers or a string    `mcp` writes the "stderr" text (or the string) and exits
//                                       ("exit", default 1) before reading anything
//   "initializeError": answers          {code, message}: initialize gets that JSON-RPC error
// "answers" is one answer or a list of them taken in order, the last one repeating; null
// means "as if not scripted". The place in every list is kept in <home>/fake-script-state.json,
// shared by all engine processes of that home, and starts afresh whenever the script's text
// changes.
//
// A tools/call answer (all optional; an empty object is the default answer):
//   "ok", "data", "error", "disposition"   replace those envelope members; "error" alone means
//                   ok false and drops the data; "error" may be just the code as a string
//   "text": "…"     the first item's text as given instead of the envelope
//   "content": [...]   the whole content, as given
//   "isError": bool    instead of !ok
//   "hugeBytes": N     one more text item of N bytes
//   "delayMs": N       sleep before answering
//   "crash": true | code   exit (code 1 by default) without answering
//   "exitAfter": true | code   exit after answering
//   "garbageFirst": true   before the answer write: a non-JSON line, an array, a reply to an
//                   unknown id, a reply whose id is the request's id written as a string, and a
//                   notification
//   "pingFirst": true  before the answer send the request `ping` (a string id) and `roots/list`
//                   (the same id as the pending tools/call: ids of the two directions are
//                   separate) and record the client's answers (5 s at most)
//   "rpcError": {code, message}   a JSON-RPC error reply instead of a result
//   "stderr": "…"     written to stderr first
// Strings in a scripted "data" or "content" have "{snap}" replaced by a snapshot id this
// process makes for the call (registered to the call's `app`), so scripted trees can hold refs
// the app will accept.
// One-shot answers: "stdout" (printed instead of the default, no line feed added), "exit"
// (code), "delayMs", "stderr".

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersion = "1.4.0";
constexpr std::string_view kEnvelopeVersion = "2.7";
// A 1x1 transparent PNG.
constexpr std::string_view kTinyPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

struct Env {
  std::string home;
  json::value session;  // string or null
  std::string scriptPath;
  bool headed = false;
  long pid = 0;
};
Env env;

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sleepMs(long long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string nowIso() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string readFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void record(json::object entry) {
  json::object line{{"pid", env.pid}, {"headed", env.headed}, {"session", env.session}};
  for (auto& kv : entry) line[kv.key()] = std::move(kv.value());
  const std::string text = json::serialize(line) + "\n";
  const std::string path = env.home + "/fake-calls.jsonl";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeAll(fd, text);
  ::close(fd);
}

json::array argvJson(const std::vector<std::string>& args) {
  json::array a;
  for (const auto& s : args) a.emplace_back(s);
  return a;
}

std::string cwd() {
  std::error_code ec;
  return fs::current_path(ec).string();
}

// ---- script -------------------------------------------------------------------------------

struct Script {
  json::object root;
  std::string text;
};

Script loadScript() {
  std::error_code ec0;
  if (env.scriptPath.empty() || !fs::exists(env.scriptPath, ec0)) return {};
  bool ok = false;
  Script s;
  s.text = readFile(env.scriptPath, ok);
  json::error_code ec;
  json::value v = json::parse(s.text, ec);
  if (!ok || ec || !v.is_object()) {
    writeAll(2, "agent-desktop (fake): unreadable script " + env.scriptPath + "\n");
    std::_Exit(96);
  }
  s.root = std::move(v.as_object());
  return s;
}

// Takes the next answer of `key`'s list, keeping the place in the shared state file.
json::value take(const Script& script, const std::string& key, const json::value& answers) {
  if (!answers.is_array()) return answers;
  const json::array& list = answers.as_array();
  if (list.empty()) return nullptr;
  const std::string path = env.home + "/fake-script-state.json";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return list.front();
  ::flock(fd, LOCK_EX);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  const std::string hash = std::to_string(std::hash<std::string>{}(script.text));
  json::error_code ec;
  json::value state = json::parse(text, ec);
  if (ec || !state.is_object() || state.as_object()["script"] != json::value(hash))
    state = json::object{{"script", hash}, {"places", json::object{}}};
  json::object& places = state.as_object()["places"].as_object();
  const std::int64_t place = places.contains(key) ? places[key].to_number<std::int64_t>() : 0;
  places[key] = place + 1;
  const std::string out = json::serialize(state);
  ::ftruncate(fd, 0);
  ::lseek(fd, 0, SEEK_SET);
  writeAll(fd, out);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return list.at(std::min<std::size_t>(static_cast<std::size_t>(place), list.size() - 1));
}

// The answer scripted for a one-shot command or a top-level setting; null when none.
json::value oneShotAnswer(const Script& script, const std::string& key) {
  const json::value* v = script.root.if_contains(key);
  return v ? take(script, key, *v) : json::value(nullptr);
}

json::value toolAnswer(const Script& script, const std::string& tool) {
  const json::value* tools = script.root.if_contains("tools");
  if (!tools || !tools->is_object()) return nullptr;
  std::vector<std::string> keys;
  if (env.headed) keys.push_back(tool + "@headed");
  keys.push_back(tool);
  if (env.headed) keys.emplace_back("*@headed");
  keys.emplace_back("*");
  for (const auto& k : keys) {
    if (const json::value* v = tools->as_object().if_contains(k))
      return take(script, "tools/" + k, *v);
  }
  return nullptr;
}

const json::value* member(const json::value& answer, std::string_view key) {
  return answer.is_object() ? answer.as_object().if_contains(key) : nullptr;
}

std::int64_t number(const json::value* v, std::int64_t fallback) {
  if (!v) return fallback;
  if (v->is_bool()) return v->as_bool() ? fallback : 0;
  if (v->is_number()) return v->to_number<std::int64_t>();
  return fallback;
}

bool truthy(const json::value* v) { return v && !v->is_null() && !(v->is_bool() && !v->as_bool()); }

// ---- one-shot commands --------------------------------------------------------------------

// Plays the generic parts of a one-shot answer; prints `dflt` unless "stdout" replaces it.
int finishOneShot(const json::value& answer, const std::string& dflt, int code) {
  if (const auto* e = member(answer, "stderr"); e && e->is_string())
    writeAll(2, std::string(e->as_string()));
  sleepMs(number(member(answer, "delayMs"), 0));
  if (const auto* o = member(answer, "stdout"); o && o->is_string())
    writeAll(1, std::string(o->as_string()));
  else
    writeAll(1, dflt + "\n");
  return static_cast<int>(number(member(answer, "exit"), code));
}

std::string failure(std::string_view code, std::string_view message) {
  return json::serialize(
      json::object{{"ok", false}, {"error", json::object{{"code", code}, {"message", message}}}});
}

bool safeId(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

std::string sessionFile(std::string_view id) {
  return env.home + "/sessions/" + std::string(id) + "/session.json";
}

std::optional<std::string> flagValue(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return std::nullopt;
}

std::string newSessionId() {
  std::random_device rd;
  char hex[16];
  std::snprintf(hex, sizeof hex, "%06x", rd() & 0xffffffU);
  return "ses-" + std::to_string(env.pid) + "-" + hex;
}

int sessionStart(const Script& script) {
  const json::value a = oneShotAnswer(script, "sessionStart");
  if (const auto* ok = member(a, "ok"); ok && ok->is_bool() && !ok->as_bool())
    return finishOneShot(a, failure("ACTION_FAILED", "the session could not start"), 1);
  std::string id = newSessionId();
  if (const auto* given = member(a, "id"); given && given->is_string()) id = given->as_string();
  if (safeId(id)) {
    std::error_code ec;
    fs::create_directories(env.home + "/sessions/" + id, ec);
    std::ofstream(sessionFile(id)) << json::serialize(
        json::object{{"id", id}, {"started_at", nowIso()}, {"ended_at", nullptr}});
  }
  return finishOneShot(
      a, json::serialize(json::object{{"ok", true}, {"data", json::object{{"session_id", id}}}}),
      0);
}

int sessionEnd(const Script& script, const std::vector<std::string>& args) {
  const json::value a = oneShotAnswer(script, "sessionEnd");
  const auto id = flagValue(args, "--session");
  bool ok = false;
  const std::string text = id && safeId(*id) ? readFile(sessionFile(*id), ok) : "";
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (!ok || ec || !v.is_object())
    return finishOneShot(a, failure("SESSION_NOT_FOUND", "no such session"), 1);
  v.as_object()["ended_at"] = nowIso();
  std::ofstream(sessionFile(*id)) << json::serialize(v);
  return finishOneShot(
      a, json::serialize(json::object{{"ok", true}, {"data", json::object{{"session_id", *id}}}}),
      0);
}

int permissions(const Script& script, bool guide) {
  if (guide) {
    const json::value a = oneShotAnswer(script, "permissionsGuide");
    return finishOneShot(a, R"({"ok":true,"data":{"guide":"shown"}})", 0);
  }
  const json::value a = oneShotAnswer(script, "permissions");
  json::object data;
  for (const char* name : {"accessibility", "screen_recording"}) {
    const json::value* given = member(a, name);
    if (given && given->is_null()) continue;
    data[name] = json::object{
        {"state", given && given->is_string() ? given->as_string() : json::string("granted")}};
  }
  return finishOneShot(a, json::serialize(json::object{{"ok", true}, {"data", std::move(data)}}),
                       0);
}

// ---- the pretend desktop ------------------------------------------------------------------

json::array listOr(const Script& script, std::string_view key, std::string_view dflt) {
  if (const auto* v = script.root.if_contains(key); v && v->is_array()) return v->as_array();
  return json::parse(dflt).as_array();
}

constexpr std::string_view kApps = R"([
  {"name":"gedit","bundle_id":"org.gnome.gedit","pid":4101},
  {"name":"gnome-terminal","bundle_id":"org.gnome.Terminal","pid":4102},
  {"name":"Files","bundle_id":"org.gnome.Nautilus","pid":4103}])";
constexpr std::string_view kWindows = R"([
  {"id":"w-4101","title":"Untitled Document 1 - gedit","app_name":"gedit","pid":4101,
   "visible":true,"is_focused":true,"bounds":{"x":100,"y":80,"width":800,"height":600}},
  {"id":"w-4102","title":"user@host: ~","app_name":"gnome-terminal","pid":4102,
   "visible":true,"is_focused":false,"bounds":{"x":200,"y":150,"width":720,"height":480}},
  {"id":"w-4103","title":"Home","app_name":"Files","pid":4103,
   "visible":true,"is_focused":false,"bounds":{"x":0,"y":0,"width":960,"height":700}}])";

std::string str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

struct Desktop {
  json::array apps, windows;

  const json::object* app(std::string_view name) const {
    const std::string want = lower(name);
    for (const auto& a : apps) {
      if (!a.is_object()) continue;
      const auto& o = a.as_object();
      if (lower(str(o, "name")) == want || lower(str(o, "bundle_id")) == want) return &o;
    }
    return nullptr;
  }
  json::array windowsOf(const json::object* app) const {
    json::array out;
    for (const auto& w : windows)
      if (!app ||
          (w.is_object() && lower(str(w.as_object(), "app_name")) == lower(str(*app, "name"))))
        out.push_back(w);
    return out;
  }
  const json::object* window(std::string_view id) const {
    for (const auto& w : windows)
      if (w.is_object() && str(w.as_object(), "id") == id) return &w.as_object();
    return nullptr;
  }
  std::string focusedApp() const {
    for (const auto& w : windows)
      if (w.is_object() && w.as_object().contains("is_focused") &&
          w.as_object().at("is_focused") == json::value(true))
        return str(w.as_object(), "app_name");
    return apps.empty() || !apps.front().is_object() ? "" : str(apps.front().as_object(), "name");
  }
};

// ---- the MCP server -----------------------------------------------------------------------

// Lines of stdin, with a wait bound and lines put back for later.
class LineReader {
 public:
  // The next line; nullopt at the end of input or when `timeoutMs` (>= 0) passed.
  std::optional<std::string> next(int timeoutMs = -1) {
    if (!later_.empty()) {
      std::string l = std::move(later_.front());
      later_.pop_front();
      return l;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
      }
      if (eof_) {
        if (buf_.empty()) return std::nullopt;
        std::string l = std::move(buf_);
        buf_.clear();
        return l;
      }
      int wait = -1;
      if (timeoutMs >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        wait = static_cast<int>(left.count());
      }
      pollfd p{0, POLLIN, 0};
      const int r = ::poll(&p, 1, wait);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        eof_ = true;
      else
        buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void later(std::string line) { later_.push_back(std::move(line)); }
  bool ended() const { return eof_ && buf_.empty() && later_.empty(); }

 private:
  std::string buf_;
  std::deque<std::string> later_;
  bool eof_ = false;
};

void send(const json::value& v) { writeAll(1, json::serialize(v) + "\n"); }

void sendResult(const json::value& id, json::value result) {
  send(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void sendError(const json::value& id, std::int64_t code, std::string_view message) {
  send(json::object{{"jsonrpc", "2.0"},
                    {"id", id},
                    {"error", json::object{{"code", code}, {"message", message}}}});
}

constexpr const char* kTools[] = {
    "desktop_list_apps",    "desktop_list_windows", "desktop_snapshot",   "desktop_find",
    "desktop_get",          "desktop_is",           "desktop_click",      "desktop_double_click",
    "desktop_triple_click", "desktop_right_click",  "desktop_clear",      "desktop_focus",
    "desktop_type",         "desktop_scroll",       "desktop_set_value",  "desktop_select",
    "desktop_toggle",       "desktop_check",        "desktop_uncheck",    "desktop_expand",
    "desktop_collapse",     "desktop_scroll_to",    "desktop_press",      "desktop_launch",
    "desktop_close_app",    "desktop_focus_window", "desktop_wait",       "desktop_screenshot",
    "desktop_hover",        "desktop_drag",         "desktop_mouse_move", "desktop_mouse_click",
    "desktop_mouse_wheel"};

constexpr const char* kRefArgs[] = {"ref_id", "root", "from", "to", "element"};

bool knownTool(std::string_view tool) {
  return std::find(std::begin(kTools), std::end(kTools), tool) != std::end(kTools);
}

class Server {
 public:
  explicit Server(LineReader& in) : in_(in) {}

  int run() {
    const Script script = loadScript();
    const json::value fail = oneShotAnswer(script, "startFail");
    if (truthy(&fail)) {
      const json::value* text = fail.is_string() ? &fail : member(fail, "stderr");
      writeAll(2, text && text->is_string() ? std::string(text->as_string()) + "\n"
                                            : "agent-desktop: could not start\n");
      sleepMs(number(member(fail, "delayMs"), 0));
      return static_cast<int>(number(member(fail, "exit"), 1));
    }
    while (auto line = in_.next()) handle(*line);
    record({{"kind", "eof"}});
    return 0;
  }

 private:
  void handle(const std::string& line) {
    json::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object() || v.as_object()["jsonrpc"] != json::value("2.0")) {
      record({{"kind", "bad"}, {"line", line.substr(0, 4096)}});
      sendError(nullptr, ec ? -32700 : -32600, ec ? "parse error" : "invalid request");
      return;
    }
    json::object& m = v.as_object();
    const json::value* method = m.if_contains("method");
    const json::value* id = m.if_contains("id");
    const json::value params = m.contains("params") ? m["params"] : json::value(nullptr);
    if (!method || !method->is_string()) {
      record({{"kind", "reply"}, {"to", nullptr}, {"message", m}});
      return;
    }
    const std::string name(method->as_string());
    if (!id) {
      record({{"kind", "notification"}, {"method", name}, {"params", params}});
      if (name == "notifications/initialized") initialized_ = true;
      return;
    }
    json::object entry{{"kind", "request"}, {"id", *id}, {"method", name}, {"params", params}};
    if (name == "tools/call" && params.is_object()) {
      entry["tool"] = params.as_object().contains("name") ? params.at("name") : nullptr;
      entry["arguments"] =
          params.as_object().contains("arguments") ? params.at("arguments") : nullptr;
    }
    record(std::move(entry));
    if (name == "initialize") {
      initialize(*id, params);
    } else if (name == "ping") {
      sendResult(*id, json::object{});
    } else if (name == "tools/list") {
      json::array tools;
      for (const char* t : kTools)
        tools.push_back(json::object{{"name", t},
                                     {"description", "agent-desktop tool"},
                                     {"inputSchema", json::object{{"type", "object"}}}});
      sendResult(*id, json::object{{"tools", std::move(tools)}});
    } else if (name == "tools/call") {
      if (!greeted_ || !initialized_) {
        sendError(*id, -32002, "server not initialized");
        return;
      }
      call(*id, params);
    } else {
      sendError(*id, -32601, "method not found");
    }
  }

  void initialize(const json::value& id, const json::value& params) {
    const Script script = loadScript();
    const json::value err = oneShotAnswer(script, "initializeError");
    if (err.is_object()) {
      sendError(id, number(member(err, "code"), -32603),
                member(err, "message") && member(err, "message")->is_string()
                    ? std::string_view(member(err, "message")->as_string())
                    : std::string_view("initialize refused"));
      return;
    }
    greeted_ = true;
    const json::value* pv = member(params, "protocolVersion");
    sendResult(id,
               json::object{
                   {"protocolVersion", pv && pv->is_string() ? *pv : json::value("2025-06-18")},
                   {"capabilities", json::object{{"tools", json::object{}}}},
                   {"serverInfo", json::object{{"name", "agent-desktop"}, {"version", kVersion}}},
               });
  }

  std::string newSnapshot(std::string app) {
    std::string sid = "s" + std::to_string(env.pid) + "-" + std::to_string(++snapshots_);
    snapshotApps_[sid] = std::move(app);
    return sid;
  }

  static json::object errorOf(std::string_view code, std::string message) {
    return json::object{
        {"ok", false},
        {"error", json::object{{"code", code},
                               {"message", std::move(message)},
                               {"details", json::object{{"cause", ""},
                                                        {"check", ""},
                                                        {"effect", ""},
                                                        {"foreground_effect", false},
                                                        {"physical_delivery_started", false},
                                                        {"checks", json::array{}}}}}},
        {"disposition", json::object{{"delivery", "not_delivered"}}}};
  }

  // The default envelope members (ok, data | error, disposition) and extra content items.
  json::object defaultAnswer(const std::string& tool, const json::object& args, const Desktop& desk,
                             json::array& extra) {
    if (!knownTool(tool)) return errorOf("UNKNOWN_TOOL", "no tool named " + tool);
    std::string refApp;
    for (const char* key : kRefArgs) {
      const json::value* v = args.if_contains(key);
      if (!v || !v->is_string()) continue;
      const std::string ref(v->as_string());
      const auto colon = ref.find(':');
      const auto it = ref.starts_with('@') && colon != std::string::npos
                          ? snapshotApps_.find(ref.substr(1, colon - 1))
                          : snapshotApps_.end();
      if (it == snapshotApps_.end())
        return errorOf("STALE_REF", std::string(key) + " is not a ref from this engine: " + ref);
      if (refApp.empty()) refApp = it->second;
    }
    const std::string appArg = str(args, "app");
    const json::object* app = nullptr;
    if (!appArg.empty()) {
      app = desk.app(appArg);
      if (!app) return errorOf("APP_NOT_FOUND", "no running app matches " + appArg);
    }
    const std::string windowId = str(args, "window_id");
    if (!windowId.empty() && !desk.window(windowId))
      return errorOf("WINDOW_NOT_FOUND", "no window " + windowId);
    std::string appName = app ? str(*app, "name") : refApp;
    if (appName.empty()) appName = desk.focusedApp();
    json::object data;
    if (tool == "desktop_list_apps") {
      json::array apps;
      if (app)
        apps.push_back(*app);
      else
        apps = desk.apps;
      data["apps"] = std::move(apps);
    } else if (tool == "desktop_list_windows") {
      data["windows"] = desk.windowsOf(app);
    } else if (tool == "desktop_snapshot" || tool == "desktop_find") {
      const std::string sid = newSnapshot(appName);
      const json::array wins = desk.windowsOf(desk.app(appName));
      const std::string title = wins.empty() ? appName : str(wins.front().as_object(), "title");
      const auto ref = [&](int n) { return "@" + sid + ":e" + std::to_string(n); };
      json::array nodes{json::object{{"role", "text"},
                                     {"name", "Document"},
                                     {"ref_id", ref(2)},
                                     {"states", json::array{"focused", "editable"}}},
                        json::object{{"role", "button"}, {"name", "Save"}, {"ref_id", ref(3)}},
                        json::object{{"role", "button"}, {"name", "Cancel"}, {"ref_id", ref(4)}}};
      data["snapshot_id"] = sid;
      data["app"] = appName;
      if (tool == "desktop_snapshot") {
        data["complete"] = true;
        data["truncated"] = false;
        data["tree"] = json::object{
            {"role", "window"}, {"name", title}, {"ref_id", ref(1)}, {"children", nodes}};
      } else {
        data["matches"] = findMatches(nodes, args);
      }
    } else if (tool == "desktop_wait") {
      const std::int64_t ms = std::min<std::int64_t>(number(args.if_contains("ms"), 0), 60000);
      sleepMs(ms);
      data = {{"app", appName}, {"ok", true}, {"waited_ms", ms}};
    } else if (tool == "desktop_get" || tool == "desktop_is") {
      data = {{"app", appName},
              {"ref_id", args.contains("ref_id") ? args.at("ref_id") : nullptr},
              {"property", args.contains("property") ? args.at("property") : nullptr},
              {"value", tool == "desktop_is" ? json::value(true) : json::value("Document")}};
    } else {
      data = {{"app", appName}, {"ok", true}};
      for (const char* key : {"window_id", "combo", "text"})
        if (args.contains(key)) data[key] = args.at(key);
      if (tool == "desktop_launch" && app) data["pid"] = app->contains("pid") ? app->at("pid") : 0;
      if (tool == "desktop_screenshot") {
        data["width"] = 1;
        data["height"] = 1;
        extra.push_back(
            json::object{{"type", "image"}, {"data", kTinyPng}, {"mimeType", "image/png"}});
      }
    }
    return json::object{{"ok", true}, {"data", std::move(data)}};
  }

  static json::array findMatches(const json::array& nodes, const json::object& args) {
    const auto has = [&](const json::object& n, std::string_view key, std::string_view field) {
      const std::string want = lower(str(args, key));
      return want.empty() || lower(str(n, field)).find(want) != std::string::npos;
    };
    bool focusedOnly = false;
    if (const auto* st = args.if_contains("states"); st && st->is_array())
      for (const auto& s : st->as_array()) focusedOnly |= s == json::value("focused");
    json::array out;
    for (const auto& v : nodes) {
      const json::object& n = v.as_object();
      if (!has(n, "role", "role") || !has(n, "name", "name") || !has(n, "text", "name")) continue;
      if (focusedOnly && !n.contains("states")) continue;
      out.push_back(
          json::object{{"ref_id", n.at("ref_id")}, {"role", n.at("role")}, {"name", n.at("name")}});
    }
    return out;
  }

  // Replaces "{snap}" in every string of a scripted value.
  void fillSnap(json::value& v, const std::string& app, std::string& sid) {
    if (v.is_string()) {
      std::string s(v.as_string());
      for (std::size_t at; (at = s.find("{snap}")) != std::string::npos;) {
        if (sid.empty()) sid = newSnapshot(app);
        s.replace(at, 6, sid);
      }
      v = s;
    } else if (v.is_array()) {
      for (auto& e : v.as_array()) fillSnap(e, app, sid);
    } else if (v.is_object()) {
      for (auto& kv : v.as_object()) fillSnap(kv.value(), app, sid);
    }
  }

  void noise(const json::value& id) {
    writeAll(1, "agent-desktop: warming up (not JSON)\n");
    writeAll(1, "[1,2,3]\n");
    sendResult(987654321, json::object{{"content", json::array{}}, {"isError", false}});
    if (id.is_number())
      sendResult(json::value(json::serialize(id)),
                 json::object{
                     {"content", json::array{json::object{{"type", "text"}, {"text", "wrong id"}}}},
                     {"isError", false}});
    send(json::object{{"jsonrpc", "2.0"},
                      {"method", "notifications/message"},
                      {"params", json::object{{"level", "info"}, {"data", "noise"}}}});
  }

  void pings(const json::value& callId) {
    const json::value pingId(json::string("fake-ping-" + std::to_string(++pings_)));
    send(json::object{{"jsonrpc", "2.0"}, {"id", pingId}, {"method", "ping"}});
    send(json::object{{"jsonrpc", "2.0"}, {"id", callId}, {"method", "roots/list"}});
    std::map<std::string, json::value> waiting{{"ping", pingId}, {"roots/list", callId}};
    std::vector<std::string> held;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!waiting.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto line = left.count() > 0 ? in_.next(static_cast<int>(left.count())) : std::nullopt;
      if (!line) break;
      json::error_code ec;
      json::value v = json::parse(*line, ec);
      const json::object* o = !ec && v.is_object() ? &v.as_object() : nullptr;
      auto hit = waiting.end();
      if (o && !o->contains("method") && o->contains("id"))
        hit = std::find_if(waiting.begin(), waiting.end(),
                           [&](const auto& w) { return w.second == o->at("id"); });
      if (hit == waiting.end()) {
        held.push_back(std::move(*line));
        continue;
      }
      json::object entry{{"kind", "reply"}, {"to", hit->first}, {"id", o->at("id")}};
      for (const char* k : {"result", "error"})
        if (o->contains(k)) entry[k] = o->at(k);
      record(std::move(entry));
      waiting.erase(hit);
    }
    for (const auto& w : waiting) record({{"kind", "no-reply"}, {"to", w.first}});
    for (auto& l : held) in_.later(std::move(l));
  }

  void call(const json::value& id, const json::value& params) {
    const Script script = loadScript();
    const Desktop desk{listOr(script, "apps", kApps), listOr(script, "windows", kWindows)};
    const json::value* nameV = member(params, "name");
    const std::string tool = nameV && nameV->is_string() ? std::string(nameV->as_string()) : "";
    const json::value* argsV = member(params, "arguments");
    const json::object args = argsV && argsV->is_object() ? argsV->as_object() : json::object{};
    json::value a = toolAnswer(script, tool);

    if (const auto* e = member(a, "stderr"); e && e->is_string())
      writeAll(2, std::string(e->as_string()));
    sleepMs(number(member(a, "delayMs"), 0));
    if (truthy(member(a, "crash"))) std::_Exit(static_cast<int>(number(member(a, "crash"), 1)));
    if (truthy(member(a, "garbageFirst"))) noise(id);
    if (truthy(member(a, "pingFirst"))) pings(id);
    if (const auto* r = member(a, "rpcError"); r && r->is_object()) {
      const auto* msg = member(*r, "message");
      sendError(id, number(member(*r, "code"), -32603),
                msg && msg->is_string() ? std::string_view(msg->as_string()) : "scripted error");
      return;
    }

    json::array extra;
    json::object envelope{{"version", kEnvelopeVersion},
                          {"ok", true},
                          {"command", tool.starts_with("desktop_") ? tool.substr(8) : tool}};
    for (auto& kv : defaultAnswer(tool, args, desk, extra)) envelope[kv.key()] = kv.value();
    std::string sid;
    const std::string appArg = str(args, "app");
    if (a.is_object()) {
      json::object& o = a.as_object();
      if (o.contains("error")) {
        envelope.erase("data");
        envelope["ok"] = false;
        json::value err = o["error"];
        if (err.is_string()) err = json::object{{"code", err}, {"message", "scripted failure"}};
        envelope["error"] = std::move(err);
        if (!o.contains("disposition"))
          envelope["disposition"] = json::object{{"delivery", "not_delivered"}};
        extra.clear();
      }
      for (const char* k : {"ok", "data", "disposition"})
        if (o.contains(k)) envelope[k] = o[k];
      if (envelope["ok"] == json::value(true) && !o.contains("error")) {
        envelope.erase("error");
        if (!o.contains("disposition")) envelope.erase("disposition");
      }
      if (envelope.contains("data")) fillSnap(envelope["data"], appArg, sid);
    }
    const bool ok = envelope["ok"] == json::value(true);
    json::array content;
    if (const auto* c = member(a, "content"); c && c->is_array()) {
      json::value raw = *c;
      fillSnap(raw, appArg, sid);
      content = raw.as_array();
    } else {
      const auto* text = member(a, "text");
      content.push_back(json::object{
          {"type", "text"},
          {"text", text && text->is_string() ? text->as_string()
                                             : json::string(json::serialize(envelope))}});
      for (auto& e : extra) content.push_back(std::move(e));
    }
    if (const std::int64_t huge = number(member(a, "hugeBytes"), 0); huge > 0)
      content.push_back(json::object{{"type", "text"},
                                     {"text", std::string(static_cast<std::size_t>(huge), 'x')}});
    const auto* isErr = member(a, "isError");
    sendResult(id, json::object{{"content", std::move(content)},
                                {"isError", isErr && isErr->is_bool() ? isErr->as_bool() : !ok}});
    if (truthy(member(a, "exitAfter")))
      std::_Exit(static_cast<int>(number(member(a, "exitAfter"), 0)));
  }

  LineReader& in_;
  bool greeted_ = false, initialized_ = false;
  int snapshots_ = 0, pings_ = 0;
  std::map<std::string, std::string> snapshotApps_;  // snapshot id → app
};

int usage() {
  writeAll(2,
           "usage: agent-desktop session start|end, cursor-overlay enable, permissions [--guide], "
           "mcp [--headed]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const char* home = std::getenv("AGENT_DESKTOP_HOME");
  if (!home || home[0] != '/') {
    writeAll(2, "agent-desktop: AGENT_DESKTOP_HOME must be an absolute path\n");
    return 2;
  }
  env.home = home;
  std::error_code ec;
  fs::create_directories(env.home, ec);
  const char* session = std::getenv("AGENT_DESKTOP_SESSION");
  env.session = session ? json::value(session) : json::value(nullptr);
  const char* script = std::getenv("AGENT_DESKTOP_FAKE_SCRIPT");
  env.scriptPath = script ? script : "";
  env.pid = static_cast<long>(::getpid());
  const auto is = [&](std::initializer_list<std::string_view> want) {
    return args.size() >= want.size() && std::equal(want.begin(), want.end(), args.begin());
  };
  if (is({"mcp"})) {
    env.headed = args.size() > 1 && args[1] == "--headed";
    record({{"kind", "start"}, {"argv", argvJson(args)}, {"cwd", cwd()}});
    LineReader in;
    return Server(in).run();
  }
  record({{"kind", "command"}, {"argv", argvJson(args)}, {"cwd", cwd()}});
  if (is({"--version"})) {
    writeAll(1, "agent-desktop " + std::string(kVersion) + " (fake)\n");
    return 0;
  }
  if (is({"session", "start"})) return sessionStart(loadScript());
  if (is({"session", "end"})) return sessionEnd(loadScript(), args);
  if (is({"cursor-overlay", "enable"})) {
    const Script s = loadScript();
    return finishOneShot(oneShotAnswer(s, "cursorOverlay"),
                         R"({"ok":true,"data":{"enabled":true}})", 0);
  }
  if (is({"permissions"})) return permissions(loadScript(), is({"permissions", "--guide"}));
  return usage();
}
