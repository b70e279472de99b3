// Paste: a plain text field gets the text typed through the engine without touching the
// clipboard; anything else gets it through the clipboard and the paste keys as real input, and
// the person's clipboard is put back exactly as it was unless they copied something meanwhile.

#include <boost/json/serialize.hpp>
#include <thread>

#include "base/strings.hpp"
#include "base/text.hpp"
#include "desktop/call/envelope.hpp"
#include "desktop/call/finish.hpp"
#include "desktop/call/listing.hpp"
#include "desktop/call/pipeline.hpp"
#include "desktop/call/pipeline_parts.hpp"

namespace qb::desktop {
namespace {

using base::cutBytes;
using base::trimAsciiSpace;

namespace json = boost::json;

constexpr std::size_t kMaxPaste = 1048576;

// The answer a paste gives, in the engine's envelope form.
Content pasteAnswer(const std::string& app, std::string_view text, std::string_view clipboard,
                    std::string_view delivery, bool typed) {
  json::object data;
  data["app"] = app;
  data["chars"] = base::countCodePoints(text);
  data["clipboard"] = clipboard;
  data["delivery"] = delivery;
  if (typed) data["method"] = "type";
  json::object env;
  env["version"] = "2.7";
  env["ok"] = true;
  env["command"] = "paste";
  env["data"] = std::move(data);
  return Content{.type = "text", .text = json::serialize(env)};
}

CallResult pasted(Content answer, std::string_view via) {
  CallResult r;
  r.ok = true;
  r.content.push_back(std::move(answer));
  r.via = std::string(via);
  return r;
}

bool fieldRole(std::string_view role) {
  std::string lower(role);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("text") != std::string::npos || lower.find("search") != std::string::npos ||
         lower.find("combo") != std::string::npos;
}

const json::value* member(const json::value* v, std::string_view key) {
  return v && v->is_object() ? v->as_object().if_contains(key) : nullptr;
}

// The ref of the one focused text field a desktop_find answer lists, or empty. A focused
// window or group listed beside the field does not make it ambiguous; two fields do.
std::string focusedField(const std::vector<Content>& items) {
  const std::optional<json::object> env = envelopeObject(items);
  if (!env) return {};
  const json::value* matches = member(env->if_contains("data"), "matches");
  if (!matches || !matches->is_array()) return {};
  std::string found;
  int fields = 0;
  for (const json::value& m : matches->as_array()) {
    const json::value* ref = member(&m, "ref_id");
    const json::value* role = member(&m, "role");
    if (!ref || !ref->is_string() || ref->as_string().empty() || !role || !role->is_string() ||
        !fieldRole(role->as_string()))
      continue;
    ++fields;
    found = std::string(ref->as_string());
  }
  return fields == 1 ? found : std::string();
}

// Where a typed answer says its text went: the delivery its data reports.
std::string typedDelivery(const std::vector<Content>& items) {
  if (const std::optional<json::object> env = envelopeObject(items)) {
    const json::value* delivery =
        member(member(env->if_contains("data"), "disposition"), "delivery");
    if (delivery && delivery->is_string() && !delivery->as_string().empty())
      return std::string(delivery->as_string());
  }
  return "delivered_unverified";
}

}  // namespace

std::optional<CallResult> Pipeline::pasteType(const std::shared_ptr<Engine>& eng,
                                              const Request& req, std::string_view text,
                                              std::chrono::milliseconds timeout) {
  json::object find{{"states", json::array{"focused"}}};
  if (!req.windowId.empty()) {
    find["window_id"] = req.windowId;
  } else {
    find["app"] = req.app;
  }
  auto found = eng->callTool("desktop_find", find, timeout);
  if (!found) return engines_.engineErr(eng, found.error());
  if (found->isError) return std::nullopt;
  const std::string ref = focusedField(found->content);
  if (ref.empty()) return std::nullopt;
  auto typed =
      eng->callTool("desktop_type", json::object{{"ref_id", ref}, {"text", text}}, timeout);
  if (!typed) return engines_.engineErr(eng, typed.error());
  if (typed->isError) {
    if (std::optional<Envelope> env = readEnvelope(typed->content);
        env && env->delivery == "not_delivered")
      return std::nullopt;
    CallResult r = engineFailure("desktop_type", std::move(typed->content), cfg_.os);
    r.via = "background";
    return r;
  }
  return pasted(pasteAnswer(req.app, text, "not_used", typedDelivery(typed->content), true),
                "background");
}

CallResult Pipeline::paste(const std::shared_ptr<Engine>& eng, const Request& req,
                           std::chrono::milliseconds timeout) {
  if (cfg_.os != Os::kDarwin && cfg_.os != Os::kWindows) {
    return CallResult::refuse(
        kToolDenied, "paste works on macOS and Windows only; use desktop_type with headed instead");
  }
  const json::value* t = req.args.if_contains("text");
  if (!t || !t->is_string() || t->as_string().empty())
    return CallResult::refuse(kToolDenied, "paste needs text");
  const std::string text(t->as_string());
  if (text.size() > kMaxPaste)
    return CallResult::refuse(kToolDenied, "text is over 1MB; paste it in parts");
  if (cfg_.os == Os::kDarwin && text.find('\t') == std::string::npos) {
    if (std::optional<CallResult> typed = pasteType(eng, req, text, timeout)) return *typed;
  }
  {
    const auto grants = state_.grants();
    if (auto it = grants.find("physical"); it != grants.end() && it->second == "off")
      return CallResult::refuse(kGrantNeeded, "the person turned this off in the Quorbel app");
  }
  if (!cfg_.clipboard)
    return CallResult::refuse(kToolDenied, "paste is not available in this build");
  platform::Clipboard& clip = *cfg_.clipboard;

  auto [phys, failed] = engines_.physicalEngine(eng);
  if (!phys) return failed;
  HeldGuard front(*this);
  if (CallResult g = keyGate(eng, phys, req, timeout, front.held); !g.empty()) return g;

  auto saved = clip.save();
  if (!saved) {
    return CallResult::refuse(kEngineFailed,
                              "could not keep the current clipboard, so nothing was pasted (the "
                              "clipboard may be very large); type the text with desktop_type and "
                              "headed instead");
  }
  struct Discard {
    platform::Clipboard& c;
    const platform::ClipSaved& s;
    ~Discard() { c.discard(s); }
  } discard{clip, *saved};

  auto n = clip.set(text);
  if (!n) {
    (void)clip.restore(*saved, -1);
    return CallResult::refuse(kEngineFailed, "could not put the text on the clipboard");
  }
  // A different number means someone copied in between: that content is theirs to keep.
  if (auto now = clip.change(); !now || *now != *n) {
    return CallResult::refuse(kEngineFailed,
                              "the clipboard changed while pasting (someone copied something), so "
                              "nothing was pasted. Try again");
  }
  if (CallResult c = heldCheck(*front.held); !c.empty()) {
    (void)clip.restore(*saved, *n);
    return c;
  }
  json::object press{{"app", req.app}, {"combo", cfg_.os == Os::kWindows ? "ctrl+v" : "cmd+v"}};
  if (!req.windowId.empty()) press["window_id"] = req.windowId;
  auto answer = sendReal(phys, "desktop_press", press, timeout);
  if (answer && !answer->isError) std::this_thread::sleep_for(cfg_.pasteSettle);
  auto restored = clip.restore(*saved, *n);
  const std::string status = restored ? *restored : std::string("not_kept");
  if (!answer) return engines_.physicalErr(eng, phys, answer.error());
  if (answer->isError) return engineFailure("desktop_press", std::move(answer->content), cfg_.os);
  return pasted(pasteAnswer(req.app, text, status, "unverified", false), "physical");
}

}  // namespace qb::desktop
