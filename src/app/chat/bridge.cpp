/*
 * Connects window calls to the chat side that the app holds, turning results into JSON text and
 * JSON arguments into a send request. Each method first checks whether the app has a chat side.
 * Without one, the JSON readers return empty text and the others fail with the closed error.
 * `chatSend` is the exception: it parses its arguments before that check.
 */
#include "app/chat/bridge.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <exception>
#include <utility>

#include "app/chat/side.hpp"
#include "app/core/app.hpp"
#include "app/core/json_text.hpp"
#include "appchat/attach.hpp"
#include "appchat/manager.hpp"

namespace qb {
namespace {

namespace json = boost::json;

// Parses without throwing, so any syntax error gives nullopt rather than a partial value.
std::optional<json::value> parsed(const std::string& text) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

// Empty text means no pictures. Otherwise the text must be a JSON array in which every item
// converts, and one bad item rejects the whole list as bad.
Result<std::vector<appchat::Attach>> imagesFrom(const std::string& text) {
  std::vector<appchat::Attach> out;
  if (text.empty()) return out;
  auto v = parsed(text);
  if (!v || !v->is_array()) return fail(appchat::kBad);
  for (const auto& item : v->as_array()) {
    auto a = appchat::attachFromJson(item);
    if (!a) return fail(appchat::kBad);
    out.push_back(std::move(*a));
  }
  return out;
}

// Empty text gives no target. Both keys are optional, so `{}` yields a target with an empty kind
// and id. A key that is present with a non-string value fails as bad.
Result<std::optional<link::RunTarget>> targetFrom(const std::string& text) {
  if (text.empty()) return std::optional<link::RunTarget>{};
  auto v = parsed(text);
  if (!v || !v->is_object()) return fail(appchat::kBad);
  link::RunTarget t;
  // Pairs each key with the field it fills, so one loop reads both.
  for (auto [key, field] : {std::pair{"kind", &t.kind}, std::pair{"id", &t.id}}) {
    const json::value* m = v->as_object().if_contains(key);
    if (!m) continue;
    if (!m->is_string()) return fail(appchat::kBad);
    *field = std::string(m->as_string());
  }
  return std::optional<link::RunTarget>{std::move(t)};
}

}  // namespace

// Without a chat side (a build or test that gave its own chat part) there is nothing to show:
// JSON methods give empty text and the others "closed".

std::string ChatBridge::engines() {
  // The only difference from `recheck` is the false flag passed to `engines`.
  return a_.chat ? jsonText(toJson(a_.chat->engines(false))) : std::string();
}

std::string ChatBridge::recheck() {
  return a_.chat ? jsonText(toJson(a_.chat->engines(true))) : std::string();
}

Status ChatBridge::fix(const std::string& action) {
  if (!a_.chat) return fail(appchat::kClosed);
  return a_.chat->fix(action);
}

std::string ChatBridge::chats() {
  if (!a_.chat) return {};
  json::array list;
  for (const auto& s : a_.chat->manager().list()) list.push_back(appchat::toJson(s));
  return jsonText(list);
}

Result<std::string> ChatBridge::chatOpen(const std::string& chatId) {
  if (!a_.chat) return fail(appchat::kClosed);
  auto view = a_.chat->manager().open(chatId);
  if (!view) return std::unexpected(view.error());
  return jsonText(appchat::toJson(*view));
}

Result<std::string> ChatBridge::chatSend(const std::string& chatId, const std::string& engine,
                                         const std::string& model, const std::string& text,
                                         const std::string& imagesJSON,
                                         const std::string& targetJSON) {
  // The arguments are parsed before the chat side is checked, so malformed JSON reports bad even
  // when there is no chat side.
  auto images = imagesFrom(imagesJSON);
  if (!images) return std::unexpected(images.error());
  auto target = targetFrom(targetJSON);
  if (!target) return std::unexpected(target.error());
  if (!a_.chat) return fail(appchat::kClosed);
  appchat::SendReq req;
  req.chatId = chatId;
  req.engine = engine;
  req.model = model;
  req.text = text;
  req.images = std::move(*images);
  req.target = std::move(*target);
  return a_.chat->manager().send(std::move(req));
}

void ChatBridge::chatStop(const std::string& chatId) {
  if (a_.chat) a_.chat->manager().stop(chatId);
}

Status ChatBridge::chatDelete(const std::string& chatId) {
  if (!a_.chat) return fail(appchat::kClosed);
  return a_.chat->manager().deleteChat(chatId);
}

Status ChatBridge::setModel(const std::string& engine, const std::string& model) {
  return a_.setChatModel(engine, model);
}

}  // namespace qb
