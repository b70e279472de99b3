// Pictures of a message: JSON form and the checks before a run.

#include "appchat/attach.hpp"

#include <algorithm>
#include <unordered_set>

#include "appchat/json_util.hpp"
#include "appchat/patterns.hpp"
#include "appchat/records.hpp"
#include "base/base64.hpp"
#include "base/json_read.hpp"

namespace qb::appchat {
namespace json = boost::json;
using detail::jsonText;

// The metadata members sit at the top level, the preview bytes go out as Base64, and an empty web
// key is left out of `stored`.
json::object toJson(const Attach& a) {
  json::object o = toJson(static_cast<const AttachMeta&>(a));
  o["view"] =
      json::object{{"mime", jsonText(a.view.mime)}, {"data", base::encodeBase64(a.view.data)}};
  if (a.stored) {
    json::object s;
    s["original"] = jsonText(a.stored->original);
    if (!a.stored->web.empty()) s["web"] = jsonText(a.stored->web);
    o["stored"] = std::move(s);
  }
  return o;
}

Result<Attach> attachFromJson(const json::value& v) {
  Attach a;
  // A null value gives an empty picture rather than an error.
  if (v.is_null()) return a;
  if (!v.is_object()) return fail("picture is not an object");
  auto meta = attachMetaFromJson(v);
  if (!meta) return fail("picture member of the wrong type");
  static_cast<AttachMeta&>(a) = std::move(*meta);

  base::JsonFields r;
  if (const json::object* view = r.obj(&v.get_object(), "view")) {
    base::JsonFields rv;
    rv.read(view, "mime", a.view.mime);
    std::string data;
    rv.read(view, "data", data);
    // A view member of the wrong type fails here, before decoding is tried.
    if (!rv.ok) return fail("picture view member of the wrong type");
    auto bytes = base::decodeBase64(data);
    if (!bytes) return fail("picture data is not Base64");
    a.view.data = std::move(*bytes);
  }
  if (const json::object* stored = r.obj(&v.get_object(), "stored")) {
    base::JsonFields rs;
    AttachStored s;
    rs.read(stored, "original", s.original);
    rs.read(stored, "web", s.web);
    if (!rs.ok) return fail("picture stored member of the wrong type");
    a.stored = std::move(s);
  }
  // The outer reader's result is checked only after both `view` and `stored` have been read.
  if (!r.ok) return fail("picture member of the wrong type");
  return a;
}

namespace {

bool acceptedMime(std::string_view m) {
  return m == "image/jpeg" || m == "image/png" || m == "image/webp" || m == "image/gif";
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The preview must be non-empty, no larger than kMaxViewBytes and of an accepted type, and its
// bytes must sniff as the type it claims; the upload's size and sides are bounded separately.
bool acceptable(const Attach& a) {
  return isMediaType(a.type) && a.size >= 0 && a.size <= kMaxPictureSize && a.width >= 1 &&
         a.width <= kMaxPictureSide && a.height >= 1 && a.height <= kMaxPictureSide &&
         acceptedMime(a.view.mime) && !a.view.data.empty() && a.view.data.size() <= kMaxViewBytes &&
         sniff(a.view.data) == a.view.mime;
}

}  // namespace

std::optional<CheckedImages> checkImages(std::vector<Attach> attachments,
                                         std::span<const std::string> existing) {
  CheckedImages out;
  // An empty list is accepted whatever the chat already holds.
  if (attachments.empty()) return out;
  // Counts are checked first: 5 new pictures with 16 already in the chat make 21, which is over
  // 20, so all are rejected.
  if (attachments.size() > kMaxPicturesPerMessage ||
      attachments.size() + existing.size() > kMaxPicturesPerChat)
    return std::nullopt;

  // An id already in the chat, or repeated within the message, rejects the whole message; the set
  // holds views into strings that outlive the loop.
  std::unordered_set<std::string_view> seen(existing.begin(), existing.end());
  for (const Attach& a : attachments) {
    if (!isPictureID(a.id) || !seen.insert(a.id).second || !acceptable(a)) return std::nullopt;
  }

  // The second pass runs only after every picture has passed, so nothing is built for a rejected
  // message.
  out.images.reserve(attachments.size());
  out.metas.reserve(attachments.size());
  for (Attach& a : attachments) {
    // The type is lowercased only here, after it has passed isMediaType, and the name is cleaned
    // for display.
    AttachMeta meta{a.id, cleanAttachName(a.name), asciiLower(a.type), a.size, a.width, a.height};
    // A picture is kept only when its original key is a stored key, and its web key goes along
    // only when it is valid and differs from the original, else empty.
    const bool kept = a.stored && isStoredKey(a.stored->original);
    if (kept) {
      const std::string& web = a.stored->web;
      const bool webOk = isStoredKey(web) && web != a.stored->original;
      out.files.push_back(link::RunFile{a.id, a.stored->original, webOk ? web : std::string()});
    }
    // Sides were checked to be at most 100,000, so they fit.
    out.images.push_back(agent::Image{meta.id, meta.name, meta.type, meta.size,
                                      static_cast<int>(meta.width), static_cast<int>(meta.height),
                                      std::move(a.view.mime), std::move(a.view.data), kept});
    out.metas.push_back(std::move(meta));
  }
  return out;
}

}  // namespace qb::appchat
