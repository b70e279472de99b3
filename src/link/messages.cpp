// Decoding of service messages.

#include "link/messages.hpp"

#include <algorithm>
#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <limits>
#include <type_traits>
#include <variant>

#include "base/json_read.hpp"
#include "link/frames.hpp"
#include "link/lone_surrogates.hpp"

namespace qb::link {
namespace json = boost::json;

namespace {

using base::JsonFields;

// The members any service message may carry, and their shapes. A member of another shape makes
// the message undecodable whatever its kind, so the check runs over every member present.
enum class Shape : std::uint8_t { kText, kBool, kInteger, kAny, kDeviceRows, kQuickSettings };
// One entry of kMembers: a wire key and the shape its value must have when present and not null.
struct Member {
  std::string_view key;
  Shape shape;
};
// A key missing here is never checked, so any value passes for it. membersFit takes the first
// entry that matches.
constexpr std::array<Member, 27> kMembers = {{
    {"t", Shape::kText},
    {"userEmail", Shape::kText},
    {"latestVersion", Shape::kText},
    {"version", Shape::kText},
    {"id", Shape::kText},
    {"tool", Shape::kText},
    {"args", Shape::kAny},
    {"browsers", Shape::kDeviceRows},
    {"computers", Shape::kDeviceRows},
    {"bootId", Shape::kText},
    {"runId", Shape::kText},
    {"ok", Shape::kBool},
    {"token", Shape::kText},
    {"mcpUrl", Shape::kText},
    {"memo", Shape::kText},
    {"error", Shape::kText},
    {"reqId", Shape::kText},
    {"chatId", Shape::kText},
    {"have", Shape::kInteger},
    {"engine", Shape::kText},
    {"text", Shape::kText},
    {"lang", Shape::kText},
    {"isNew", Shape::kBool},
    {"model", Shape::kText},
    {"action", Shape::kText},
    {"rev", Shape::kInteger},
    {"settings", Shape::kQuickSettings},
}};

// Used twice: by shapeFits to prove a row reads and by readMembers to fill the Devices lists.
// Failures collect in f.ok, which callers check afterwards.
void readDevice(JsonFields& f, const json::object& o, DeviceRow& d) {
  f.read(&o, "id", d.id);
  f.read(&o, "name", d.name);
  f.read(&o, "os", d.os);
  f.read(&o, "online", d.online);
  f.read(&o, "locked", d.locked);
  f.read(&o, "self", d.self);
  f.read(&o, "brand", d.brand);
}

// `out` is set only after every read succeeds, so a half-read body is never stored. A missing
// "settings" leaves it untouched.
void readSettings(JsonFields& f, const json::object* o, std::optional<QuickSettingsBody>& out) {
  const json::object* s = f.obj(o, "settings");
  if (!s) return;
  QuickSettingsBody body;
  if (const json::object* n = f.obj(s, "notify")) {
    NotifyBody nb;
    f.read(n, "done", nb.done);
    // Leaves `out` empty and f.ok false, which shapeFits reports as a misfit.
    if (!f.ok) return;
    body.notify = nb;
  }
  // f.ok may already be false from an earlier read through the same JsonFields, such as `rev` in
  // the QuickSettings overload; `out` then stays empty.
  if (f.ok) out = body;
}

// kInteger accepts int64 values and uint64 values up to INT64_MAX; 2^63 arrives as uint64 and is
// rejected because `have` and `rev` are int64. kQuickSettings ignores `v` and re-reads "settings"
// from the whole object `o`.
bool shapeFits(const json::object& o, const json::value& v, Shape shape) {
  switch (shape) {
    case Shape::kText:
      return v.is_string();
    case Shape::kBool:
      return v.is_bool();
    case Shape::kInteger:
      return v.is_int64() ||
             (v.is_uint64() &&
              v.get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()));
    case Shape::kAny:
      return true;
    case Shape::kDeviceRows: {
      if (!v.is_array()) return false;
      for (const json::value& e : v.get_array()) {
        // Null rows are accepted, but any other non-object entry rejects the whole message.
        if (e.is_null()) continue;
        if (!e.is_object()) return false;
        // A fresh reader per row, so each row is judged alone; `d` is thrown away.
        JsonFields f;
        DeviceRow d;
        readDevice(f, e.get_object(), d);
        if (!f.ok) return false;
      }
      return true;
    }
    case Shape::kQuickSettings: {
      JsonFields f;
      std::optional<QuickSettingsBody> body;
      readSettings(f, &o, body);
      return f.ok;
    }
  }
  // Reached only for a value outside the enum.
  return false;
}

// Runs before `t` is read, so a misfit member fails the message whatever its kind. Null members
// and unknown keys pass.
bool membersFit(const json::object& o) {
  for (const auto& kv : o) {
    if (kv.value().is_null()) continue;
    for (const Member& m : kMembers) {
      if (m.key != kv.key()) continue;
      if (!shapeFits(o, kv.value(), m.shape)) return false;
      break;
    }
  }
  return true;
}

// What each kind reads; the shapes are already known to fit.
void readMembers(JsonFields&, const json::object*, in::Pong&) {}
// Empty overloads still make these kinds satisfy decodeNamed's requires-check.
void readMembers(JsonFields&, const json::object*, in::Revoked&) {}
void readMembers(JsonFields& f, const json::object* o, in::Ready& m) {
  f.read(o, "userEmail", m.userEmail);
  f.read(o, "latestVersion", m.latestVersion);
  f.read(o, "bootId", m.bootId);
}
void readMembers(JsonFields& f, const json::object* o, in::Latest& m) {
  f.read(o, "version", m.version);
}
void readMembers(JsonFields& f, const json::object* o, in::Devices& m) {
  f.records(o, "browsers", m.browsers, readDevice);
  f.records(o, "computers", m.computers, readDevice);
}
void readMembers(JsonFields& f, const json::object* o, in::DesktopCall& m) {
  f.read(o, "id", m.id);
  f.read(o, "tool", m.tool);
  f.raw(o, "args", m.args);
}
void readMembers(JsonFields& f, const json::object* o, in::TerminalCall& m) {
  f.read(o, "id", m.id);
  f.raw(o, "args", m.args);
}
void readMembers(JsonFields& f, const json::object* o, in::AppAction& m) {
  f.read(o, "id", m.id);
  f.read(o, "action", m.action);
  f.read(o, "engine", m.engine);
}
void readMembers(JsonFields& f, const json::object* o, in::PanelSend& m) {
  f.read(o, "reqId", m.reqId);
  f.read(o, "chatId", m.chatId);
  f.read(o, "engine", m.engine);
  f.read(o, "text", m.text);
  f.read(o, "lang", m.lang);
  f.read(o, "isNew", m.isNew);
  f.read(o, "model", m.model);
}
void readMembers(JsonFields& f, const json::object* o, in::PanelStop& m) {
  f.read(o, "chatId", m.chatId);
}
void readMembers(JsonFields& f, const json::object* o, in::ChatPutAck& m) {
  f.read(o, "chatId", m.chatId);
  f.read(o, "reqId", m.reqId);
  f.read(o, "ok", m.ok);
  f.read(o, "have", m.have);
  f.read(o, "error", m.error);
}
void readMembers(JsonFields& f, const json::object* o, in::ChatGone& m) {
  f.read(o, "chatId", m.chatId);
}
void readMembers(JsonFields& f, const json::object* o, in::RunTokenAck& m) {
  f.read(o, "runId", m.runId);
  f.read(o, "ok", m.ok);
  f.read(o, "token", m.token);
  f.read(o, "mcpUrl", m.mcpUrl);
  f.read(o, "memo", m.memo);
  f.read(o, "error", m.error);
}
void readMembers(JsonFields& f, const json::object* o, in::QuickSettings& m) {
  f.read(o, "rev", m.rev);
  readSettings(f, o, m.settings);
}

// Unknown, Retired and Space lack kKind. Quick and QuickReady have kKind but no readMembers
// overload, so decodeNamed skips them as well.
template <class T>
concept NamedKind = requires { T::kKind; };

// The kinds named by their `t` alone, read by their own members.
template <std::size_t I = 0>
std::optional<ServerMsg> decodeNamed(std::string_view t, const json::object& o) {
  // Walks ServerMsg's alternatives at compile time; past the last index it yields nullopt.
  if constexpr (I == std::variant_size_v<ServerMsg>) {
    return std::nullopt;
  } else {
    using Kind = std::variant_alternative_t<I, ServerMsg>;
    if constexpr (NamedKind<Kind> && requires(JsonFields& f, const json::object* p, Kind& k) {
                    readMembers(f, p, k);
                  }) {
      if (t == Kind::kKind) {
        JsonFields f;
        Kind k;
        // f.ok is not consulted here, because membersFit has already checked every member's shape.
        readMembers(f, &o, k);
        return ServerMsg(std::move(k));
      }
    }
    return decodeNamed<I + 1>(t, o);
  }
}

bool retired(std::string_view t) {
  return t == "fix" || t == "run" || t == "stop" || t == "check" || t == "login_code";
}

}  // namespace

// Repairs lone surrogates, parses, rejects non-objects and misfit members, then dispatches on `t`.
Result<ServerMsg> decodeServerMsg(std::string_view text) {
  const std::optional<std::string> repaired = replaceLoneSurrogates(text);
  if (repaired) text = *repaired;
  // The parsed tree is thrown away at once, so it lives in one arena for the call.
  unsigned char first[4096];
  // Larger trees spill into heap blocks owned by the arena, all freed at return; only copies leave
  // the function.
  json::monotonic_resource arena(first, sizeof first);
  std::error_code ec;
  json::value v = json::parse(text, ec, &arena, frames::parseOptions());
  if (ec) return fail("메시지 해석 실패: " + ec.message());
  // JSON `null` gives the default ServerMsg, an Unknown with an empty kind.
  if (v.is_null()) return ServerMsg{};
  if (!v.is_object()) return fail("메시지 해석 실패: JSON 객체가 아님");
  const json::object& o = v.get_object();
  if (!membersFit(o)) return fail("메시지 해석 실패: 멤버의 형식이 맞지 않음");

  JsonFields f;
  std::string t;
  // If nothing is read, `t` stays empty, matches no kind below and ends as Unknown{""}.
  f.read(&o, "t", t);
  // These keep the whole text instead of reading members, so they are taken before decodeNamed.
  if (t == in::Quick::kKind) return in::Quick{std::string(text)};
  if (t == in::QuickReady::kKind) return in::QuickReady{std::string(text)};
  // Any prefix match, such as "space_join", keeps its own `t` and the whole text.
  if (t.starts_with("space_")) return in::Space{std::move(t), std::string(text)};
  if (auto named = decodeNamed(t, o)) return std::move(*named);
  // Checked after the named kinds, so a name in both lists decodes as the named kind.
  if (retired(t)) return in::Retired{std::move(t)};
  return in::Unknown{std::move(t)};
}

// Unknown, Retired and Space carry `t` as a member; every other kind gives its static kKind. A
// default ServerMsg gives an empty kind.
std::string_view kindOf(const ServerMsg& msg) {
  return std::visit(
      [](const auto& m) -> std::string_view {
        if constexpr (requires { m.t; })
          return m.t;
        else
          return std::remove_cvref_t<decltype(m)>::kKind;
      },
      msg);
}

}  // namespace qb::link
