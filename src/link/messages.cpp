// Decoding of service messages, the link URL and the reconnect wait.

#include <algorithm>
#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url.hpp>
#include <limits>

#include "base/random.hpp"
#include "link/client.hpp"
#include "link/frames.hpp"
#include "link/lone_surrogates.hpp"

namespace qb::link {
namespace json = boost::json;

namespace {

// Reads one member into its field. Absent and null members leave the field as it is; a member
// of another type makes the whole message undecodable, as for any record read strictly.
struct Reader {
  const json::object& o;
  bool ok = true;

  const json::value* get(std::string_view key) const {
    const json::value* v = o.if_contains(key);
    return (v && !v->is_null()) ? v : nullptr;
  }
  void str(std::string_view key, std::string& out) {
    if (auto* v = get(key)) {
      if (v->is_string())
        out.assign(v->get_string().data(), v->get_string().size());
      else
        ok = false;
    }
  }
  void boolean(std::string_view key, bool& out) {
    if (auto* v = get(key)) {
      if (v->is_bool())
        out = v->get_bool();
      else
        ok = false;
    }
  }
  void boolean(std::string_view key, std::optional<bool>& out) {
    if (auto* v = get(key)) {
      if (v->is_bool())
        out = v->get_bool();
      else
        ok = false;
    }
  }
  // Integers only: 1.0 or 1e3 are not integers on this link.
  void integer(std::string_view key, std::optional<std::int64_t>& out) {
    if (auto* v = get(key)) {
      if (v->is_int64())
        out = v->get_int64();
      else if (v->is_uint64() && v->get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        out = std::int64_t(v->get_uint64());
      else
        ok = false;
    }
  }
  void integer(std::string_view key, std::int64_t& out) {
    std::optional<std::int64_t> x;
    integer(key, x);
    if (x) out = *x;
  }
  void raw(std::string_view key, std::string& out) {
    if (auto* v = get(key)) out = json::serialize(*v);
  }
  void devices(std::string_view key, std::vector<DeviceRow>& out) {
    auto* v = get(key);
    if (!v) return;
    if (!v->is_array()) {
      ok = false;
      return;
    }
    out.reserve(v->get_array().size());
    for (const json::value& e : v->get_array()) {
      if (e.is_null()) {
        out.emplace_back();
        continue;
      }
      if (!e.is_object()) {
        ok = false;
        return;
      }
      Reader r{e.get_object()};
      DeviceRow d;
      r.str("id", d.id);
      r.str("name", d.name);
      r.str("os", d.os);
      r.boolean("online", d.online);
      r.boolean("locked", d.locked);
      r.boolean("self", d.self);
      r.str("brand", d.brand);
      if (!r.ok) {
        ok = false;
        return;
      }
      out.push_back(std::move(d));
    }
  }
  void settings(std::string_view key, std::optional<QuickSettingsBody>& out) {
    auto* v = get(key);
    if (!v) return;
    if (!v->is_object()) {
      ok = false;
      return;
    }
    QuickSettingsBody body;
    Reader r{v->get_object()};
    if (auto* n = r.get("notify")) {
      if (!n->is_object()) {
        ok = false;
        return;
      }
      Reader rn{n->get_object()};
      NotifyBody nb;
      rn.boolean("done", nb.done);
      if (!rn.ok) {
        ok = false;
        return;
      }
      body.notify = nb;
    }
    out = body;
  }
};

bool keeps_raw(std::string_view t) { return t == "quick" || t == "quick_ready" || t.starts_with("space_"); }

}  // namespace

Result<ServerMsg> DecodeServerMsg(std::string_view text) {
  const std::optional<std::string> repaired = ReplaceLoneSurrogates(text);
  if (repaired) text = *repaired;
  // The parsed tree is thrown away at once, so it lives in one arena for the call.
  unsigned char first[4096];
  json::monotonic_resource arena(first, sizeof first);
  std::error_code ec;
  json::value v = json::parse(text, ec, &arena, frames::ParseOptions());
  if (ec) return fail("메시지 해석 실패: " + ec.message());
  if (v.is_null()) return ServerMsg{};
  if (!v.is_object()) return fail("메시지 해석 실패: JSON 객체가 아님");

  ServerMsg m;
  Reader r{v.get_object()};
  r.str("t", m.T);
  r.str("userEmail", m.UserEmail);
  r.str("latestVersion", m.LatestVersion);
  r.str("version", m.Version);
  r.str("id", m.ID);
  r.str("tool", m.Tool);
  r.raw("args", m.Args);
  r.devices("browsers", m.Browsers);
  r.devices("computers", m.Computers);
  r.str("bootId", m.BootID);
  r.str("runId", m.RunID);
  r.boolean("ok", m.OK);
  r.str("token", m.Token);
  r.str("mcpUrl", m.McpURL);
  r.str("memo", m.Memo);
  r.str("error", m.Error);
  r.str("reqId", m.ReqID);
  r.str("chatId", m.ChatID);
  r.integer("have", m.Have);
  r.str("engine", m.Engine);
  r.str("text", m.Text);
  r.str("lang", m.Lang);
  r.boolean("isNew", m.IsNew);
  r.str("model", m.Model);
  r.str("action", m.Action);
  r.integer("rev", m.Rev);
  r.settings("settings", m.Settings);
  if (!r.ok) return fail("메시지 해석 실패: 멤버의 형식이 맞지 않음");
  if (keeps_raw(m.T)) m.Raw.assign(text);
  return m;
}

std::string wsURL(std::string_view api) {
  auto parsed = boost::urls::parse_uri_reference(api);
  if (!parsed) return std::string(api);
  boost::urls::url u = *parsed;
  u.set_scheme(u.scheme_id() == boost::urls::scheme::http ? "ws" : "wss");
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  u.set_encoded_path(path + "/app");
  return std::string(u.buffer());
}

std::chrono::milliseconds Backoff(int n, std::chrono::milliseconds min, std::chrono::milliseconds max) {
  std::chrono::milliseconds d = min;
  while (n > 0 && d < max) {
    d *= 2;
    --n;
  }
  d = std::min(d, max);
  const double factor = 0.8 + 0.4 * base::randomFraction();
  return std::chrono::milliseconds(static_cast<std::int64_t>(double(d.count()) * factor));
}

}  // namespace qb::link
