/*
 * Turns a manifest's JSON bytes into a Release. decodeRelease parses the whole document, then
 * reads the top-level strings, the notes list and the files map, and hands each file entry to
 * readAsset. readAsset reads the entry's strings through the same readString helper. Every failure
 * returns at once, with a message that begins with the path of the bad member, such as
 * "files.<key>.size".
 */
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "manifest/manifest.hpp"

namespace qb::manifest {
namespace {

namespace json = boost::json;

// An absent or null member leaves `out` untouched, so the struct's default stays. `where` is
// prepended exactly as given, so callers pass it with any separating dot already added.
Status readString(const json::object& o, std::string_view name, std::string& out,
                  const std::string& where) {
  const json::value* v = o.if_contains(name);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return fail(where + std::string(name) + ": 문자열이 아님");
  out = std::string(v->get_string());
  return {};
}

Result<Asset> readAsset(const json::value& v, const std::string& where) {
  if (!v.is_object()) return fail(where + ": 객체가 아님");
  const json::object& o = v.get_object();
  Asset a;
  const std::string inner = where + ".";
  if (auto st = readString(o, "url", a.url, inner); !st) return fail(st.error());
  if (auto st = readString(o, "sha256", a.sha256, inner); !st) return fail(st.error());
  // Only a JSON integer that fits int64 is taken: 12.5, or 12.0 written as a real number, fails
  // here.
  if (const json::value* size = o.if_contains("size"); size && !size->is_null()) {
    if (size->is_int64()) {
      a.size = size->get_int64();
    } else {
      return fail(inner + "size: 64비트 정수가 아님");
    }
  }
  return a;
}

}  // namespace

Result<Release> decodeRelease(std::string_view bytes) {
  boost::system::error_code ec;
  json::value doc = json::parse(bytes, ec);
  if (ec) return fail(ec.message());
  if (!doc.is_object()) return fail("객체가 아님");
  const json::object& o = doc.get_object();
  Release r;
  if (auto st = readString(o, "version", r.version, ""); !st) return fail(st.error());
  if (auto st = readString(o, "releasedAt", r.releasedAt, ""); !st) return fail(st.error());
  if (const json::value* notes = o.if_contains("notes"); notes && !notes->is_null()) {
    if (!notes->is_array()) return fail("notes: 목록이 아님");
    for (const json::value& n : notes->get_array()) {
      if (!n.is_string()) return fail("notes: 문자열이 아닌 항목");
      r.notes.emplace_back(n.get_string());
    }
  }
  if (const json::value* files = o.if_contains("files"); files && !files->is_null()) {
    if (!files->is_object()) return fail("files: 객체가 아님");
    for (const auto& [key, value] : files->get_object()) {
      auto asset = readAsset(value, "files." + std::string(key));
      if (!asset) return fail(asset.error());
      r.files[std::string(key)] = std::move(*asset);
    }
  }
  return r;
}

}  // namespace qb::manifest
