// tray-watcher: a StatusNotifierWatcher of the tests' own, on the session bus, in place of a
// desktop panel. It records tray items that register and, on commands read line by line from
// standard input, reads the last item's properties and menu and clicks it as a panel would.
//
// Output lines (tab-separated):
//   ready                                   the watcher owns its name
//   registered <bus name> <object path>     an item registered
//   prop <name> <value>  ... end            answer to `props`
//   item <id> <type> <enabled> <visible> <toggle-type> <toggle-state> <label> ... end
//                                           answer to `menu` (the top level of the menu)
//   ok | error <text>                       answer to `click <id>` and `secondary`

#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Introspection data for the one exported interface; main registers interfaces[0]. Of the declared
// signals, only StatusNotifierItemRegistered is ever emitted.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// A session-bus connection shared by the exported watcher object and by every outgoing call to the
// tray item.
GDBusConnection* bus = nullptr;
// The most recently registered item: each registration overwrites both fields. An empty itemBus
// means no item has registered yet, which onGet and onInput check.
std::string itemBus;
std::string itemPath;

// Flushes after each line, so a test reading through a pipe sees every line as soon as it is
// written.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Replaces tabs and line feeds with spaces, so a value can neither split a tab-separated field nor
// end an output line.
std::string clean(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n') c = ' ';
  }
  return text;
}

// Records RegisterStatusNotifierItem calls. Every other method, RegisterStatusNotifierHost
// included, gets an empty reply and is otherwise ignored.
void onCall(GDBusConnection* /*c*/, const char* sender, const char* /*path*/, const char* /*iface*/,
            const char* method, GVariant* params, GDBusMethodInvocation* call, gpointer /*data*/) {
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const char* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // Items name either their object path (on the sender's connection) or a bus name.
    if (service[0] == '/') {
      itemBus = sender;
      itemPath = service;
    } else {
      itemBus = service;
      itemPath = "/StatusNotifierItem";
    }
    // The caller gets its empty reply first. The signal then carries bus name plus path as the id,
    // ":1.42/Foo" for the example above.
    g_dbus_method_invocation_return_value(call, nullptr);
    const std::string id = itemBus + itemPath;
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", id.c_str()), nullptr);
    say("registered\t" + itemBus + "\t" + itemPath);
    return;
  }
  g_dbus_method_invocation_return_value(call, nullptr);
}

// IsStatusNotifierHostRegistered always reads true and ProtocolVersion reads 0. Any other name
// gets the item list, which holds the last item's bus name plus path, or is empty before any
// registration.
GVariant* onGet(GDBusConnection* /*c*/, const char* /*sender*/, const char* /*path*/,
                const char* /*iface*/, const char* name, GError** /*error*/, gpointer /*data*/) {
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  if (!itemBus.empty()) g_variant_builder_add(&items, "s", (itemBus + itemPath).c_str());
  return g_variant_builder_end(&items);
}

// Makes a blocking call to the recorded item's bus with a 5-second timeout, so no other event is
// handled meanwhile. On success it returns a reply the caller must unref. On failure it returns
// nullptr and fills `error`. A null replyType skips the reply type check.
GVariant* callItem(const char* iface, const char* path, const char* method, GVariant* args,
                   const char* replyType, std::string* error) {
  GError* e = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, itemBus.c_str(), path, iface, method, args,
                                  replyType != nullptr ? G_VARIANT_TYPE(replyType) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (reply == nullptr) {
    *error = e != nullptr ? e->message : "call failed";
    if (e != nullptr) g_error_free(e);
  }
  return reply;
}

// Calls Properties.Get on the item's own object and unwraps the "(v)" reply. It returns the inner
// value for the caller to unref, or nullptr with `error` set.
GVariant* itemProperty(const char* name, std::string* error) {
  GVariant* reply =
      callItem("org.freedesktop.DBus.Properties", itemPath.c_str(), "Get",
               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)", error);
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// Reads the item's Menu property as a string. On failure it returns an empty path, which both
// callers treat as the sign to print the error.
std::string menuPath(std::string* error) {
  GVariant* v = itemProperty("Menu", error);
  if (v == nullptr) return {};
  std::string path = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return path;
}

// Gives the fallback only when the key is absent. A present value that is not a string, boolean or
// int32 gives "". For example, a missing "visible" gives "true" and enabled=false gives "false".
std::string propText(GVariant* props, const char* key, const std::string& fallback) {
  GVariant* v = g_variant_lookup_value(props, key, nullptr);
  if (v == nullptr) return fallback;
  std::string out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
    out = g_variant_get_string(v, nullptr);
  } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) {
    out = g_variant_get_boolean(v) ? "true" : "false";
  } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) {
    out = std::to_string(g_variant_get_int32(v));
  }
  g_variant_unref(v);
  return out;
}

// Asks GetLayout for parent 0 at unlimited depth with no property filter. It prints only the
// root's direct children, one line each, then "end"; deeper submenus are not walked.
void doMenu() {
  std::string error;
  const std::string path = menuPath(&error);
  if (path.empty()) return say("error\t" + clean(error));
  GVariant* reply = callItem("com.canonical.dbusmenu", path.c_str(), "GetLayout",
                             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                             "(u(ia{sv}av))", &error);
  if (reply == nullptr) return say("error\t" + clean(error));
  // The reply is (revision, layout), and the layout is (id, properties, children). Each child
  // arrives boxed in a variant holding its own (ia{sv}av).
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(child, 1);
    say("item\t" + std::to_string(id) + "\t" + propText(props, "type", "standard") + "\t" +
        propText(props, "enabled", "true") + "\t" + propText(props, "visible", "true") + "\t" +
        propText(props, "toggle-type", "") + "\t" + propText(props, "toggle-state", "") + "\t" +
        clean(propText(props, "label", "")));
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  say("end");
}

// Prints six prop lines and then "end". A property whose Get fails gets an empty value instead of
// an error line, and any value other than a string or object path also prints empty.
void doProps() {
  for (const char* name : {"Id", "Title", "Status", "IconName", "IconThemePath", "Menu"}) {
    std::string error;
    GVariant* v = itemProperty(name, &error);
    if (v == nullptr) {
      say("prop\t" + std::string(name) + "\t");
      continue;
    }
    // Menu is an object path rather than a plain string, so both types are accepted here.
    const char* s = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                            g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : "";
    say("prop\t" + std::string(name) + "\t" + clean(s));
    g_variant_unref(v);
  }
  say("end");
}

// The shared ending for click and secondary: it prints "ok" when the call returned a reply and
// "error<TAB>text" otherwise.
void finish(GVariant* reply, const std::string& error) {
  if (reply == nullptr) return say("error\t" + clean(error));
  g_variant_unref(reply);
  say("ok");
}

// Sends the dbusmenu "clicked" event for item `id`, with int32 0 as its data and timestamp 0.
void doClick(int id) {
  std::string error;
  const std::string path = menuPath(&error);
  if (path.empty()) return say("error\t" + clean(error));
  finish(
      callItem("com.canonical.dbusmenu", path.c_str(), "Event",
               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0U), nullptr, &error),
      error);
}

// Calls SecondaryActivate at position 0,0 on the item's own object path.
void doSecondary() {
  std::string error;
  finish(callItem("org.kde.StatusNotifierItem", itemPath.c_str(), "SecondaryActivate",
                  g_variant_new("(ii)", 0, 0), nullptr, &error),
         error);
}

// Handles one line per wakeup. Any read status other than normal, end of input included, stops the
// main loop, so closing standard input ends the program.
gboolean onInput(GIOChannel* in, GIOCondition /*cond*/, gpointer loop) {
  gchar* line = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(in, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  std::string command(line, length);
  g_free(line);
  // Strips trailing CR and LF, so "menu\r\n" is read as "menu".
  while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) {
    command.pop_back();
  }
  // Every command needs a registered item, so until one registers each command gets "error<TAB>no
  // item".
  if (itemBus.empty()) {
    say("error\tno item");
  } else if (command == "menu") {
    doMenu();
  } else if (command == "props") {
    doProps();
  } else if (command == "secondary") {
    doSecondary();
  } else if (command.rfind("click ", 0) == 0) {
    // "click 7" clicks id 7. atoi gives 0 for text that does not start with a number.
    doClick(std::atoi(command.c_str() + 6));
  } else {
    say("error\tunknown command");
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Connects to the session bus, exports the watcher object, asks for the watcher name and watches
// standard input. "ready" is printed only once the name is owned, so a test can wait for it before
// starting a tray item.
int main() {
  GError* error = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "tray-watcher: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  // Only the method and get handlers are set, so the properties cannot be written.
  static const GDBusInterfaceVTable kVtable{onCall, onGet, nullptr, {}};
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &kVtable,
                                    nullptr, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // If another process already holds the watcher name, the lost callback ends the program with
  // status 1.
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer) { say("ready"); },
      [](GDBusConnection*, const char*, gpointer) {
        std::fprintf(stderr, "tray-watcher: the watcher name is taken\n");
        std::exit(1);
      },
      nullptr, nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  // Hang-up and error also wake onInput, whose read then returns a status other than normal and
  // stops the loop.
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, loop);
  g_main_loop_run(loop);
  return 0;
}
