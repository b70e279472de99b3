/*
 * Turns a CallResult into its JSON reply: toJSON shapes one content item by its type, and
 * appendJSON adds either the answer or the refusal to an object the caller has begun. contentSize
 * sums text and data bytes.
 */
#include "desktop/call/result.hpp"

#include <boost/json/array.hpp>

namespace qb::desktop {

std::size_t contentSize(const std::vector<Content>& items) {
  std::size_t n = 0;
  for (const Content& c : items) n += c.text.size() + c.data.size();
  return n;
}

boost::json::object toJSON(const Content& c) {
  boost::json::object o;
  o["type"] = c.type;
  // Any type other than "image" is written as a text item.
  if (c.type == "image") {
    o["data"] = c.data;
    o["mimeType"] = c.mimeType;
  } else {
    o["text"] = c.text;
  }
  return o;
}

void appendJSON(const CallResult& r, boost::json::object& into) {
  into["ok"] = r.ok;
  if (r.ok) {
    boost::json::array items;
    items.reserve(r.content.size());
    for (const Content& c : r.content) items.emplace_back(toJSON(c));
    into["content"] = std::move(items);
    if (r.isError) into["isError"] = true;
    if (!r.via.empty()) into["via"] = r.via;
    return;
  }
  into["error"] = r.error;
  if (!r.message.empty()) into["message"] = r.message;
}

}  // namespace qb::desktop
