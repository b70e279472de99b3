#pragma once
// The chat records and their JSON forms: a chat as kept in its file, a chat in the list, an
// opened chat, and the window's event for the user's own message.
//
// Writing puts members in one fixed order and leaves out the empty ones the form allows, in
// one place per record. Texts that are not valid UTF-8 are written with U+FFFD in place of the
// bad bytes, so that every file written reads back. Reading ignores unknown members and takes
// null as empty; a known member of the wrong type makes the record unreadable.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/parse/event.hpp"
#include "appchat/items.hpp"
#include "base/error.hpp"

namespace qb::appchat {

// Any chat file that cannot be read as a chat.
inline constexpr Sentinel kBrokenChat{"broken chat file"};

struct Chat {
  std::string id;
  std::string engine;
  std::string model;  // empty: the engine's default
  std::string title;
  std::string session;  // the engine's conversation id; empty before the first run
  std::vector<Item> items;
  std::int64_t created = 0;  // Unix time in milliseconds
  std::int64_t updated = 0;  // Unix time in milliseconds
  std::int64_t have = 0;     // leading items the service has confirmed
  std::string stopped;       // why uploading stopped; empty while it goes on
  // The run under way when the file was written, from the moment it asks for its token until
  // it ends. Found set when the chat is loaded, it names a run the app never closed (the app
  // was killed), whose token the service may still hold open.
  std::string runId;

  // Something is left to upload.
  bool pending() const { return stopped.empty() && have < static_cast<std::int64_t>(items.size()); }

  friend bool operator==(const Chat&, const Chat&) = default;
};

// A chat in the list.
struct Summary {
  std::string id;
  std::string engine;
  std::string model;
  std::string title;
  std::int64_t updated = 0;
  bool running = false;  // a run of this chat is under way
  friend bool operator==(const Summary&, const Summary&) = default;
};

// An opened chat.
struct View : Summary {
  std::vector<Item> items;
  friend bool operator==(const View&, const View&) = default;
};

// The window's event for the user's own message: a `steered` event and the pictures sent.
struct SteeredEv : agent::Event {
  std::vector<AttachMeta> attachments;
  friend bool operator==(const SteeredEv&, const SteeredEv&) = default;
};
SteeredEv makeSteered(std::string text, std::vector<AttachMeta> attachments);

// Written forms.
//   tool:             kind, name, summary, ok (null while the call runs)
//   user, assistant:  kind, text, attachments (left out when empty)
//   error:            kind, code, detail (left out when empty)
//   any other kind:   kind
boost::json::object toJson(const Item& it);
boost::json::object toJson(const AttachMeta& a);
// id, engine, model?, title, session?, items, created, updated, have, stopped?, runId?
boost::json::object toJson(const Chat& c);
// id, engine, model?, title, updated, running
boost::json::object toJson(const Summary& s);
// the summary's members, then items
boost::json::object toJson(const View& v);
// the event's members, then attachments (left out when empty)
boost::json::object toJson(const SteeredEv& e);

// The chat file's text.
std::string encodeChat(const Chat& c);

// Readers. An item is read from all its members whatever its kind.
Result<Item> itemFromJson(const boost::json::value& v);
Result<AttachMeta> attachMetaFromJson(const boost::json::value& v);

// A chat file's text; anything that is not a chat object with an `items` list gives
// kBrokenChat. Whether the id fits the file's name is the caller's to check.
Result<Chat> decodeChat(std::string_view text);

}  // namespace qb::appchat
