/*
 * Joins the accessibility bus and lists the applications registered on it. Bus::connect first
 * decides whether any accessibility bus can exist (an address in the environment, a property on
 * the X root window, or the launcher's name on the session bus), initialises libatspi once per
 * process, takes its own reference on libatspi's bus connection and registers a listener so
 * toolkits start publishing. apps() asks the registry for its children, then batches a name
 * request and a process-id request per app and keeps only apps that answered with a non-empty
 * name, adding program and desktop-entry identity from /proc. findApp and hasApp build on that
 * list and on the bus daemon's NameHasOwner.
 */
#include "agentdesktop/a11y/bus.hpp"

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "agentdesktop/a11y/dbus.hpp"
#include "agentdesktop/apps/match.hpp"
#include "base/strings.hpp"

namespace qb::agentdesktop::a11y {

namespace {

// Bus name of the registry, whose root object has every registered application as a child.
constexpr std::string_view kRegistry = "org.a11y.atspi.Registry";

// An unset variable and one set to the empty string both come back empty, so callers treat the two
// alike.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The bus launcher publishes the bus address on the X root window.
bool rootWindowNamesBus() {
  // xcb_connect with a null display name reads DISPLAY, so an unset DISPLAY is answered false
  // without trying to connect.
  if (envOr("DISPLAY").empty()) return false;
  // xcb_connect returns a connection object even when it fails, which is why the error is checked
  // and xcb_disconnect runs in both cases.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool found = false;
  if (xcb_connection_has_error(c) == 0) {
    constexpr std::string_view kAtom = "AT_SPI_BUS";
    // With only_if_exists set, the atom is not created; if no one has interned it, the reply is
    // XCB_ATOM_NONE and nothing can name a bus.
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, kAtom.size(), kAtom.data()), nullptr);
    if (atom != nullptr && atom->atom != XCB_ATOM_NONE) {
      const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
      // Asks for up to 1024 32-bit units of any type; only whether the value is non-empty is used,
      // not the address itself.
      xcb_get_property_reply_t* prop = xcb_get_property_reply(
          c, xcb_get_property(c, 0, screen->root, atom->atom, XCB_ATOM_ANY, 0, 1024), nullptr);
      found = prop != nullptr && xcb_get_property_value_length(prop) > 0;
      // xcb replies are malloc'd and freed with free, which also accepts the null of a failed
      // request.
      std::free(prop);
    }
    std::free(atom);
  }
  xcb_disconnect(c);
  return found;
}

// The address from the environment, else the per-user socket under XDG_RUNTIME_DIR when it exists,
// else empty; XDG_RUNTIME_DIR=/run/user/1000 with that socket present gives
// "unix:path=/run/user/1000/bus".
std::string sessionBusAddress() {
  std::string address = envOr("DBUS_SESSION_BUS_ADDRESS");
  if (!address.empty()) return address;
  const std::string runtime = envOr("XDG_RUNTIME_DIR");
  std::error_code ec;
  // The error_code overload makes an unreadable directory count as no socket instead of throwing.
  if (!runtime.empty() && std::filesystem::exists(runtime + "/bus", ec))
    return "unix:path=" + runtime + "/bus";
  return {};
}

// Whether the session bus has the accessibility bus's launcher on it. Asked on a private
// connection of our own so nothing is activated and nothing shared is left behind.
bool sessionBusHasLauncher(const std::string& address) {
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
  bool has = false;
  if (c != nullptr) {
    // Set before any question so a session bus that drops partway through cannot end the process.
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    // NameHasOwner is answered only after the Hello that dbus_bus_register sends; it only reports
    // ownership, so no service is started, and a failed register leaves `has` false.
    if (dbus_bus_register(c, &err)) has = dbus_bus_name_has_owner(c, "org.a11y.Bus", &err);
    // libdbus requires a private connection to be closed before its last reference is dropped.
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
  dbus_error_free(&err);
  return has;
}

// Why there is no accessibility bus, or empty when there is one.
std::string missingBus() {
  if (!envOr("AT_SPI_BUS_ADDRESS").empty()) return {};
  if (rootWindowNamesBus()) return {};
  const std::string session = sessionBusAddress();
  if (session.empty())
    return "there is no accessibility bus: no session D-Bus (DBUS_SESSION_BUS_ADDRESS is unset) "
           "and the X display does not name one";
  if (sessionBusHasLauncher(session)) return {};
  return "there is no accessibility bus: nothing owns org.a11y.Bus on the session D-Bus and the "
         "X display does not name one (start at-spi-bus-launcher, or enable assistive "
         "technologies in the desktop's settings)";
}

// libatspi reaches the launcher through the shared session connection, which by default ends
// the process when the session bus goes away; this engine outlives its buses.
void keepSessionLossSurvivable() {
  // Without a session bus address dbus_bus_get could only fail, so it is not attempted.
  if (sessionBusAddress().empty()) return;
  DBusError err;
  dbus_error_init(&err);
  // dbus_bus_get hands out the process-wide shared session connection, so the flag set here
  // applies to the connection libatspi uses; connect runs this before atspi_init.
  DBusConnection* c = dbus_bus_get(DBUS_BUS_SESSION, &err);
  if (c != nullptr) {
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    // Drops only this function's reference; the shared connection itself stays open.
    dbus_connection_unref(c);
  }
  dbus_error_free(&err);
}

// The listener exists only to make toolkits publish, so each event it receives is freed unread.
void noEvent(const AtspiEvent* event) {
  g_boxed_free(ATSPI_TYPE_EVENT, const_cast<AtspiEvent*>(event));  // NOLINT: handed over to us
}

// Reads to end of file rather than by size, since /proc files report a size of zero; a file that
// cannot be opened gives an empty string.
std::string readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string s;
  if (in) s.assign(std::istreambuf_iterator<char>(in), {});
  return s;
}

// comm holds the kernel's short program name with a trailing newline, trimmed here; environ holds
// NUL-separated KEY=VALUE entries.
void fillProcessIdentity(AppInfo& app) {
  if (app.pid <= 0) return;
  const std::string proc = "/proc/" + std::to_string(app.pid);
  app.exe = std::string(base::trimAsciiSpace(readSmallFile(proc + "/comm")));
  // A launcher that follows the desktop entry spec names the entry in the child's environment.
  const std::string environ = readSmallFile(proc + "/environ");
  constexpr std::string_view kKey = "GIO_LAUNCHED_DESKTOP_FILE=";
  for (std::size_t at = 0; at < environ.size();) {
    // find gives npos for a last entry with no trailing NUL, and min clamps that to the end;
    // "A=1\0GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/mousepad.desktop\0" yields bundleId
    // "mousepad".
    const std::size_t end = std::min(environ.find('\0', at), environ.size());
    const std::string_view entry(environ.data() + at, end - at);
    if (entry.starts_with(kKey)) {
      app.bundleId = std::filesystem::path(entry.substr(kKey.size())).stem().string();
      break;
    }
    // Steps past the NUL; when end equals the size, this ends the loop.
    at = end + 1;
  }
}

}  // namespace

// Holds one reference on libatspi's accessibility connection and the listener; the destructor
// deregisters the listener before dropping either.
struct Bus::Impl {
  DBusConnection* conn = nullptr;
  AtspiEventListener* listener = nullptr;

  ~Impl() {
    if (listener != nullptr) {
      // Deregistered for the same event type it was registered for, before its last reference
      // goes.
      atspi_event_listener_deregister(listener, "window:create", nullptr);
      g_object_unref(listener);
    }
    if (conn != nullptr) dbus_connection_unref(conn);
  }
};

Bus::Bus() : impl_(std::make_unique<Impl>()) {}
Bus::~Bus() = default;

std::expected<std::unique_ptr<Bus>, Failure> Bus::connect() {
  if (std::string why = missingBus(); !why.empty())
    return std::unexpected(fail(kNoA11yBus, std::move(why)));
  // libatspi's initialisation and timeouts are process-wide, so they run once; the flag is set
  // only after success, so a failed atspi_init is tried again on the next connect.
  static bool initialised = false;
  if (!initialised) {
    keepSessionLossSurvivable();
    if (atspi_init() < 0)
      return std::unexpected(fail(kNoA11yBus, "the accessibility bus could not be joined"));
    initialised = true;
    // Calls to apps wait kCallTimeoutMs, the same limit the direct libdbus batches use; 15000 is
    // libatspi's allowance for apps still starting up.
    atspi_set_timeout(dbus::kCallTimeoutMs, 15000);
  }
  // The connection belongs to libatspi; the Bus adds its own reference below so its pointer stays
  // valid for its lifetime.
  DBusConnection* conn = atspi_get_a11y_bus();
  if (conn == nullptr || !dbus_connection_get_is_connected(conn))
    return std::unexpected(fail(kNoA11yBus, "the accessibility bus could not be joined"));
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Bus> bus(new Bus());
  bus->impl_->conn = dbus_connection_ref(conn);
  // Toolkits keep their bulk-read cache and their events switched off until some assistive
  // client listens; a cheap, rare event is enough to switch them on.
  bus->impl_->listener = atspi_event_listener_new_simple(noEvent, nullptr);
  atspi_event_listener_register(bus->impl_->listener, "window:create", nullptr);
  return bus;
}

bool Bus::alive() const {
  return impl_->conn != nullptr && dbus_connection_get_is_connected(impl_->conn);
}

DBusConnection* Bus::connection() const { return impl_->conn; }

std::expected<std::vector<AppInfo>, Failure> Bus::apps() {
  // The registry's root answers GetChildren with an array of (bus name, path) references; only the
  // bus names are kept, and each app is then asked at kRootPath.
  dbus::Reply list = dbus::call(
      impl_->conn, dbus::methodCall(kRegistry, dbus::kRootPath, dbus::kAccessible, "GetChildren"));
  if (!list.ok())
    return std::unexpected(
        fail(kNoA11yBus, "the accessibility registry did not answer: " + list.errorMessage));
  std::vector<AppInfo> apps;
  DBusMessageIter it;
  DBusMessageIter arr;
  dbus_message_iter_init(list.message.get(), &it);
  dbus_message_iter_recurse(&it, &arr);
  while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRUCT) {
    AppInfo app;
    app.busName = dbus::readObjectRef(&arr).bus;
    if (!app.busName.empty()) apps.push_back(std::move(app));
    dbus_message_iter_next(&arr);
  }
  // Two requests per app in a fixed order, name then pid, so app i's replies sit at 2i and 2i+1:
  // the third app (i = 2) reads replies 4 and 5.
  dbus::Batch batch(impl_->conn);
  for (const AppInfo& app : apps) {
    batch.add(dbus::getProperty(app.busName, dbus::kRootPath, dbus::kAccessible, "Name"));
    // Asked of the bus daemon, not the app, with the app's unique name, over the same
    // accessibility connection.
    dbus::Message pid = dbus::methodCall(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                         "GetConnectionUnixProcessID");
    dbus::appendString(pid.get(), app.busName);
    batch.add(std::move(pid));
  }
  std::vector<dbus::Reply> replies = batch.collect();
  std::vector<AppInfo> named;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const dbus::Reply& name = replies[2 * i];
    const dbus::Reply& pid = replies[(2 * i) + 1];
    // An app whose name cannot be read, or is empty, is left out of the list entirely.
    if (!name.ok()) continue;
    dbus_message_iter_init(name.message.get(), &it);
    DBusMessageIter v = dbus::unwrapVariant(&it);
    apps[i].name = dbus::readString(&v);
    if (apps[i].name.empty()) continue;
    // pid stays 0 when the daemon does not answer, and fillProcessIdentity then leaves exe and
    // bundleId empty.
    if (pid.ok()) {
      dbus_message_iter_init(pid.message.get(), &it);
      apps[i].pid = static_cast<int>(dbus::readInteger(&it));
    }
    fillProcessIdentity(apps[i]);
    named.push_back(std::move(apps[i]));
  }
  return named;
}

Failure appNotFound(std::string_view query) {
  return fail(kAppNotFound, "no running app named \"" + std::string(query) +
                                "\" is on the accessibility bus; check the name with "
                                "desktop_list_apps or start it with desktop_launch");
}

std::expected<AppInfo, Failure> Bus::findApp(std::string_view query) {
  auto all = apps();
  if (!all) return std::unexpected(std::move(all.error()));
  // Points into *all, which is not changed during the loop; the chosen app is copied out before
  // `all` is destroyed.
  const AppInfo* best = nullptr;
  for (const AppInfo& app : *all) {
    if (!appMatches(query, AppIdentity{app.name, app.bundleId, app.exe})) continue;
    // The largest pid wins and ties keep the first match: matches with pids 812 and 1540 give the
    // 1540 one.
    if (best == nullptr || app.pid > best->pid) best = &app;
  }
  if (best == nullptr) return std::unexpected(appNotFound(query));
  return *best;
}

// Unique bus names are never reused while the bus runs, so an owner for this name means the same
// app instance is still there.
bool Bus::hasApp(std::string_view busName) {
  dbus::Message m =
      dbus::methodCall(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "NameHasOwner");
  dbus::appendString(m.get(), busName);
  dbus::Reply r = dbus::call(impl_->conn, std::move(m));
  // A failed call or an answer that is not a boolean counts as the app being gone.
  if (!r.ok()) return false;
  DBusMessageIter it;
  dbus_message_iter_init(r.message.get(), &it);
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_BOOLEAN) return false;
  dbus_bool_t has = FALSE;
  dbus_message_iter_get_basic(&it, static_cast<void*>(&has));
  return has != FALSE;
}

}  // namespace qb::agentdesktop::a11y
