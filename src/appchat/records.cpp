// JSON forms of the chat records.

#include "appchat/records.hpp"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <exception>

#include "appchat/json_util.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"

namespace qb::appchat {
namespace json = boost::json;
using detail::jsonText;

namespace detail {

// Every text member of every record passes through here. Valid UTF-8 is copied unchanged; anything
// else is converted first, so the written JSON always parses back.
json::string jsonText(std::string_view s) {
  if (base::validUtf8(s)) return json::string(s);
  return json::string(base::toValidUtf8(s));
}

}  // namespace detail

namespace {

// Each element is written by its own toJson overload, in vector order.
json::array itemsJson(const std::vector<Item>& items) {
  json::array a;
  a.reserve(items.size());
  for (const Item& it : items) a.emplace_back(toJson(it));
  return a;
}

json::array attachmentsJson(const std::vector<AttachMeta>& atts) {
  json::array a;
  a.reserve(atts.size());
  for (const AttachMeta& m : atts) a.emplace_back(toJson(m));
  return a;
}

// Summary and View both call this, so an opened chat starts with exactly the members and order of
// its list entry.
void summaryMembers(json::object& o, const Summary& s) {
  o["id"] = jsonText(s.id);
  o["engine"] = jsonText(s.engine);
  if (!s.model.empty()) o["model"] = jsonText(s.model);
  o["title"] = jsonText(s.title);
  o["updated"] = s.updated;
  o["running"] = s.running;
}

// A list member: absent and null read as empty; anything but a list of readable elements
// makes the record unreadable.
template <class T, class F>
bool readList(const json::object& o, std::string_view key, std::vector<T>& out, F&& one) {
  const json::value* v = base::JsonFields::get(&o, key);
  if (!v) return true;
  if (!v->is_array()) return false;
  // Earlier contents are replaced rather than appended to.
  out.clear();
  out.reserve(v->get_array().size());
  for (const json::value& e : v->get_array()) {
    auto r = one(e);
    // The first unreadable element stops the read; both callers then fail the whole record, so the
    // partly filled vector is never used.
    if (!r) return false;
    out.push_back(std::move(*r));
  }
  return true;
}

}  // namespace

json::object toJson(const Item& it) {
  json::object o;
  o["kind"] = jsonText(it.kind);
  // Members that do not belong to the kind are not written. For example, a user item with text
  // "hi" and no pictures becomes {"kind":"user","text":"hi"}.
  if (it.kind == kKindTool) {
    o["name"] = jsonText(it.name);
    o["summary"] = jsonText(it.summary);
    // An ok that is not yet set is written as an explicit null, not left out.
    o["ok"] = it.ok ? json::value(*it.ok) : json::value(nullptr);
  } else if (it.kind == kKindUser || it.kind == kKindAssistant) {
    o["text"] = jsonText(it.text);
    if (!it.attachments.empty()) o["attachments"] = attachmentsJson(it.attachments);
  } else if (it.kind == kKindError) {
    o["code"] = jsonText(it.code);
    if (!it.detail.empty()) o["detail"] = jsonText(it.detail);
  }
  return o;
}

json::object toJson(const AttachMeta& a) {
  json::object o;
  o["id"] = jsonText(a.id);
  o["name"] = jsonText(a.name);
  o["type"] = jsonText(a.type);
  o["size"] = a.size;
  o["width"] = a.width;
  o["height"] = a.height;
  return o;
}

json::object toJson(const Chat& c) {
  json::object o;
  o["id"] = jsonText(c.id);
  o["engine"] = jsonText(c.engine);
  if (!c.model.empty()) o["model"] = jsonText(c.model);
  o["title"] = jsonText(c.title);
  if (!c.session.empty()) o["session"] = jsonText(c.session);
  o["items"] = itemsJson(c.items);
  o["created"] = c.created;
  o["updated"] = c.updated;
  o["have"] = c.have;
  if (!c.stopped.empty()) o["stopped"] = jsonText(c.stopped);
  if (!c.runId.empty()) o["runId"] = jsonText(c.runId);
  return o;
}

json::object toJson(const Summary& s) {
  json::object o;
  summaryMembers(o, s);
  return o;
}

json::object toJson(const View& v) {
  json::object o;
  summaryMembers(o, v);
  o["items"] = itemsJson(v.items);
  return o;
}

json::object toJson(const SteeredEv& e) {
  // The event's own members come first, then attachments.
  json::object o = agent::toJson(e);
  if (!e.attachments.empty()) o["attachments"] = attachmentsJson(e.attachments);
  return o;
}

SteeredEv makeSteered(std::string text, std::vector<AttachMeta> attachments) {
  SteeredEv e;
  e.type = std::string(kSteered);
  e.text = std::move(text);
  e.attachments = std::move(attachments);
  return e;
}

std::string encodeChat(const Chat& c) { return json::serialize(toJson(c)); }

Result<AttachMeta> attachMetaFromJson(const json::value& v) {
  AttachMeta a;
  // A null element reads as a default-constructed record rather than an error.
  if (v.is_null()) return a;
  if (!v.is_object()) return fail("attachment is not an object");
  const json::object& o = v.get_object();
  base::JsonFields r;
  r.read(&o, "id", a.id);
  r.read(&o, "name", a.name);
  r.read(&o, "type", a.type);
  r.read(&o, "size", a.size);
  r.read(&o, "width", a.width);
  r.read(&o, "height", a.height);
  // r.ok collects every type failure from the reads above, so one check covers all six members.
  if (!r.ok) return fail("attachment member of the wrong type");
  return a;
}

Result<Item> itemFromJson(const json::value& v) {
  Item it;
  // A null item reads as an Item with an empty kind.
  if (v.is_null()) return it;
  if (!v.is_object()) return fail("item is not an object");
  const json::object& o = v.get_object();
  base::JsonFields r;
  r.read(&o, "kind", it.kind);
  r.read(&o, "text", it.text);
  r.read(&o, "name", it.name);
  r.read(&o, "summary", it.summary);
  r.read(&o, "ok", it.ok);
  r.read(&o, "code", it.code);
  r.read(&o, "detail", it.detail);
  // Because of short-circuiting, the attachment list is only read once all plain members were of
  // the right type.
  if (!r.ok || !readList(o, "attachments", it.attachments, attachMetaFromJson))
    return fail("item member of the wrong type");
  return it;
}

Result<Chat> decodeChat(std::string_view text) {
  std::error_code ec;
  json::value v;
  try {
    // With an error code, syntax errors come back in ec; allocation failure can still throw.
    v = json::parse(text, ec);
  } catch (const std::exception&) {  // out of memory on a huge file: unreadable like any other
    return fail(kBrokenChat);
  }
  if (ec || !v.is_object()) return fail(kBrokenChat);
  const json::object& o = v.get_object();
  // Unlike readList, which accepts a missing list, the chat file requires items. Without it, "{}"
  // would decode as an empty chat.
  const json::value* items = o.if_contains("items");
  if (!items || items->is_null()) return fail(kBrokenChat);

  Chat c;
  base::JsonFields r;
  r.read(&o, "id", c.id);
  r.read(&o, "engine", c.engine);
  r.read(&o, "model", c.model);
  r.read(&o, "title", c.title);
  r.read(&o, "session", c.session);
  r.read(&o, "created", c.created);
  r.read(&o, "updated", c.updated);
  r.read(&o, "have", c.have);
  r.read(&o, "stopped", c.stopped);
  r.read(&o, "runId", c.runId);
  // No bounds are checked on have here; Store::load clamps it after decoding.
  if (!r.ok || !readList(o, "items", c.items, itemFromJson)) return fail(kBrokenChat);
  return c;
}

}  // namespace qb::appchat
