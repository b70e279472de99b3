// Keys through the XTest extension: what a keyboard would send, to whatever has the focus.
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <vector>

#include "agentdesktop/x11/connection.hpp"
#include "agentdesktop/x11/display.hpp"
#include "agentdesktop/x11/keys.hpp"

namespace qb::agentdesktop::x11 {

namespace {

struct KeySymbolsFree {
  void operator()(xcb_key_symbols_t* k) const { xcb_key_symbols_free(k); }
};

struct Key {
  xcb_keycode_t code = 0;
  bool shifted = false;  // the keysym sits on the shifted level of its key
};

std::optional<Key> keyFor(xcb_key_symbols_t* symbols, std::uint32_t keysym) {
  const Reply<xcb_keycode_t> codes(xcb_key_symbols_get_keycode(symbols, keysym));
  if (!codes) return std::nullopt;
  std::optional<Key> shifted;
  for (const xcb_keycode_t* c = codes.get(); *c != XCB_NO_SYMBOL; ++c) {
    if (xcb_key_symbols_get_keysym(symbols, *c, 0) == keysym) return Key{*c, false};
    if (!shifted && xcb_key_symbols_get_keysym(symbols, *c, 1) == keysym) shifted = Key{*c, true};
  }
  if (shifted) return shifted;
  if (codes.get()[0] != XCB_NO_SYMBOL) return Key{codes.get()[0], false};
  return std::nullopt;
}

struct Stroke {
  std::vector<xcb_keycode_t> down;  // pressed in this order, released in reverse
};

}  // namespace

std::expected<void, Failure> Display::pressKeys(std::string_view combos) {
  auto chords = parseCombos(combos);
  if (!chords) return std::unexpected(std::move(chords.error()));
  Impl& d = *impl_;
  d.dropEvents();
  if (!d.xtest) {
    return std::unexpected(
        unsupported("this X server lacks the XTEST extension, so keys cannot be sent"));
  }
  // The keyboard map is read afresh each time: a layout switch changes it.
  const std::unique_ptr<xcb_key_symbols_t, KeySymbolsFree> symbols(xcb_key_symbols_alloc(d.conn));
  if (!symbols) return std::unexpected(Impl::lost());
  const auto shift = keyFor(symbols.get(), XKB_KEY_Shift_L);

  // Everything is resolved before the first key goes down, so a key missing from the layout
  // leaves nothing half typed.
  std::vector<Stroke> strokes;
  for (const Chord& chord : *chords) {
    Stroke s;
    auto hold = [&s](xcb_keycode_t code) {
      if (std::find(s.down.begin(), s.down.end(), code) == s.down.end()) s.down.push_back(code);
    };
    for (const std::uint32_t mod : chord.modifiers) {
      const auto k = keyFor(symbols.get(), mod);
      if (!k) {
        if (d.broken()) return std::unexpected(Impl::lost());
        return std::unexpected(unsupported("the keyboard has no modifier key for \"" + chord.text +
                                           "\"; nothing was sent"));
      }
      hold(k->code);
    }
    const auto k = keyFor(symbols.get(), chord.key);
    if (!k) {
      if (d.broken()) return std::unexpected(Impl::lost());
      return std::unexpected(unsupported("the key in \"" + chord.text +
                                         "\" is not on this keyboard layout; nothing was sent. "
                                         "Use desktop_type for text"));
    }
    if (k->shifted) {
      if (!shift) return std::unexpected(unsupported("the keyboard has no Shift key"));
      hold(shift->code);
    }
    // The key itself goes last even if it is also a modifier ("ctrl+shift" presses shift).
    std::erase(s.down, k->code);
    s.down.push_back(k->code);
    strokes.push_back(std::move(s));
  }

  std::vector<xcb_void_cookie_t> sent;
  for (const Stroke& s : strokes) {
    // Every key pressed is released in the same batch, whatever the server makes of them.
    for (const xcb_keycode_t code : s.down) {
      sent.push_back(xcb_test_fake_input_checked(d.conn, XCB_KEY_PRESS, code, XCB_CURRENT_TIME,
                                                 XCB_NONE, 0, 0, 0));
    }
    for (auto it = s.down.rbegin(); it != s.down.rend(); ++it) {
      sent.push_back(xcb_test_fake_input_checked(d.conn, XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME,
                                                 XCB_NONE, 0, 0, 0));
    }
  }
  bool refused = false;
  for (const xcb_void_cookie_t c : sent) {
    const Reply<xcb_generic_error_t> err(xcb_request_check(d.conn, c));
    refused = refused || err != nullptr;
  }
  if (d.broken()) {
    Failure f = Impl::lost();
    f.delivery = kDeliveryUnknown;
    return std::unexpected(std::move(f));
  }
  if (refused) {
    Failure f = fail(kActionFailed, "the X server refused some of the keys of \"" +
                                        std::string(combos) + "\"; some may have been typed");
    f.delivery = kDeliveryUnknown;
    return std::unexpected(std::move(f));
  }
  return {};
}

}  // namespace qb::agentdesktop::x11
