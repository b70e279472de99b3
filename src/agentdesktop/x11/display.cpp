/*
 * Keeps one xcb connection to the X display and answers window queries and actions on it: listing
 * top-level windows with titles, pids, classes, bounds and visibility, reading the active window,
 * and activating or closing a window. Impl holds the connection, screen, root, interned atoms and
 * the XTEST flag that open fills in. Batch readers send every request before reading any reply,
 * which costs one round trip. Failures tell a lost connection, which the next call reconnects,
 * apart from a vanished window or an unsupported action. Whether an EWMH window manager runs
 * decides how focus and close are done.
 */
#include "agentdesktop/x11/display.hpp"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agentdesktop/x11/connection.hpp"

namespace qb::agentdesktop::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// Titles longer than this are cut; nothing reads more than a line of one.
constexpr std::uint32_t kMaxPropertyWords = 1024;

// Maps an xcb connection error code to text for the failure message; an unknown code keeps its
// number.
std::string connectError(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "the server is not running or refused the connection";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "the server lacks an extension the connection needs";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "DISPLAY could not be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the screen DISPLAY names does not exist";
    default:
      return "the connection failed (xcb error " + std::to_string(code) + ")";
  }
}

// WM_NAME in the STRING type is Latin-1.
std::string latin1ToUtf8(std::string_view s) {
  // Each byte below 0x80 is copied, and each other byte becomes two UTF-8 bytes because Latin-1
  // codes equal Unicode code points. For example, 0xE9 becomes 0xC3 0xA9.
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// A text property's value up to its first NUL.
std::string textOf(const Property& p) {
  // A value with no NUL is returned whole.
  const auto nul = p.bytes.find('\0');
  return nul == std::string::npos ? p.bytes : p.bytes.substr(0, nul);
}

// Only a format-32 property with at least one full 32-bit item gives a value. An unset, 8-bit or
// shorter-than-four-byte property gives none.
std::optional<std::uint32_t> firstWord(const std::optional<Property>& p) {
  if (!p || p->format != 32) return std::nullopt;
  const auto w = p->words();
  if (w.empty()) return std::nullopt;
  return w.front();
}

// why is appended directly after the sentence, so callers pass it with a leading space or empty.
// cause lets callers tell this case apart from other action failures.
Failure unconfirmed(std::uint32_t xid, std::string why) {
  Failure f = fail(kActionFailed, "window " + hexId(xid) + " did not become the active window" +
                                      why + "; nothing was sent to it. List the windows again " +
                                      "and retry desktop_focus_window");
  f.cause = "exact_window_focus_unconfirmed";
  return f;
}

}  // namespace

// Formats an id as lowercase hex with a 0x prefix, such as 0x1e00004. The 16-byte buffer fits the
// longest value, 0xffffffff, plus its NUL.
std::string hexId(std::uint32_t xid) {
  std::array<char, 16> buf{};
  std::snprintf(buf.data(), buf.size(), "0x%x", xid);
  return buf.data();
}

// Copies whole 32-bit items in host order. Trailing bytes short of a full item are dropped, so 10
// bytes give 2 items.
std::vector<std::uint32_t> Property::words() const {
  std::vector<std::uint32_t> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

Display::Impl::~Impl() {
  if (conn != nullptr) xcb_disconnect(conn);
}

Failure Display::Impl::lost() {
  return fail(kNoDisplay,
              "the connection to the X display was lost; call again once the display is back "
              "(the next call reconnects)");
}

Failure Display::Impl::missing(xcb_window_t window) const {
  // Checked first because a broken connection also leaves replies missing, and that must not be
  // reported as a vanished window.
  if (broken()) return lost();
  return fail(kWindowNotFound, "window " + hexId(window) +
                                   " no longer exists; call desktop_list_windows for current ids");
}

xcb_get_property_cookie_t Display::Impl::askProperty(xcb_window_t window, xcb_atom_t atom) const {
  return xcb_get_property(conn, 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxPropertyWords);
}

// Static and cookie-based, so batch readers can send many requests first and collect the replies
// later. No reply, as when the window is gone, and type NONE, which means the property is unset,
// both give no value. A property that is set but empty gives empty bytes.
std::optional<Property> Display::Impl::takeProperty(xcb_connection_t* conn,
                                                    xcb_get_property_cookie_t cookie) {
  const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(conn, cookie, nullptr));
  if (!reply || reply->type == XCB_NONE) return std::nullopt;
  Property p;
  p.type = reply->type;
  p.format = reply->format;
  const int len = xcb_get_property_value_length(reply.get());
  if (len > 0) {
    p.bytes.assign(static_cast<const char*>(xcb_get_property_value(reply.get())),
                   static_cast<std::size_t>(len));
  }
  return p;
}

std::optional<Property> Display::Impl::property(xcb_window_t window, xcb_atom_t atom) const {
  return takeProperty(conn, askProperty(window, atom));
}

std::expected<xcb_window_t, Failure> Display::Impl::active() const {
  const auto p = property(root, atoms.netActiveWindow);
  // Checked before falling back, since an unset property and a dead connection both leave p empty.
  if (broken()) return std::unexpected(lost());
  if (const auto w = firstWord(p)) return *w;
  // Without a usable _NET_ACTIVE_WINDOW, the window holding the X input focus is returned instead.
  const Reply<xcb_get_input_focus_reply_t> focus(
      xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  if (!focus) return std::unexpected(lost());
  return focus->focus;
}

bool Display::Impl::hasWindowManager() const {
  // The check window must name itself in the same property: for check window w, the root says w
  // and w says w. Otherwise no live window manager is assumed.
  const auto check = firstWord(property(root, atoms.netSupportingWmCheck));
  if (!check || *check == XCB_NONE) return false;
  // A window manager that died leaves the property behind; its check window goes with it.
  const auto self = firstWord(property(*check, atoms.netSupportingWmCheck));
  return self && *self == *check;
}

bool Display::Impl::wmSupports(xcb_atom_t atom) const {
  const auto p = property(root, atoms.netSupported);
  if (!p || p->format != 32) return false;
  for (const std::uint32_t a : p->words()) {
    if (a == atom) return true;
  }
  return false;
}

bool Display::Impl::sync() const {
  // GetInputFocus is used only for its reply. X processes requests in order, so once the reply
  // arrives, all earlier requests have been handled.
  const Reply<xcb_get_input_focus_reply_t> r(
      xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  return r != nullptr;
}

void Display::Impl::dropEvents() const {
  // Takes only events xcb has already queued, without reading the socket, so it never waits.
  while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(conn)) {
    std::free(ev);  // NOLINT(cppcoreguidelines-no-malloc)
  }
}

Display::Display() : impl_(std::make_unique<Impl>()) {}
Display::~Display() = default;

std::expected<std::unique_ptr<Display>, Failure> Display::open() {
  // DISPLAY is read here only for precise failures and messages; xcb_connect reads it itself and
  // reports the screen number.
  const char* name = std::getenv("DISPLAY");  // NOLINT(concurrency-mt-unsafe)
  if (name == nullptr || *name == '\0') {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");  // NOLINT(concurrency-mt-unsafe)
    if (wayland != nullptr && *wayland != '\0') {
      return std::unexpected(
          fail(kNoDisplay,
               "no X display: this is a Wayland-only session; windows, keys and screenshots "
               "need X11 (XWayland)"));
    }
    return std::unexpected(fail(kNoDisplay, "no X display (DISPLAY is not set)"));
  }
  std::unique_ptr<Display> d(new Display());
  Impl& impl = *d->impl_;
  int screenNumber = 0;
  impl.conn = xcb_connect(nullptr, &screenNumber);
  // On failure the connection object stays in impl.conn and is released by ~Impl when d goes out
  // of scope.
  if (const int err = xcb_connection_has_error(impl.conn); err != 0) {
    return std::unexpected(fail(kNoDisplay, "cannot connect to the X display \"" +
                                                std::string(name) + "\": " + connectError(err)));
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(impl.conn));
  // Steps to the screen that DISPLAY selected; running out of roots first means that screen does
  // not exist.
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    return std::unexpected(
        fail(kNoDisplay, "the X display \"" + std::string(name) + "\" has no such screen"));
  }
  impl.screen = it.data;
  impl.root = impl.screen->root;

  struct Name {
    xcb_atom_t* atom;
    std::string_view text;
  };
  Atoms& a = impl.atoms;
  const std::array names{
      Name{&a.netClientList, "_NET_CLIENT_LIST"},
      Name{&a.netActiveWindow, "_NET_ACTIVE_WINDOW"},
      Name{&a.netWmName, "_NET_WM_NAME"},
      Name{&a.utf8String, "UTF8_STRING"},
      Name{&a.netWmPid, "_NET_WM_PID"},
      Name{&a.wmState, "WM_STATE"},
      Name{&a.netWmState, "_NET_WM_STATE"},
      Name{&a.netWmStateHidden, "_NET_WM_STATE_HIDDEN"},
      Name{&a.netCloseWindow, "_NET_CLOSE_WINDOW"},
      Name{&a.netSupported, "_NET_SUPPORTED"},
      Name{&a.netSupportingWmCheck, "_NET_SUPPORTING_WM_CHECK"},
      Name{&a.wmProtocols, "WM_PROTOCOLS"},
      Name{&a.wmDeleteWindow, "WM_DELETE_WINDOW"},
  };
  // All intern requests go out before any reply is read, so the thirteen atoms cost one round
  // trip. only_if_exists is 0, so an atom the server lacks is created.
  std::array<xcb_intern_atom_cookie_t, names.size()> cookies{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    cookies[i] = xcb_intern_atom(impl.conn, 0, static_cast<std::uint16_t>(names[i].text.size()),
                                 names[i].text.data());
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(impl.conn, cookies[i], nullptr));
    if (!r) return std::unexpected(Impl::lost());
    *names[i].atom = r->atom;
  }
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(impl.conn, &xcb_test_id);
  impl.xtest = xtest != nullptr && xtest->present != 0;
  return d;
}

bool Display::alive() const {
  if (impl_->broken()) return false;
  // A server that went away between calls has closed its end; notice it before the next call
  // so that call reconnects instead of failing once more.
  pollfd p{xcb_get_file_descriptor(impl_->conn), POLLIN, 0};
  // A zero timeout never blocks. No event, or a poll error, counts as alive; otherwise only a
  // hangup or error flag means dead, and pending readable data alone does not.
  return ::poll(&p, 1, 0) <= 0 || (p.revents & (POLLHUP | POLLERR)) == 0;
}

std::expected<std::vector<xcb_window_t>, Failure> Display::clients() {
  Impl& d = *impl_;
  // An EWMH window manager's client list is used only when it is a format-32 list of windows.
  if (const auto list = d.property(d.root, d.atoms.netClientList);
      list && list->type == XCB_ATOM_WINDOW && list->format == 32) {
    return list->words();
  }
  if (d.broken()) return std::unexpected(Impl::lost());
  // No EWMH window manager: top-level windows a window manager adopted (WM_STATE), or, with
  // none at all, mapped application windows right under the root.
  const Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(d.conn, xcb_query_tree(d.conn, d.root), nullptr));
  if (!tree) return std::unexpected(Impl::lost());
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int n = xcb_query_tree_children_length(tree.get());
  struct Ask {
    xcb_window_t window;
    xcb_get_property_cookie_t state;
    xcb_get_property_cookie_t wmClass;
    xcb_get_window_attributes_cookie_t attrs;
  };
  std::vector<Ask> asks;
  asks.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    asks.push_back({children[i], d.askProperty(children[i], d.atoms.wmState),
                    d.askProperty(children[i], XCB_ATOM_WM_CLASS),
                    xcb_get_window_attributes(d.conn, children[i])});
  }
  std::vector<xcb_window_t> out;
  for (const Ask& ask : asks) {
    // managed means WM_STATE is set, and named means WM_CLASS is set. A child whose attributes
    // cannot be read is skipped.
    const bool managed = Impl::takeProperty(d.conn, ask.state).has_value();
    const bool named = Impl::takeProperty(d.conn, ask.wmClass).has_value();
    const Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(d.conn, ask.attrs, nullptr));
    if (!attrs) continue;
    const bool appWindow =
        attrs->map_state == XCB_MAP_STATE_VIEWABLE && attrs->override_redirect == 0 && named;
    if (managed || appWindow) out.push_back(ask.window);
  }
  // Replies lost to a broken connection look like skipped windows, so the connection is checked
  // once more before the list is returned.
  if (d.broken()) return std::unexpected(Impl::lost());
  return out;
}

std::expected<std::vector<WindowInfo>, Failure> Display::windows() {
  Impl& d = *impl_;
  d.dropEvents();
  auto ids = clients();
  if (!ids) return std::unexpected(std::move(ids.error()));
  // The active window is read once, so every listed window is compared against the same answer.
  const auto active = d.active();
  if (!active) return std::unexpected(active.error());

  // Every request goes out before the first reply is read: one round trip for the whole list.
  struct Ask {
    xcb_window_t window;
    xcb_get_property_cookie_t netName, name, pid, wmClass, state;
    xcb_get_window_attributes_cookie_t attrs;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
  };
  std::vector<Ask> asks;
  asks.reserve(ids->size());
  for (const xcb_window_t w : *ids) {
    asks.push_back({w, d.askProperty(w, d.atoms.netWmName), d.askProperty(w, XCB_ATOM_WM_NAME),
                    d.askProperty(w, d.atoms.netWmPid), d.askProperty(w, XCB_ATOM_WM_CLASS),
                    d.askProperty(w, d.atoms.netWmState), xcb_get_window_attributes(d.conn, w),
                    xcb_get_geometry(d.conn, w),
                    xcb_translate_coordinates(d.conn, w, d.root, 0, 0)});
  }
  std::vector<WindowInfo> out;
  out.reserve(asks.size());
  for (const Ask& ask : asks) {
    const auto netName = Impl::takeProperty(d.conn, ask.netName);
    const auto name = Impl::takeProperty(d.conn, ask.name);
    const auto pid = Impl::takeProperty(d.conn, ask.pid);
    const auto wmClass = Impl::takeProperty(d.conn, ask.wmClass);
    const auto state = Impl::takeProperty(d.conn, ask.state);
    const Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(d.conn, ask.attrs, nullptr));
    const Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(d.conn, ask.geometry, nullptr));
    const Reply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(d.conn, ask.origin, nullptr));
    // A window that closed while it was being read is simply not listed.
    if (!attrs || !geometry || !origin) continue;

    WindowInfo w;
    w.xid = ask.window;
    w.id = hexId(ask.window);
    // _NET_WM_NAME is used when its type is UTF8_STRING. Otherwise WM_NAME is used, converted from
    // Latin-1 when its type is STRING and kept as is for any other type. With neither, the title
    // is not assigned.
    if (netName && netName->type == d.atoms.utf8String) {
      w.title = textOf(*netName);
    } else if (name) {
      w.title = name->type == XCB_ATOM_STRING ? latin1ToUtf8(textOf(*name)) : textOf(*name);
    }
    if (const auto p = firstWord(pid)) w.pid = static_cast<int>(*p);
    if (wmClass) {
      // WM_CLASS holds the instance, a NUL, the class and a NUL.
      const std::string& b = wmClass->bytes;
      const auto nul = b.find('\0');
      w.wmName = b.substr(0, nul);
      // For the bytes xterm, NUL, XTerm, NUL, wmName becomes xterm and wmClass becomes XTerm. With
      // no NUL, only wmName is set.
      if (nul != std::string::npos) w.wmClass = textOf(Property{XCB_NONE, 8, b.substr(nul + 1)});
    }
    // Geometry gives the position relative to the parent, so the origin is translated into root
    // coordinates; width and height come from geometry.
    w.bounds = {origin->dst_x, origin->dst_y, geometry->width, geometry->height};
    w.focused = ask.window == *active;
    bool hidden = false;
    if (state && state->format == 32) {
      for (const std::uint32_t a : state->words()) hidden = hidden || a == d.atoms.netWmStateHidden;
    }
    w.visible = attrs->map_state == XCB_MAP_STATE_VIEWABLE && !hidden;
    out.push_back(std::move(w));
  }
  if (d.broken()) return std::unexpected(Impl::lost());
  return out;
}

std::expected<std::uint32_t, Failure> Display::activeWindow() {
  impl_->dropEvents();
  return impl_->active();
}

// Returns only once xid is confirmed as the active window, or else fails. The first attribute read
// checks that the window exists and, when no window manager runs, whether it is mapped.
std::expected<void, Failure> Display::activate(std::uint32_t xid, std::chrono::milliseconds wait) {
  Impl& d = *impl_;
  d.dropEvents();
  const Reply<xcb_get_window_attributes_reply_t> attrs(
      xcb_get_window_attributes_reply(d.conn, xcb_get_window_attributes(d.conn, xid), nullptr));
  if (!attrs) return std::unexpected(d.missing(xid));

  if (!d.hasWindowManager()) {
    // Nobody manages focus: take it directly, and raise the window so it can be seen.
    if (attrs->map_state != XCB_MAP_STATE_VIEWABLE) {
      return std::unexpected(unconfirmed(xid, " (it is not mapped)"));
    }
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(d.conn, xid, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_set_input_focus(d.conn, XCB_INPUT_FOCUS_POINTER_ROOT, xid, XCB_CURRENT_TIME);
    // This round trip also ensures the restack and the focus change were processed before focus is
    // read back.
    const auto now = d.active();
    if (!now) return std::unexpected(now.error());
    if (*now != xid) return std::unexpected(unconfirmed(xid, ""));
    return {};
  }

  // Watch the root for the window manager's answer before asking, so no change is missed.
  const std::uint32_t watch = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // This replaces this client's event mask on the root; Unwatch sets it back to none.
  xcb_change_window_attributes(d.conn, d.root, XCB_CW_EVENT_MASK, &watch);
  struct Unwatch {
    const Impl& d;
    // Runs on every return path: it stops watching, flushes so the change reaches the server, and
    // discards the collected events so later calls see none.
    ~Unwatch() {
      const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
      xcb_change_window_attributes(d.conn, d.root, XCB_CW_EVENT_MASK, &none);
      xcb_flush(d.conn);
      d.dropEvents();
    }
  } unwatch{d};

  auto now = d.active();
  if (!now) return std::unexpected(now.error());
  if (*now == xid) return {};

  xcb_client_message_event_t msg{};
  msg.response_type = XCB_CLIENT_MESSAGE;
  msg.format = 32;
  msg.window = xid;
  msg.type = d.atoms.netActiveWindow;
  msg.data.data32[0] = 2;  // from a pager: window managers honour it without focus-steal rules
  msg.data.data32[1] = XCB_CURRENT_TIME;
  msg.data.data32[2] = *now;
  xcb_send_event(d.conn, 0, d.root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&msg));
  xcb_flush(d.conn);

  // Each pass re-reads the active window, then sleeps until a PropertyNotify for
  // _NET_ACTIVE_WINDOW on the root or the deadline. Other events are freed and ignored, and a
  // change to another window just starts another pass.
  const auto deadline = Clock::now() + wait;
  const int fd = xcb_get_file_descriptor(d.conn);
  for (;;) {
    now = d.active();
    if (!now) return std::unexpected(now.error());
    if (*now == xid) return {};
    // Sleep until the active window property changes, or the deadline.
    bool changed = false;
    while (!changed) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(d.conn)) {
        if ((ev->response_type & 0x7F) == XCB_PROPERTY_NOTIFY) {
          const auto* pn = reinterpret_cast<const xcb_property_notify_event_t*>(ev);
          changed = changed || (pn->window == d.root && pn->atom == d.atoms.netActiveWindow);
        }
        std::free(ev);  // NOLINT(cppcoreguidelines-no-malloc)
      }
      if (changed) break;
      if (d.broken()) return std::unexpected(Impl::lost());
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return std::unexpected(unconfirmed(xid, " within " + std::to_string(wait.count()) + " ms"));
      }
      // The cast to milliseconds rounds down, so poll waits one millisecond more. With 3.6 ms left
      // it waits 4, not 3, and does not wake just short of the deadline.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    }
  }
}

// Returns once the close request has been processed; whether the window actually goes away is up
// to the window or its window manager.
std::expected<void, Failure> Display::close(std::uint32_t xid) {
  Impl& d = *impl_;
  d.dropEvents();
  const Reply<xcb_get_window_attributes_reply_t> attrs(
      xcb_get_window_attributes_reply(d.conn, xcb_get_window_attributes(d.conn, xid), nullptr));
  if (!attrs) return std::unexpected(d.missing(xid));

  xcb_client_message_event_t msg{};
  msg.response_type = XCB_CLIENT_MESSAGE;
  msg.format = 32;
  msg.window = xid;
  // An EWMH window manager that supports _NET_CLOSE_WINDOW gets the request on the root and
  // carries it out; data32[1] = 2 marks the request as coming from a pager.
  if (d.hasWindowManager() && d.wmSupports(d.atoms.netCloseWindow)) {
    msg.type = d.atoms.netCloseWindow;
    msg.data.data32[0] = XCB_CURRENT_TIME;
    msg.data.data32[1] = 2;  // from a pager
    xcb_send_event(d.conn, 0, d.root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&msg));
  } else {
    // Without one, the window itself must list WM_DELETE_WINDOW in its WM_PROTOCOLS.
    const auto protocols = d.property(xid, d.atoms.wmProtocols);
    bool deletable = false;
    if (protocols && protocols->format == 32) {
      for (const std::uint32_t a : protocols->words())
        deletable = deletable || a == d.atoms.wmDeleteWindow;
    }
    if (!deletable) {
      // An unreadable WM_PROTOCOLS may mean a lost connection rather than a window without the
      // protocol.
      if (d.broken()) return std::unexpected(Impl::lost());
      return std::unexpected(unsupported("window " + hexId(xid) +
                                         " does not accept a close request; close it from its "
                                         "own menu or close button instead"));
    }
    msg.type = d.atoms.wmProtocols;
    msg.data.data32[0] = d.atoms.wmDeleteWindow;
    msg.data.data32[1] = XCB_CURRENT_TIME;
    // Sent to the window with an empty event mask, so it reaches the client that created the
    // window.
    xcb_send_event(d.conn, 0, xid, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&msg));
  }
  // Confirms only that the server processed the request, not that the window closed.
  if (!d.sync()) return std::unexpected(Impl::lost());
  return {};
}

}  // namespace qb::agentdesktop::x11
