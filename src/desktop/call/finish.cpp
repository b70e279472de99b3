#include "desktop/call/finish.hpp"

#include <boost/json/serialize.hpp>
#include <mutex>
#include <optional>
#include <utility>

#include "base/json_read.hpp"
#include "base/strings.hpp"
#include "desktop/call/envelope.hpp"
#include "desktop/gates/names.hpp"
#include "desktop/gates/prompt.hpp"

namespace qb::desktop {
namespace {

namespace json = boost::json;

// Only text and images pass, each with only its own fields, and at most `kMaxItems`.
std::vector<Content> keepItems(std::vector<Content> items) {
  std::vector<Content> out;
  for (Content& c : items) {
    if (out.size() == kMaxItems) break;
    if (c.type == "text") {
      out.push_back(Content{.type = "text", .text = std::move(c.text)});
    } else if (c.type == "image") {
      out.push_back(
          Content{.type = "image", .data = std::move(c.data), .mimeType = std::move(c.mimeType)});
    }
  }
  return out;
}

std::string_view member(const json::object& o, std::string_view key) {
  base::JsonFields f;  // lenient: a wrong type reads as empty
  return f.str(&o, key);
}

bool blockedName(const FinishEnv& env, std::string_view name) {
  return !name.empty() && env.blocked && env.blocked(name);
}

// Drops entries the app cannot show: any that is not a record, and those `hidden` says.
template <class Hidden>
bool filterList(json::array& list, Hidden hidden) {
  const std::size_t before = list.size();
  json::array kept;
  kept.reserve(before);
  for (json::value& v : list) {
    if (v.is_object() && !hidden(v.get_object())) kept.push_back(std::move(v));
  }
  list = std::move(kept);
  return list.size() != before;
}

std::string_view firstNonBlank(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    const std::string_view t = base::trimUnicodeSpace(n);
    if (!t.empty()) return t;
  }
  return {};
}

// The filtering, checks and records that read the envelope; an empty result lets the answer
// through (with `items` possibly re-encoded).
CallResult readAnswer(std::string_view tool, const Request& req, std::vector<Content>& items,
                      FinishEnv& env) {
  std::optional<json::object> envelope = envelopeObject(items);
  if (!envelope) return {};
  json::value* data = envelope->if_contains("data");
  if (data == nullptr) return {};

  if (tool == "desktop_list_apps") {
    json::value* apps = data->is_object() ? data->get_object().if_contains("apps") : nullptr;
    if (apps == nullptr || !apps->is_array()) return {};
    const bool changed = filterList(apps->get_array(), [&](const json::object& app) {
      return blockedName(env, member(app, "name")) || blockedName(env, member(app, "bundle_id"));
    });
    if (changed) items.front().text = json::serialize(*envelope);
    return {};
  }

  if (tool == "desktop_list_windows") {
    json::value* list = data;
    if (data->is_object()) list = data->get_object().if_contains("windows");
    if (list == nullptr || !list->is_array()) return {};
    json::array& windows = list->get_array();
    if (env.book != nullptr) recordWindows(*env.book, windows);
    const bool had = !windows.empty();
    const bool changed = filterList(
        windows, [&](const json::object& w) { return blockedName(env, member(w, "app_name")); });
    if (had && windows.empty()) return CallResult::refuse(kBlockedApp, "this app is blocked");
    if (changed) items.front().text = json::serialize(*envelope);
    return {};
  }

  if (!data->is_object()) return {};
  const json::object& d = data->get_object();
  const std::string_view app = member(d, "app");
  const std::string_view appName = member(d, "app_name");
  if (blockedName(env, app) || blockedName(env, appName))
    return CallResult::refuse(kBlockedApp, "this app is blocked");
  if (env.book == nullptr) return {};
  const std::string_view snap = member(d, "snapshot_id");
  if (!snap.empty()) {
    const std::string owner(firstNonBlank({app, appName, req.app, req.refApp}));
    const std::lock_guard lock(env.book->mu);
    env.book->snaps[std::string(snap)] = owner;
  }
  if (env.promptNote || promptApp(app) || promptApp(appName) || promptApp(req.app) ||
      promptApp(req.refApp))
    recordPrompt(*env.book, tool, req, d);
  return {};
}

}  // namespace

const json::array* windowList(const json::value& data) {
  if (data.is_array()) return &data.get_array();
  if (!data.is_object()) return nullptr;
  const json::value* w = data.get_object().if_contains("windows");
  return w != nullptr && w->is_array() ? &w->get_array() : nullptr;
}

void recordWindows(EngineBook& book, const json::array& windows) {
  const std::lock_guard lock(book.mu);
  for (const json::value& v : windows) {
    if (!v.is_object()) continue;
    const std::string_view id = member(v.get_object(), "id");
    if (!id.empty()) book.windows[std::string(id)] = member(v.get_object(), "app_name");
  }
}

std::string engineCode(const std::vector<Content>& items) {
  const auto env = readEnvelope(items);
  return env && env->error ? env->error->code : std::string();
}

CallResult engineFailure(std::string_view /*tool*/, std::vector<Content> items, Os os) {
  const std::string code = engineCode(items);
  if (code == kEnginePermDenied && os == Os::kWindows) {
    CallResult r = CallResult::refuse(kPermDenied, kPermDeniedWindowsMessage);
    r.code = code;
    return r;
  }
  items = keepItems(std::move(items));
  if (contentSize(items) > kMaxResultBytes)
    return CallResult::refuse(kEngineFailed, kFailureOverCapMessage);
  CallResult r;
  r.ok = true;
  r.isError = true;
  r.content = std::move(items);
  r.code = code;
  return r;
}

CallResult finish(std::string_view tool, const Request& req, std::vector<Content> items,
                  bool isError, FinishEnv& env) {
  if (isError) return engineFailure(tool, std::move(items), env.os);
  items = keepItems(std::move(items));
  if (CallResult stop = readAnswer(tool, req, items, env); !stop.empty()) return stop;
  if (contentSize(items) > kMaxResultBytes)
    return CallResult::refuse(kEngineFailed, kOverCapMessage);
  CallResult r;
  r.ok = true;
  r.content = std::move(items);
  return r;
}

}  // namespace qb::desktop
