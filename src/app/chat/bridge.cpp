#include "app/chat/bridge.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <exception>
#include <utility>

#include "app/core/app.hpp"
#include "app/chat/side.hpp"
#include "app/core/json_text.hpp"
#include "appchat/attach.hpp"
#include "appchat/manager.hpp"

namespace qb {
namespace {

namespace json = boost::json;

std::optional<json::value> parsed(const std::string& text) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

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

Result<std::optional<link::RunTarget>> targetFrom(const std::string& text) {
  if (text.empty()) return std::optional<link::RunTarget>{};
  auto v = parsed(text);
  if (!v || !v->is_object()) return fail(appchat::kBad);
  link::RunTarget t;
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

std::string chatBridge::Engines() { return a_.chat ? jsonText(toJson(a_.chat->engines(false))) : std::string(); }

std::string chatBridge::Recheck() { return a_.chat ? jsonText(toJson(a_.chat->engines(true))) : std::string(); }

Status chatBridge::Fix(const std::string& action) {
  if (!a_.chat) return fail(appchat::kClosed);
  return a_.chat->fix(action);
}

std::string chatBridge::Chats() {
  if (!a_.chat) return {};
  json::array list;
  for (const auto& s : a_.chat->manager().List()) list.push_back(appchat::toJson(s));
  return jsonText(list);
}

Result<std::string> chatBridge::ChatOpen(const std::string& chatId) {
  if (!a_.chat) return fail(appchat::kClosed);
  auto view = a_.chat->manager().Open(chatId);
  if (!view) return std::unexpected(view.error());
  return jsonText(appchat::toJson(*view));
}

Result<std::string> chatBridge::ChatSend(const std::string& chatId, const std::string& engine,
                                         const std::string& model, const std::string& text,
                                         const std::string& imagesJSON, const std::string& targetJSON) {
  auto images = imagesFrom(imagesJSON);
  if (!images) return std::unexpected(images.error());
  auto target = targetFrom(targetJSON);
  if (!target) return std::unexpected(target.error());
  if (!a_.chat) return fail(appchat::kClosed);
  appchat::SendReq req;
  req.ChatID = chatId;
  req.Engine = engine;
  req.Model = model;
  req.Text = text;
  req.Images = std::move(*images);
  req.Target = std::move(*target);
  return a_.chat->manager().Send(std::move(req));
}

void chatBridge::ChatStop(const std::string& chatId) {
  if (a_.chat) a_.chat->manager().Stop(chatId);
}

Status chatBridge::ChatDelete(const std::string& chatId) {
  if (!a_.chat) return fail(appchat::kClosed);
  return a_.chat->manager().Delete(chatId);
}

Status chatBridge::SetModel(const std::string& engine, const std::string& model) {
  return a_.setChatModel(engine, model);
}

}  // namespace qb
