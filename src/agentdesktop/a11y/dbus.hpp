#pragma once
// Thin libdbus helpers for talking to apps on the accessibility bus directly. libatspi asks one
// question per round trip; reading a whole app that way costs hundreds of them, so bulk reads
// send every request first and then collect the replies (the app answers them in a row).

#include <dbus/dbus.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qb::agentdesktop::a11y::dbus {

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// How long one request may take before the app counts as not answering.
inline constexpr int kCallTimeoutMs = 3000;

inline constexpr std::string_view kAccessible = "org.a11y.atspi.Accessible";
inline constexpr std::string_view kRootPath = "/org/a11y/atspi/accessible/root";

Message methodCall(std::string_view dest, std::string_view path, std::string_view iface,
                   std::string_view method);
// A Properties.Get / GetAll request.
Message getProperty(std::string_view dest, std::string_view path, std::string_view iface,
                    std::string_view property);
Message getAllProperties(std::string_view dest, std::string_view path, std::string_view iface);

void appendInt(DBusMessage* m, std::int32_t v);
void appendUint(DBusMessage* m, std::uint32_t v);
void appendString(DBusMessage* m, std::string_view v);

// The outcome of one request: a reply, or the D-Bus error's name and text.
struct Reply {
  Message message;
  std::string error;  // empty on success
  std::string errorMessage;
  bool ok() const { return message != nullptr && error.empty(); }
  // The app no longer has the object, or is gone from the bus.
  bool objectGone() const;
};

// Requests in flight on one connection, answered in the order they were added.
class Batch {
 public:
  explicit Batch(DBusConnection* conn) : conn_(conn) {}
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Sends `m` at once; returns its index among the replies.
  std::size_t add(Message m);
  std::size_t size() const { return pending_.size(); }
  // Waits for every reply (each at most kCallTimeoutMs from its sending).
  std::vector<Reply> collect();

 private:
  DBusConnection* conn_;
  std::vector<DBusPendingCall*> pending_;
};

// One request, waited for.
Reply call(DBusConnection* conn, Message m);

// Readers over a message iterator; each returns the fallback on a type mismatch.
std::string readString(DBusMessageIter* it);
std::int64_t readInteger(DBusMessageIter* it, std::int64_t fallback = 0);
double readDouble(DBusMessageIter* it, double fallback = 0);
// Steps into a variant when the iterator stands on one.
DBusMessageIter unwrapVariant(DBusMessageIter* it);
// (so): the bus name and path of an object reference.
struct ObjectRef {
  std::string bus;
  std::string path;
};
ObjectRef readObjectRef(DBusMessageIter* it);
std::vector<std::string> readStrings(DBusMessageIter* it);
// a{sv} or a{ss}: calls `each(key, value)` for every entry, the value unwrapped from its
// variant. Nothing happens when the iterator does not stand on an array.
void eachEntry(DBusMessageIter* it,
               const std::function<void(const std::string&, DBusMessageIter*)>& each);
// au of two words: the state bits.
std::uint64_t readStates(DBusMessageIter* it);

}  // namespace qb::agentdesktop::a11y::dbus
