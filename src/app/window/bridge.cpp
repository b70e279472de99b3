/*
 * Answers calls from the window's page. Bridge::call finds the method name in a fixed table,
 * checks the JSON argument array against that method's kind letters, and runs its handler on the
 * App. Each answer is one JSON object, either {"ok":true,"value":...} or {"ok":false,"error":...}.
 * Handlers with work that may take time put it on the app's task group through inTask and answer
 * null at once. Hooks the App may replace are copied under its mutex before they are called.
 */
#include "app/window/bridge.hpp"

#include <fcntl.h>

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <cmath>
#include <limits>
#include <utility>

#include "app/chat/bridge.hpp"
#include "app/core/app.hpp"
#include "app/core/json_text.hpp"
#include "app/window/links.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "consts/consts.hpp"
#include "terminal/history.hpp"

namespace qb {
namespace {

namespace json = boost::json;

// Error text for an argument list that does not match the method's shape.
constexpr std::string_view kBad = "bad";
constexpr std::string_view kRefusedAddress = "열 수 없는 주소";
constexpr std::string_view kNotifySettings =
    "x-apple.systempreferences:com.apple.Notifications-Settings.extension";
constexpr std::string_view kNoticeMarker = "terminal-notice-seen";
// The only section names SetSection accepts; it checks the name and keeps no state.
constexpr std::string_view kSections[] = {"quick", "spaces",   "routines", "devices",
                                          "agent", "computer", "usage",    "settings"};
// The answers of ResetPermission the page knows; any other failure is `failed`.
constexpr std::string_view kResetWords[] = {"bad", "unsupported", "granted", "unknown"};

std::string answerError(std::string_view text) {
  json::object o;
  o["ok"] = false;
  o["error"] = text;
  return json::serialize(o);
}

std::string answer(json::value v) {
  json::object o;
  o["ok"] = true;
  o["value"] = std::move(v);
  return json::serialize(o);
}

// A JSON text embedded as the value; text that is not JSON (a part without data) is null, so
// the answer stays one JSON value whatever a producer gave.
std::string answerJson(std::string_view text) {
  // The text is parsed only to check it and is then spliced in unchanged. For example, [1,2] gives
  // {"ok":true,"value":[1,2]}, while an empty string or { gives a null value.
  json::error_code ec;
  (void)json::parse(text, ec);
  if (text.empty() || ec) return answer(nullptr);
  std::string out = R"({"ok":true,"value":)";
  out += text;
  out += '}';
  return out;
}

std::string answerStatus(const Status& s) {
  return s ? answer(nullptr) : answerError(s.error().text());
}

// Uses boost::json::value_from, so T needs a conversion that Boost.JSON knows.
template <class T>
std::string answerResult(const Result<T>& r) {
  if (!r) return answerError(r.error().text());
  return answer(json::value_from(*r));
}

// What each argument must be, one letter each: t text, b bool, i integer.
using ArgKinds = std::string_view;

// The accessors rely on Bridge::call having already checked the count and kind of each item with
// fits.
struct Args {
  const json::array& list;
  std::string text(std::size_t i) const { return std::string(list[i].get_string()); }
  bool flag(std::size_t i) const { return list[i].get_bool(); }
  int number(std::size_t i) const {
    const json::value& v = list[i];
    // A double gets here only after fits found it whole and within int range, so 3.0 becomes 3.
    return v.is_int64() ? static_cast<int>(v.get_int64()) : static_cast<int>(v.get_double());
  }
};

bool fits(const json::value& v, char kind) {
  switch (kind) {
    case 't':
      return v.is_string();
    case 'b':
      return v.is_bool();
    case 'i': {
      // The int bounds are held as doubles so int64 and double items are compared against the same
      // range: 2147483648 fails and -5 passes.
      constexpr double kMin = std::numeric_limits<int>::min();
      constexpr double kMax = std::numeric_limits<int>::max();
      if (v.is_int64()) return v.get_int64() >= kMin && v.get_int64() <= kMax;
      // The page's numbers are doubles; a whole one is an integer.
      if (v.is_double()) {
        const double d = v.get_double();
        // NaN, infinities and fractions are rejected, so 2.5 fails and 2.0 passes.
        return std::isfinite(d) && std::trunc(d) == d && d >= kMin && d <= kMax;
      }
      return false;
    }
    default:
      return false;
  }
}

// If the task cannot start, the error is only logged; callers still answer as though the work was
// queued.
void inTask(App& a, std::function<void()> fn) {
  if (auto started = a.tasks.spawn(std::move(fn)); !started) a.d.log(started.error().text());
}

// Copies the hook under a.mu, so the caller runs its own copy after the lock is released and a
// concurrent reassignment cannot change it mid-call.
template <class Hook>
Hook hookOf(App& a, Hook App::*hook) {
  std::lock_guard lock(a.mu);
  return a.*hook;
}

// A nullopt url means a link check refused it, and the page gets the refusal without any attempt
// to open it.
std::string openIn(App& a, const std::optional<std::string>& url) {
  if (!url) return answerError(kRefusedAddress);
  return answerStatus(a.d.platform->openUrl(*url));
}

// Off macOS, with no hook set, or when the query fails, the answer is "unknown"; only a successful
// query gives "on" or "off".
std::string notifyState(App& a) {
  if (a.d.os != Os::kDarwin) return answer("unknown");
  auto auth = hookOf(a, &App::notifyAuth);
  if (!auth) return answer("unknown");
  auto r = auth();
  if (!r) return answer("unknown");
  return answer(*r ? "on" : "off");
}

std::string setGrant(App& a, const std::string& key, bool on) {
  // Builds without computer control refuse outright; the change is logged only after computer
  // accepts it.
  if (!a.d.desktopAvail) return answerError("computer control is not in this build");
  if (auto r = a.computer->setGrant(key, on); !r) return answerError(r.error().text());
  a.d.log("더 허용 " + key + ": " + (on ? "on" : "off"));
  return answer(nullptr);
}

// An empty error from resetPerm means success and is answered as an empty string. Known failure
// words pass through unchanged, and any other text becomes "failed", so the page sees a fixed set
// of answers.
std::string resetPermission(App& a, const std::string& name) {
  const std::string err = a.control->perms().resetPerm(name);
  if (err.empty()) {
    a.d.log("권한 다시 등록: " + name + " 줄을 지움");
    return answer("");
  }
  a.d.log("권한 다시 등록 " + name + ": " + err);
  for (std::string_view word : kResetWords) {
    if (err == word) return answer(json::string(word));
  }
  return answer("failed");
}

std::string terminalHistory(App& a) {
  // At most kHistoryShown entries are asked for; a failed read gives an empty list, not an error.
  auto entries = terminal::readHistory(a.d.dir(), kHistoryShown);
  json::array list;
  if (entries) {
    for (const auto& e : *entries) list.push_back(terminal::toJSON(e));
  }
  return answerJson(jsonText(list));
}

// Reads at most 64 bytes and counts the notice as seen only when the trimmed text is exactly
// "seen"; a missing file means not seen.
bool terminalNoticeSeen(App& a) {
  auto text = base::readFile(a.d.dir() + "/" + std::string(kNoticeMarker), 64);
  return text && base::trimUnicodeSpace(*text) == "seen";
}

void markTerminalNoticeSeen(App& a) {
  const std::string path = a.d.dir() + "/" + std::string(kNoticeMarker);
  // Truncates any earlier content before writing "seen". Failures are only logged, so the caller
  // still answers null.
  auto fd = base::openRegular(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) {
    a.d.log("터미널 처음 알림 표시를 남기지 못함: " + fd.error().text());
    return;
  }
  if (auto w = base::writeAll(fd->get(), "seen"); !w)
    a.d.log("터미널 처음 알림 표시를 남기지 못함: " +
            base::errnoError("write", path, w.error()).text());
}

bool copyText(App& a, const std::string& text) {
  // Empty text or text over kCopyTextMax is refused before the hook is looked at; the answer is
  // also false when no copy hook is set.
  if (text.empty() || text.size() > kCopyTextMax) return false;
  auto copy = hookOf(a, &App::copyText);
  if (!copy) return false;
  copy(text);
  return true;
}

std::string setSection(const std::string& name) {
  for (std::string_view s : kSections) {
    if (s == name) return answer(nullptr);
  }
  return answerError("모르는 칸");
}

// args holds one letter per expected argument, so its length is also the required array length.
struct Method {
  std::string_view name;
  ArgKinds args;
  std::string (*run)(App& a, const Args& in);
};

const Method kMethods[] = {
    {"Hello", "",
     [](App& a, const Args&) {
       // The permission recheck runs on a task, so Hello answers at once with the current hello
       // text.
       inTask(a, [&a] { a.recheckPerms(); });
       return answerJson(a.windowHello());
     }},
    {"Engines", "", [](App& a, const Args&) { return answerJson(ChatBridge(a).engines()); }},
    {"Recheck", "", [](App& a, const Args&) { return answerJson(ChatBridge(a).recheck()); }},
    {"Fix", "t",
     [](App& a, const Args& in) { return answerStatus(ChatBridge(a).fix(in.text(0))); }},
    {"Chats", "", [](App& a, const Args&) { return answerJson(ChatBridge(a).chats()); }},
    {"ChatOpen", "t",
     [](App& a, const Args& in) {
       auto view = ChatBridge(a).chatOpen(in.text(0));
       return view ? answerJson(*view) : answerError(view.error().text());
     }},
    {"ChatSend", "tttttt",
     [](App& a, const Args& in) {
       return answerResult(ChatBridge(a).chatSend(in.text(0), in.text(1), in.text(2), in.text(3),
                                                  in.text(4), in.text(5)));
     }},
    {"ChatStop", "t",
     [](App& a, const Args& in) {
       ChatBridge(a).chatStop(in.text(0));
       return answer(nullptr);
     }},
    {"ChatDelete", "t",
     [](App& a, const Args& in) { return answerStatus(ChatBridge(a).chatDelete(in.text(0))); }},
    {"SetModel", "tt",
     [](App& a, const Args& in) {
       return answerStatus(ChatBridge(a).setModel(in.text(0), in.text(1)));
     }},
    {"TakeOpenChat", "",
     [](App& a, const Args&) { return answer(json::string(a.takeOpenChat())); }},
    {"QuickWatch", "", [](App& a, const Args&) { return answer(a.quickWatch()); }},
    {"QuickSend", "t", [](App& a, const Args& in) { return answer(a.quickSend(in.text(0))); }},
    {"SpaceWatch", "b", [](App& a, const Args& in) { return answer(a.spaceWatch(in.flag(0))); }},
    {"SpaceSend", "t", [](App& a, const Args& in) { return answer(a.spaceSendRaw(in.text(0))); }},
    {"SpaceShot", "t", [](App& a, const Args& in) { return answerJson(a.spaceShot(in.text(0))); }},
    {"ZoomNow", "",
     [](App& a, const Args&) {
       // zoomMu is held across both reading the zoom and applying it, so other holders of zoomMu
       // cannot change it in between.
       std::lock_guard lock(a.zoomMu);
       return answer(a.applyZoom(a.zoom()));
     }},
    {"ZoomBy", "i", [](App& a, const Args& in) { return answerResult(a.zoomBy(in.number(0))); }},
    {"NotifyState", "", [](App& a, const Args&) { return notifyState(a); }},
    {"OpenNotifySettings", "",
     [](App& a, const Args&) {
       // Off macOS there is no settings page to open, and the call still succeeds with null.
       if (a.d.os != Os::kDarwin) return answer(nullptr);
       return answerStatus(a.d.platform->openUrl(std::string(kNotifySettings)));
     }},
    {"Open", "t",
     [](App& a, const Args& in) {
       std::string url = in.text(0);
       // Only links that serviceLink accepts for the API base or the update source's web host are
       // opened; any other link gets the refusal error.
       const std::string webHost =
           consts::updateSource([&a](const std::string& n) { return a.d.getenv(n); }).webHost;
       return openIn(
           a, serviceLink(url, a.d.api, webHost) ? std::optional(std::move(url)) : std::nullopt);
     }},
    {"OpenLink", "t", [](App& a, const Args& in) { return openIn(a, webLink(in.text(0))); }},
    {"SetDesktop", "b",
     [](App& a, const Args& in) {
       // The flag is copied into the task because in refers to an argument array that lives only
       // until call returns.
       inTask(a, [&a, on = in.flag(0)] { a.setDesktop(on); });
       return answer(nullptr);
     }},
    {"SetGrant", "tb", [](App& a, const Args& in) { return setGrant(a, in.text(0), in.flag(1)); }},
    {"Allow", "",
     [](App& a, const Args&) {
       inTask(a, [&a] { a.allowFromSetup(); });
       return answer(nullptr);
     }},
    {"OpenPermission", "t",
     [](App& a, const Args& in) {
       // The name is copied for the same reason: the argument array is gone once call returns.
       inTask(a, [&a, name = in.text(0)] { a.control->perms().openGuideFor(name); });
       return answer(nullptr);
     }},
    {"ResetPermission", "t", [](App& a, const Args& in) { return resetPermission(a, in.text(0)); }},
    {"TerminalHistory", "", [](App& a, const Args&) { return terminalHistory(a); }},
    {"TerminalNoticeSeen", "", [](App& a, const Args&) { return answer(terminalNoticeSeen(a)); }},
    {"MarkTerminalNoticeSeen", "",
     [](App& a, const Args&) {
       markTerminalNoticeSeen(a);
       return answer(nullptr);
     }},
    {"CloseWindow", "",
     [](App& a, const Args&) {
       // The hook is copied under the lock and run on a task; with no hook set nothing runs and
       // the answer is still null.
       if (auto close = hookOf(a, &App::closeWindow)) inTask(a, std::move(close));
       return answer(nullptr);
     }},
    {"RaiseWindow", "",
     [](App& a, const Args&) {
       a.raise();
       return answer(nullptr);
     }},
    {"Unpair", "", [](App& a, const Args&) { return answer(a.unpair()); }},
    {"Uninstall", "", [](App& a, const Args&) { return answer(a.uninstall()); }},
    {"RefreshDevices", "",
     [](App& a, const Args&) {
       // Answers only whether the request was handed to the client; the device list itself arrives
       // by other means.
       return answer(a.client->send(link::out::DevicesWatch{}).has_value());
     }},
    {"CopyText", "t", [](App& a, const Args& in) { return answer(copyText(a, in.text(0))); }},
    {"SetSection", "t", [](App&, const Args& in) { return setSection(in.text(0)); }},
    {"SetHead", "t",
     [](App& a, const Args& in) { return answerStatus(a.setChatHead(in.text(0))); }},
    {"SetTheme", "t", [](App& a, const Args& in) { return answerStatus(a.setTheme(in.text(0))); }},
};

}  // namespace

std::string Bridge::call(std::string_view method, std::string_view argsJSON) {
  const Method* found = nullptr;
  for (const auto& m : kMethods) {
    if (m.name == method) found = &m;
  }
  if (!found) return answerError("unknown method");
  json::error_code ec;
  // The arguments must be a JSON array with exactly as many items as the method has letters. For
  // example, SetGrant ("tb") accepts ["key", true] but not ["key"] or ["key", 1].
  const json::value args = json::parse(argsJSON, ec);
  if (ec || !args.is_array() || args.get_array().size() != found->args.size())
    return answerError(kBad);
  const json::array& list = args.get_array();
  std::size_t i = 0;
  // Items are checked in order against their letters, and the first mismatch ends the call before
  // the handler runs.
  for (char kind : found->args) {
    if (!fits(list[i++], kind)) return answerError(kBad);
  }
  return found->run(a_, Args{list});
}

}  // namespace qb
