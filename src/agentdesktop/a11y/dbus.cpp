/*
 * Builds, sends and reads libdbus messages for the accessibility bus. methodCall and the property
 * helpers build requests held in Message, which unrefs on destruction; Batch sends each request as
 * soon as it is added, and collect waits on the pending calls in turn, turning replies, D-Bus
 * errors and unsendable requests into Reply values in the order they were added. call is a Batch
 * of one. The readers accept an iterator at any position and return a fallback instead of failing
 * when the type there is not the one they expect.
 */
#include "agentdesktop/a11y/dbus.hpp"

namespace qb::agentdesktop::a11y::dbus {

namespace {

// libdbus takes NUL-terminated strings and a string_view need not end in one, so each piece is
// copied; the temporaries live until the end of the full expression, which covers the call.
std::string z(std::string_view s) { return std::string(s); }

}  // namespace

Message methodCall(std::string_view dest, std::string_view path, std::string_view iface,
                   std::string_view method) {
  // dbus_message_new_method_call gives null when libdbus cannot allocate, and Batch::add turns a
  // null Message into an unsent slot.
  return Message(dbus_message_new_method_call(z(dest).c_str(), z(path).c_str(), z(iface).c_str(),
                                              z(method).c_str()));
}

Message getProperty(std::string_view dest, std::string_view path, std::string_view iface,
                    std::string_view property) {
  // Properties.Get takes two string arguments, the interface name and then the property name, in
  // that order.
  Message m = methodCall(dest, path, "org.freedesktop.DBus.Properties", "Get");
  appendString(m.get(), iface);
  appendString(m.get(), property);
  return m;
}

Message getAllProperties(std::string_view dest, std::string_view path, std::string_view iface) {
  Message m = methodCall(dest, path, "org.freedesktop.DBus.Properties", "GetAll");
  appendString(m.get(), iface);
  return m;
}

void appendInt(DBusMessage* m, std::int32_t v) {
  // Copied into libdbus's own typedef because append_args reads through a pointer to exactly that
  // type.
  dbus_int32_t x = v;
  dbus_message_append_args(m, DBUS_TYPE_INT32, &x, DBUS_TYPE_INVALID);
}

void appendUint(DBusMessage* m, std::uint32_t v) {
  dbus_uint32_t x = v;
  dbus_message_append_args(m, DBUS_TYPE_UINT32, &x, DBUS_TYPE_INVALID);
}

void appendString(DBusMessage* m, std::string_view v) {
  const std::string s(v);
  const char* p = s.c_str();
  // For a string, append_args takes the address of a char pointer and copies the bytes into the
  // message, so `s` may end with this function.
  dbus_message_append_args(m, DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID);
}

bool Reply::objectGone() const {
  // UnknownMethod counts as gone along with the name and object errors, so an object that no
  // longer answers its interface is treated as vanished.
  return error == DBUS_ERROR_UNKNOWN_OBJECT || error == DBUS_ERROR_SERVICE_UNKNOWN ||
         error == DBUS_ERROR_NAME_HAS_NO_OWNER || error == DBUS_ERROR_UNKNOWN_METHOD;
}

// Calls never collected are cancelled so no reply arrives for them later; null slots are requests
// that were never sent.
Batch::~Batch() {
  for (DBusPendingCall* p : pending_) {
    if (p == nullptr) continue;
    dbus_pending_call_cancel(p);
    dbus_pending_call_unref(p);
  }
}

std::size_t Batch::add(Message m) {
  DBusPendingCall* pending = nullptr;
  // A null message or a failed send still takes a slot, so every index returned here lines up with
  // collect's result.
  if (m == nullptr || !dbus_connection_send_with_reply(conn_, m.get(), &pending, kCallTimeoutMs))
    pending = nullptr;
  pending_.push_back(pending);
  return pending_.size() - 1;
}

namespace {

// Three outcomes: no message becomes a Disconnected error; an error reply keeps the message and
// takes its name plus its leading string as text; a method return leaves `error` empty, so ok()
// holds.
Reply replyOf(Message message) {
  Reply r;
  if (message == nullptr) {
    r.error = DBUS_ERROR_DISCONNECTED;
    r.errorMessage = "the request could not be sent";
    return r;
  }
  if (dbus_message_get_type(message.get()) == DBUS_MESSAGE_TYPE_ERROR) {
    r.error = dbus_message_get_error_name(message.get());
    const char* text = nullptr;
    // The error text is optional; an error reply without a leading string leaves errorMessage
    // empty.
    if (dbus_message_get_args(message.get(), nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) &&
        text != nullptr)
      r.errorMessage = text;
  }
  r.message = std::move(message);
  return r;
}

}  // namespace

std::vector<Reply> Batch::collect() {
  // Pushes every queued request onto the wire before the first blocking wait, so the app receives
  // them all together.
  if (!pending_.empty()) dbus_connection_flush(conn_);
  std::vector<Reply> out;
  out.reserve(pending_.size());
  for (DBusPendingCall*& p : pending_) {
    if (p == nullptr) {
      out.push_back(replyOf(nullptr));
      continue;
    }
    // On timeout libdbus supplies an error reply, so steal_reply still yields a message, carrying
    // a NoReply error.
    dbus_pending_call_block(p);
    out.push_back(replyOf(Message(dbus_pending_call_steal_reply(p))));
    dbus_pending_call_unref(p);
    // Nulled so the destructor never touches a call already released.
    p = nullptr;
  }
  // Cleared so the same Batch can take new requests after collecting.
  pending_.clear();
  return out;
}

Reply call(DBusConnection* conn, Message m) {
  Batch b(conn);
  b.add(std::move(m));
  // The result always has exactly one entry, since add takes a slot even when sending fails.
  return std::move(b.collect().front());
}

std::string readString(DBusMessageIter* it) {
  const int t = dbus_message_iter_get_arg_type(it);
  // Object paths are read as strings too, which lets readObjectRef read the path member of an
  // (so).
  if (t != DBUS_TYPE_STRING && t != DBUS_TYPE_OBJECT_PATH) return {};
  const char* s = nullptr;
  dbus_message_iter_get_basic(it, static_cast<void*>(&s));
  return s != nullptr ? std::string(s) : std::string();
}

std::int64_t readInteger(DBusMessageIter* it, std::int64_t fallback) {
  switch (dbus_message_iter_get_arg_type(it)) {
    case DBUS_TYPE_INT32: {
      dbus_int32_t v = 0;
      dbus_message_iter_get_basic(it, static_cast<void*>(&v));
      return v;
    }
    case DBUS_TYPE_UINT32: {
      dbus_uint32_t v = 0;
      dbus_message_iter_get_basic(it, static_cast<void*>(&v));
      return v;
    }
    case DBUS_TYPE_INT64: {
      dbus_int64_t v = 0;
      dbus_message_iter_get_basic(it, static_cast<void*>(&v));
      return v;
    }
    default:
      return fallback;
  }
}

double readDouble(DBusMessageIter* it, double fallback) {
  if (dbus_message_iter_get_arg_type(it) == DBUS_TYPE_DOUBLE) {
    double v = 0;
    dbus_message_iter_get_basic(it, static_cast<void*>(&v));
    return v;
  }
  // Integer-typed values are read as well, widened to double, so a number sent as int32 still
  // comes back.
  return static_cast<double>(readInteger(it, static_cast<std::int64_t>(fallback)));
}

DBusMessageIter unwrapVariant(DBusMessageIter* it) {
  // On anything but a variant this returns a copy of the same iterator, so callers handle wrapped
  // and plain values with one path.
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_VARIANT) return *it;
  DBusMessageIter inner;
  dbus_message_iter_recurse(it, &inner);
  return inner;
}

ObjectRef readObjectRef(DBusMessageIter* it) {
  ObjectRef r;
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRUCT) return r;
  DBusMessageIter s;
  dbus_message_iter_recurse(it, &s);
  // A struct whose members are not strings or paths gives empty fields rather than failing.
  r.bus = readString(&s);
  dbus_message_iter_next(&s);
  r.path = readString(&s);
  return r;
}

std::vector<std::string> readStrings(DBusMessageIter* it) {
  std::vector<std::string> out;
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return out;
  DBusMessageIter a;
  dbus_message_iter_recurse(it, &a);
  while (dbus_message_iter_get_arg_type(&a) != DBUS_TYPE_INVALID) {
    out.push_back(readString(&a));
    dbus_message_iter_next(&a);
  }
  return out;
}

void eachEntry(DBusMessageIter* it,
               const std::function<void(const std::string&, DBusMessageIter*)>& each) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return;
  DBusMessageIter arr;
  dbus_message_iter_recurse(it, &arr);
  // Stops at the first element that is not a dictionary entry.
  while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter e;
    dbus_message_iter_recurse(&arr, &e);
    const std::string key = readString(&e);
    dbus_message_iter_next(&e);
    DBusMessageIter v = unwrapVariant(&e);
    each(key, &v);
    dbus_message_iter_next(&arr);
  }
}

std::uint64_t readStates(DBusMessageIter* it) {
  std::uint64_t bits = 0;
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return bits;
  DBusMessageIter a;
  dbus_message_iter_recurse(it, &a);
  for (int word = 0; word < 2 && dbus_message_iter_get_arg_type(&a) != DBUS_TYPE_INVALID; ++word) {
    // Word 0 fills the low 32 bits and word 1 the high ones, and further words are ignored; [0x2,
    // 0x1] gives 0x100000002. The mask keeps a negative int32 from spreading sign bits into the
    // high word.
    bits |= static_cast<std::uint64_t>(readInteger(&a) & 0xffffffffU) << (32 * word);
    dbus_message_iter_next(&a);
  }
  return bits;
}

}  // namespace qb::agentdesktop::a11y::dbus
