#pragma once
// The parts of the xcb connection that the display's files share: the connection itself, the
// atoms it uses, and small helpers for replies and properties. Internal to x11/.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentdesktop/answer.hpp"
#include "agentdesktop/x11/display.hpp"

namespace qb::agentdesktop::x11 {

struct FreeReply {
  void operator()(void* p) const { std::free(p); }  // NOLINT(cppcoreguidelines-no-malloc)
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

struct Atoms {
  xcb_atom_t netClientList = XCB_NONE;
  xcb_atom_t netActiveWindow = XCB_NONE;
  xcb_atom_t netWmName = XCB_NONE;
  xcb_atom_t utf8String = XCB_NONE;
  xcb_atom_t netWmPid = XCB_NONE;
  xcb_atom_t wmState = XCB_NONE;
  xcb_atom_t netWmState = XCB_NONE;
  xcb_atom_t netWmStateHidden = XCB_NONE;
  xcb_atom_t netCloseWindow = XCB_NONE;
  xcb_atom_t netSupported = XCB_NONE;
  xcb_atom_t netSupportingWmCheck = XCB_NONE;
  xcb_atom_t wmProtocols = XCB_NONE;
  xcb_atom_t wmDeleteWindow = XCB_NONE;
};

// A property's value as raw bytes with its type and format; no value when unset.
struct Property {
  xcb_atom_t type = XCB_NONE;
  std::uint8_t format = 0;
  std::string bytes;

  // The 32-bit items of a format-32 property (windows, atoms, cardinals).
  std::vector<std::uint32_t> words() const;
};

struct Display::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_window_t root = XCB_NONE;
  Atoms atoms;
  bool xtest = false;

  Impl() = default;
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  bool broken() const { return conn == nullptr || xcb_connection_has_error(conn) != 0; }
  // DISPLAY_UNAVAILABLE for a connection that broke during the call.
  static Failure lost();
  // A request whose reply did not come: the connection broke (DISPLAY_UNAVAILABLE), or else
  // the window is gone (WINDOW_NOT_FOUND).
  Failure missing(xcb_window_t window) const;

  xcb_get_property_cookie_t askProperty(xcb_window_t window, xcb_atom_t atom) const;
  static std::optional<Property> takeProperty(xcb_connection_t* conn,
                                              xcb_get_property_cookie_t cookie);
  std::optional<Property> property(xcb_window_t window, xcb_atom_t atom) const;

  // The window the window manager calls active, or the X input focus when no window manager
  // keeps _NET_ACTIVE_WINDOW.
  std::expected<xcb_window_t, Failure> active() const;
  // Whether an EWMH window manager runs (it names its check window on the root).
  bool hasWindowManager() const;
  // Whether the window manager lists `atom` among what it supports.
  bool wmSupports(xcb_atom_t atom) const;
  // A round trip, so everything sent before has been processed. False when the server is gone.
  bool sync() const;
  // Frees events that arrived in between, so they never pile up.
  void dropEvents() const;
};

std::string hexId(std::uint32_t xid);

}  // namespace qb::agentdesktop::x11
