#include "agentdesktop/a11y/actions.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "agentdesktop/a11y/action_support.hpp"
#include "agentdesktop/a11y/roles.hpp"
#include "base/strings.hpp"

namespace qb::agentdesktop::a11y {

namespace json = boost::json;
using std::chrono::milliseconds;

Identity identify(AtspiAccessible* element) {
  Identity id;
  id.role = roleName(atspi_accessible_get_role(element, nullptr));
  id.name = std::string(base::trimUnicodeSpace(take(atspi_accessible_get_name(element, nullptr))));
  return id;
}

namespace {

std::string number(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

ActionResult withNote(json::object state, std::string note) {
  state["note"] = std::move(note);
  return state;
}

std::optional<double> parseNumber(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool sameText(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](char x, char y) { return g_ascii_tolower(x) == g_ascii_tolower(y); });
}

GPtr<AtspiAccessible> parentOf(AtspiAccessible* element) {
  return GPtr<AtspiAccessible>(atspi_accessible_get_parent(element, nullptr));
}

AtspiRole roleOf(AtspiAccessible* element) { return atspi_accessible_get_role(element, nullptr); }

// ---- selecting ----------------------------------------------------------------------------

// Where an option is selected: its combo box when it sits in one's popup, else its parent.
struct Container {
  GPtr<AtspiAccessible> element;
  GPtr<AtspiSelection> selection;
};

std::optional<Container> containerOf(AtspiAccessible* option) {
  GPtr<AtspiAccessible> node = parentOf(option);
  for (int level = 0; node && level < 3; ++level) {
    if (roleOf(node.get()) == ATSPI_ROLE_COMBO_BOX) {
      GPtr<AtspiSelection> selection(atspi_accessible_get_selection_iface(node.get()));
      if (selection) return Container{std::move(node), std::move(selection)};
    }
    node = parentOf(node.get());
  }
  node = parentOf(option);
  if (!node) return std::nullopt;
  GPtr<AtspiSelection> selection(atspi_accessible_get_selection_iface(node.get()));
  if (!selection) return std::nullopt;
  return Container{std::move(node), std::move(selection)};
}

ActionResult selectIndex(AtspiAccessible* element, AtspiSelection* selection, int index,
                         AtspiAccessible* subject) {
  auto selected = [&] {
    GErr error;
    return atspi_selection_is_child_selected(selection, index, error.out()) != FALSE && !error;
  };
  if (selected()) return withNote(stateAfter(subject), "it was already selected; nothing was done");
  GErr error;
  const gboolean done = atspi_selection_select_child(selection, index, error.out());
  if (error) return std::unexpected(callFailed(element, error, "selecting", true));
  if (done == FALSE)
    return std::unexpected(fail(kActionFailed, describe(element) + " refused the selection"));
  if (!settle(selected))
    return std::unexpected(
        didNotChange(element, "the selection of " + describe(element) + " did not change"));
  return stateAfter(subject);
}

// Selects the option itself in its container.
ActionResult selectSelf(AtspiAccessible* option) {
  auto container = containerOf(option);
  if (!container)
    return std::unexpected(
        lacking(option, describe(option) + " is not an option of a list, combo box or table"));
  GErr error;
  const int index = atspi_accessible_get_index_in_parent(option, error.out());
  if (error || index < 0) return std::unexpected(unreadable(option, "finding its place", false));
  auto state = selectIndex(container->element.get(), container->selection.get(), index, option);
  if (state) (*state)["value"] = identify(option).name;
  return state;
}

// The options of a container: its children, or for a combo box the items of its popup.
GPtr<AtspiAccessible> optionsHolder(AtspiAccessible* container) {
  GPtr<AtspiAccessible> holder(static_cast<AtspiAccessible*>(g_object_ref(container)));
  if (roleOf(container) != ATSPI_ROLE_COMBO_BOX) return holder;
  const int count = atspi_accessible_get_child_count(container, nullptr);
  for (int i = 0; i < count; ++i) {
    GPtr<AtspiAccessible> child(atspi_accessible_get_child_at_index(container, i, nullptr));
    if (!child) continue;
    const AtspiRole role = roleOf(child.get());
    if (role == ATSPI_ROLE_MENU || role == ATSPI_ROLE_LIST || role == ATSPI_ROLE_LIST_BOX)
      return child;
  }
  return holder;
}

ActionResult selectNamed(AtspiAccessible* container, AtspiSelection* selection,
                         std::string_view value) {
  // Apps with huge lists expose every row; an option past this many is out of reach here.
  constexpr int kMaxOptions = 5000;
  GPtr<AtspiAccessible> holder = optionsHolder(container);
  const int count = std::min(atspi_accessible_get_child_count(holder.get(), nullptr), kMaxOptions);
  std::optional<int> exact;
  std::optional<int> loose;
  std::string seen;
  for (int i = 0; i < count && !exact; ++i) {
    GPtr<AtspiAccessible> child(atspi_accessible_get_child_at_index(holder.get(), i, nullptr));
    if (!child) continue;
    const std::string name = take(atspi_accessible_get_name(child.get(), nullptr));
    if (name == value) exact = i;
    if (!loose && sameText(name, value)) loose = i;
    if (i < 20) seen += (seen.empty() ? "" : ", ") + name;
  }
  const std::optional<int> index = exact ? exact : loose;
  if (!index)
    return std::unexpected(fail(kNotFound, describe(container) + " has no option named \"" +
                                               std::string(value) +
                                               "\" (options: " + (seen.empty() ? "none" : seen) +
                                               (count > 20 ? ", …" : "") + ")"));
  GPtr<AtspiAccessible> option(atspi_accessible_get_child_at_index(holder.get(), *index, nullptr));
  auto state = selectIndex(container, selection, *index, container);
  if (state && option) (*state)["value"] = identify(option.get()).name;
  return state;
}

// ---- text ---------------------------------------------------------------------------------

struct Editable {
  GPtr<AtspiEditableText> edit;
  GPtr<AtspiText> text;
};

std::expected<Editable, Failure> editableOf(AtspiAccessible* element, std::string_view what) {
  Editable e{GPtr<AtspiEditableText>(atspi_accessible_get_editable_text_iface(element)),
             GPtr<AtspiText>(atspi_accessible_get_text_iface(element))};
  if (!e.edit || !e.text)
    return std::unexpected(lacking(element, describe(element) +
                                                " is not editable text, so it cannot " +
                                                std::string(what) + "; use an entry or text area"));
  const States states = freshStates(element);
  if (!states.readable) return std::unexpected(unreadable(element, "reading its states", false));
  if (!states.has(ATSPI_STATE_EDITABLE))
    return std::unexpected(
        lacking(element, describe(element) + " is read-only, so it cannot " + std::string(what)));
  return e;
}

std::optional<int> charCount(AtspiText* text) {
  GErr error;
  const int count = atspi_text_get_character_count(text, error.out());
  if (error) return std::nullopt;
  return count;
}

std::optional<std::string> textRange(AtspiText* text, int start, int end) {
  GErr error;
  std::string out = take(atspi_text_get_text(text, start, end, error.out()));
  if (error) return std::nullopt;
  return out;
}

ActionResult selectLine(AtspiAccessible* element) {
  GPtr<AtspiText> text(atspi_accessible_get_text_iface(element));
  if (!text) return std::unexpected(lacking(element, describe(element) + " has no text to select"));
  const States states = freshStates(element);
  const std::optional<int> count = charCount(text.get());
  if (!states.readable || !count)
    return std::unexpected(unreadable(element, "reading its text", false));
  if (*count == 0) return withNote(stateAfter(element), "it holds no text; nothing was selected");
  int start = 0;
  int end = *count;
  if (states.has(ATSPI_STATE_MULTI_LINE)) {
    GErr error;
    const int caret = std::max(0, atspi_text_get_caret_offset(text.get(), error.out()));
    GErr lineError;
    AtspiTextRange* line = atspi_text_get_string_at_offset(
        text.get(), std::min(caret, *count), ATSPI_TEXT_GRANULARITY_LINE, lineError.out());
    if (line != nullptr) {
      if (!lineError && line->end_offset > line->start_offset) {
        start = line->start_offset;
        end = line->end_offset;
      }
      g_boxed_free(ATSPI_TYPE_TEXT_RANGE, line);
    }
  }
  GErr error;
  const gint selections = atspi_text_get_n_selections(text.get(), error.out());
  GErr setError;
  const gboolean done = selections > 0
                            ? atspi_text_set_selection(text.get(), 0, start, end, setError.out())
                            : atspi_text_add_selection(text.get(), start, end, setError.out());
  if (setError) return std::unexpected(callFailed(element, setError, "selecting its text", true));
  if (done == FALSE)
    return std::unexpected(
        lacking(element, describe(element) + " does not let its text be selected"));
  auto isSelected = [&] {
    GErr readError;
    AtspiRange* range = atspi_text_get_selection(text.get(), 0, readError.out());
    const bool ok =
        range != nullptr && !readError && range->start_offset == start && range->end_offset == end;
    g_free(range);
    return ok;
  };
  if (!settle(isSelected))
    return std::unexpected(
        didNotChange(element, "the text selection of " + describe(element) + " did not change"));
  json::object state = stateAfter(element);
  if (auto selected = textRange(text.get(), start, end)) state["selected_text"] = *selected;
  return state;
}

// ---- scrolling ----------------------------------------------------------------------------

bool isScrollBar(AtspiAccessible* element, bool vertical) {
  if (roleOf(element) != ATSPI_ROLE_SCROLL_BAR) return false;
  GPtr<AtspiStateSet> states(atspi_accessible_get_state_set(element));
  if (!states) return false;
  return atspi_state_set_contains(
             states.get(), vertical ? ATSPI_STATE_VERTICAL : ATSPI_STATE_HORIZONTAL) != FALSE;
}

struct Bar {
  GPtr<AtspiAccessible> element;
  GPtr<AtspiValue> value;
  double min = 0, max = 0, step = 0, current = 0;
};

std::optional<Bar> readBar(GPtr<AtspiAccessible> element) {
  Bar bar;
  bar.value.reset(atspi_accessible_get_value_iface(element.get()));
  if (!bar.value) return std::nullopt;
  GErr e1, e2, e3, e4;
  bar.min = atspi_value_get_minimum_value(bar.value.get(), e1.out());
  bar.max = atspi_value_get_maximum_value(bar.value.get(), e2.out());
  bar.step = atspi_value_get_minimum_increment(bar.value.get(), e3.out());
  bar.current = atspi_value_get_current_value(bar.value.get(), e4.out());
  if (e1 || e2 || e3 || e4) return std::nullopt;
  if (bar.step <= 0) bar.step = (bar.max - bar.min) / 10;
  bar.element = std::move(element);
  return bar;
}

// The scroll bar that moves the element: its own when it is one, else the first one with room
// to move among the children of the element and its ancestors. `fixed` tells whether a bar was
// seen that had nothing to scroll.
std::optional<Bar> scrollBarFor(AtspiAccessible* element, bool vertical, bool& fixed) {
  // Children are looked through only where scroll bars live, not in long lists.
  constexpr int kMaxChildrenLooked = 16;
  GPtr<AtspiAccessible> node(static_cast<AtspiAccessible*>(g_object_ref(element)));
  for (int level = 0; node && level < 32; ++level) {
    if (isScrollBar(node.get(), vertical)) {
      auto bar = readBar(std::move(node));
      if (bar && bar->max > bar->min) return bar;
      fixed = true;
      return std::nullopt;
    }
    const int count = atspi_accessible_get_child_count(node.get(), nullptr);
    if (roleOf(node.get()) == ATSPI_ROLE_SCROLL_PANE || count <= kMaxChildrenLooked) {
      for (int i = 0; i < count; ++i) {
        GPtr<AtspiAccessible> child(atspi_accessible_get_child_at_index(node.get(), i, nullptr));
        if (!child || !isScrollBar(child.get(), vertical)) continue;
        auto bar = readBar(std::move(child));
        if (bar && bar->max > bar->min) return bar;
        fixed = true;
      }
    }
    node = parentOf(node.get());
  }
  return std::nullopt;
}

std::optional<double> currentValue(AtspiValue* value) {
  GErr error;
  const double current = atspi_value_get_current_value(value, error.out());
  if (error) return std::nullopt;
  return current;
}

// Moves a bar to `target` (clamped) and waits for it to get there.
std::expected<double, Failure> moveBar(Bar& bar, double target, AtspiAccessible* subject) {
  target = std::clamp(target, bar.min, bar.max);
  GErr error;
  const gboolean done = atspi_value_set_current_value(bar.value.get(), target, error.out());
  if (error) return std::unexpected(callFailed(subject, error, "scrolling", true));
  if (done == FALSE)
    return std::unexpected(
        fail(kActionFailed, "the scroll bar of " + describe(subject) + " refused to move"));
  double now = bar.current;
  const bool moved = settle([&] {
    const auto current = currentValue(bar.value.get());
    if (current) now = *current;
    return current && *current != bar.current;
  });
  if (!moved)
    return std::unexpected(didNotChange(
        subject, "the scroll position around " + describe(subject) + " did not change"));
  return now;
}

std::optional<AtspiRect> extentsOf(AtspiAccessible* element) {
  GPtr<AtspiComponent> component(atspi_accessible_get_component_iface(element));
  if (!component) return std::nullopt;
  GErr error;
  AtspiRect* rect =
      atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_WINDOW, error.out());
  if (rect == nullptr || error) {
    g_free(rect);
    return std::nullopt;
  }
  const AtspiRect out = *rect;
  g_free(rect);
  return out;
}

GPtr<AtspiAccessible> scrollPaneAround(AtspiAccessible* element) {
  GPtr<AtspiAccessible> node = parentOf(element);
  for (int level = 0; node && level < 32; ++level) {
    if (roleOf(node.get()) == ATSPI_ROLE_SCROLL_PANE) return node;
    node = parentOf(node.get());
  }
  return nullptr;
}

// How far a bar must move to bring [start, start+size) inside [viewStart, viewStart+viewSize).
double shiftIntoView(int start, int size, int viewStart, int viewSize) {
  if (start < viewStart) return start - viewStart;
  if (start + size > viewStart + viewSize)
    return std::min(start - viewStart, start + size - (viewStart + viewSize));
  return 0;
}

bool showing(AtspiAccessible* element) { return freshStates(element).has(ATSPI_STATE_SHOWING); }

// Toolkits give no position for an element scrolled out of view (GTK answers INT_MIN).
bool placed(const AtspiRect& rect) {
  return rect.x > INT_MIN / 2 && rect.y > INT_MIN / 2 && rect.width > 0 && rect.height > 0;
}

// Moves a bar to `target` (clamped) and waits until it is there; false when it did not move.
bool setBar(Bar& bar, double target) {
  target = std::clamp(target, bar.min, bar.max);
  GErr error;
  if (atspi_value_set_current_value(bar.value.get(), target, error.out()) == FALSE || error)
    return false;
  return settle(
      [&] {
        const auto current = currentValue(bar.value.get());
        if (current) bar.current = *current;
        return current && std::abs(*current - target) <= std::max(bar.step, 1.0);
      },
      milliseconds(500));
}

// Which way the shown part of the element's list lies: +1 when a sibling before it shows (the
// element is further on), -1 when one after it does, 0 when none near it does.
int sideOfView(AtspiAccessible* parent, int index, int count) {
  constexpr int kMaxLooked = 256;
  for (int k = 1; k <= kMaxLooked && (index - k >= 0 || index + k < count); ++k) {
    for (int sign : {-1, 1}) {
      const int i = index + sign * k;
      if (i < 0 || i >= count) continue;
      GPtr<AtspiAccessible> sibling(atspi_accessible_get_child_at_index(parent, i, nullptr));
      if (sibling && showing(sibling.get())) return -sign;
    }
  }
  return 0;
}

// Scrolls the pane around the element until the element shows, for apps whose Component does
// not scroll by itself. With the element's position known, the bar moves by its distance from
// the visible area (toolkits that expose scroll bars this way count pixels). Without it, the
// bar first goes to the element's place in its list, then halves the range by where the shown
// siblings lie.
bool scrollPaneTo(AtspiAccessible* element) {
  GPtr<AtspiAccessible> pane = scrollPaneAround(element);
  if (!pane) return false;
  const auto view = extentsOf(pane.get());
  const auto target = extentsOf(element);
  if (view && target && placed(*target)) {
    bool moved = false;
    for (bool vertical : {true, false}) {
      const double shift = vertical
                               ? shiftIntoView(target->y, target->height, view->y, view->height)
                               : shiftIntoView(target->x, target->width, view->x, view->width);
      bool fixed = false;
      auto bar = shift == 0 ? std::nullopt : scrollBarFor(pane.get(), vertical, fixed);
      if (bar) moved = setBar(*bar, bar->current + shift) || moved;
    }
    return moved;
  }
  bool fixed = false;
  auto bar = scrollBarFor(pane.get(), true, fixed);
  if (!bar) bar = scrollBarFor(pane.get(), false, fixed);
  GPtr<AtspiAccessible> parent = parentOf(element);
  const int index = atspi_accessible_get_index_in_parent(element, nullptr);
  if (!bar || !parent || index < 0) return false;
  const int count = atspi_accessible_get_child_count(parent.get(), nullptr);
  double low = bar->min;
  double high = bar->max;
  setBar(*bar, low + (high - low) * index / std::max(1, count - 1));
  for (int round = 0; round < 24 && !showing(element); ++round) {
    const int side = sideOfView(parent.get(), index, count);
    if (side == 0) break;
    (side > 0 ? low : high) = bar->current;
    if (high - low <= bar->step / 4) break;
    setBar(*bar, (low + high) / 2);
  }
  return showing(element);
}

}  // namespace

ActionResult click(AtspiAccessible* element, ClickKind kind) {
  if (auto there = reach(element); !there) return std::unexpected(there.error());
  if (kind == ClickKind::kTriple) return selectLine(element);
  auto actions = actionsOf(element);
  if (!actions) return std::unexpected(actions.error());
  if (kind == ClickKind::kRight) {
    const auto index = actions->pick(
        {"showmenu", "show menu", "popup menu", "popup", "menu", "context menu", "contextmenu"});
    if (!index)
      return std::unexpected(lacking(
          element,
          describe(element) + " has no menu action (it offers: " + actions->offered() + ")"));
    if (auto done = perform(element, *actions, *index); !done) return std::unexpected(done.error());
    return stateAfter(element);
  }
  if (kind == ClickKind::kDouble) {
    if (const auto index = actions->pick({"activate"})) {
      if (auto done = perform(element, *actions, *index); !done)
        return std::unexpected(done.error());
      return stateAfter(element);
    }
  }
  const auto index = actions->pick({"click", "press", "activate", "jump", "toggle"});
  if (!index) {
    // A list row without actions of its own is clicked to select it.
    if (kind == ClickKind::kSingle && freshStates(element).has(ATSPI_STATE_SELECTABLE) &&
        containerOf(element))
      return selectSelf(element);
    return std::unexpected(lacking(
        element,
        describe(element) + " has no click action (it offers: " + actions->offered() + ")"));
  }
  for (int n = kind == ClickKind::kDouble ? 2 : 1; n > 0; --n)
    if (auto done = perform(element, *actions, *index); !done) return std::unexpected(done.error());
  return stateAfter(element);
}

ActionResult focus(AtspiAccessible* element) {
  if (auto there = reach(element); !there) return std::unexpected(there.error());
  const States states = freshStates(element);
  if (!states.readable) return std::unexpected(unreadable(element, "reading its states", false));
  if (!states.has(ATSPI_STATE_FOCUSABLE))
    return std::unexpected(lacking(element, describe(element) + " cannot take the keyboard focus"));
  if (states.has(ATSPI_STATE_FOCUSED))
    return withNote(stateAfter(element), "it already had the focus; nothing was done");
  GPtr<AtspiComponent> component(atspi_accessible_get_component_iface(element));
  if (!component)
    return std::unexpected(lacking(element, describe(element) + " offers no way to focus it"));
  GErr error;
  const gboolean done = atspi_component_grab_focus(component.get(), error.out());
  if (error) return std::unexpected(callFailed(element, error, "focusing it", true));
  if (done == FALSE)
    return std::unexpected(fail(kActionFailed, describe(element) + " refused the focus"));
  // The app may first bring its window forward, which the window manager answers in its time.
  if (!settle([&] { return freshStates(element).has(ATSPI_STATE_FOCUSED); }, milliseconds(3000)))
    return std::unexpected(didNotChange(
        element,
        describe(element) +
            " did not take the focus; its window may not be active (desktop_focus_window)"));
  return stateAfter(element);
}

ActionResult clear(AtspiAccessible* element) {
  if (auto there = reach(element); !there) return std::unexpected(there.error());
  auto editable = editableOf(element, "be cleared");
  if (!editable) return std::unexpected(editable.error());
  const std::optional<int> count = charCount(editable->text.get());
  if (!count) return std::unexpected(unreadable(element, "reading its text", false));
  if (*count == 0) return withNote(stateAfter(element), "it was already empty; nothing was done");
  GErr error;
  const gboolean done =
      atspi_editable_text_delete_text(editable->edit.get(), 0, *count, error.out());
  if (error) return std::unexpected(callFailed(element, error, "clearing it", true));
  if (done == FALSE)
    return std::unexpected(fail(kActionFailed, describe(element) + " refused to be cleared"));
  if (!settle([&] { return charCount(editable->text.get()) == 0; }))
    return std::unexpected(didNotChange(element, describe(element) +
                                                     " did not change: it still holds \"" +
                                                     textOf(element).value_or("") + "\""));
  return stateAfter(element);
}

ActionResult type(AtspiAccessible* element, std::string_view text, milliseconds interval) {
  if (auto there = reach(element); !there) return std::unexpected(there.error());
  auto editable = editableOf(element, "take typed text");
  if (!editable) return std::unexpected(editable.error());
  const std::optional<int> count = charCount(editable->text.get());
  if (!count) return std::unexpected(unreadable(element, "reading its text", false));
  GErr caretError;
  int caret = atspi_text_get_caret_offset(editable->text.get(), caretError.out());
  if (caretError || caret < 0 || caret > *count) caret = *count;

  const std::string all(text);
  const auto total = static_cast<int>(g_utf8_strlen(all.c_str(), -1));
  int typed = 0;
  for (const char* at = all.c_str(); *at != '\0';) {
    // Paced typing sends one character at a time; otherwise the whole text at once.
    const char* next = interval.count() > 0 ? g_utf8_next_char(at) : at + std::strlen(at);
    const std::string piece(at, next);
    GErr error;
    const gboolean done =
        atspi_editable_text_insert_text(editable->edit.get(), caret + typed, piece.c_str(),
                                        static_cast<gint>(piece.size()), error.out());
    const std::string doing =
        "typing (" + std::to_string(typed) + " of " + std::to_string(total) + " characters typed)";
    if (error) return std::unexpected(callFailed(element, error, doing, true));
    if (done == FALSE) {
      Failure refused = fail(kActionFailed, describe(element) + " refused the text; " + doing);
      if (typed > 0) refused.delivery = kDeliveryUnknown;
      return std::unexpected(refused);
    }
    typed += static_cast<int>(g_utf8_strlen(piece.c_str(), -1));
    at = next;
    if (interval.count() > 0 && *at != '\0') pause(interval);
  }
  std::string found;
  const bool landed = settle([&] {
    auto range = textRange(editable->text.get(), caret, caret + total);
    if (range) found = *range;
    return range && *range == all;
  });
  if (!landed)
    return std::unexpected(didNotChange(
        element, "the text of " + describe(element) +
                     " is not what was typed: at the caret it holds \"" + found + "\""));
  return stateAfter(element);
}

ActionResult scroll(AtspiAccessible* element, Direction direction, int steps) {
  if (auto there = reach(element); !there) return std::unexpected(there.error());
  const bool vertical = direction == Direction::kUp || direction == Direction::kDown;
  const bool back = direction == Direction::kUp || direction == Direction::kLeft;
  bool fixed = false;
  auto bar = scrollBarFor(element, vertical, fixed);
  const char* axis = vertical ? "vertically" : "horizontally";
  if (!bar) {
    if (fixed)
      return std::unexpected(fail(kActionFailed, "nothing around " + describe(element) +
                                                     " scrolls " + axis +
                                                     ": all of its content is in view"));
    return std::unexpected(lacking(
        element, "nothing around " + describe(element) + " scrolls " + axis + " (no scroll bar)"));
  }
  const double limit = back ? bar->min : bar->max;
  json::object state = stateAfter(element);
  if (bar->current == limit) {
    state["value"] = bar->current;
    return withNote(std::move(state), std::string("it is already scrolled to the ") +
                                          (back ? (vertical ? "top" : "left end")
                                                : (vertical ? "bottom" : "right end")) +
                                          "; nothing moved");
  }
  const double shift = bar->step * steps * (back ? -1 : 1);
  auto now = moveBar(*bar, bar->current + shift, element);
  if (!now) return std::unexpected(now.error());
  state["value"] = *now;
  state["maximum"] = bar->max;
  return state;
}

ActionResult scrollTo(AtspiAccessible* element) {
  if (auto there = reach(element); !there) return std::unexpected(there.error());
  const States states = freshStates(element);
  if (!states.readable) return std::unexpected(unreadable(element, "reading its states", false));
  if (states.has(ATSPI_STATE_SHOWING))
    return withNote(stateAfter(element), "it was already in view; nothing moved");
  GPtr<AtspiComponent> component(atspi_accessible_get_component_iface(element));
  if (!component)
    return std::unexpected(
        lacking(element, describe(element) + " has no place on screen to scroll to"));
  GErr error;
  const gboolean done =
      atspi_component_scroll_to(component.get(), ATSPI_SCROLL_ANYWHERE, error.out());
  if (error) return std::unexpected(callFailed(element, error, "scrolling it into view", true));
  bool moved = done != FALSE && settle([&] { return showing(element); }, milliseconds(500));
  if (!moved) {
    if (!scrollPaneTo(element) && done == FALSE)
      return std::unexpected(lacking(
          element, describe(element) + " cannot be scrolled into view: its app offers no way"));
    moved = settle([&] { return showing(element); });
  }
  if (!moved)
    return std::unexpected(didNotChange(element, describe(element) + " is still out of view"));
  return stateAfter(element);
}

ActionResult setValue(AtspiAccessible* element, std::string_view value) {
  if (auto there = reach(element); !there) return std::unexpected(there.error());
  GPtr<AtspiValue> numeric(atspi_accessible_get_value_iface(element));
  const std::optional<double> wanted = parseNumber(value);
  if (numeric && wanted) {
    auto bar = readBar(GPtr<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(element))));
    if (!bar) return std::unexpected(unreadable(element, "reading its value", false));
    if (*wanted < bar->min || *wanted > bar->max)
      return std::unexpected(fail(kInvalidArgs, describe(element) + " takes values from " +
                                                    number(bar->min) + " to " + number(bar->max)));
    // A control that rounds to its step lands within half a step of the value asked for.
    const double tolerance = std::max(bar->step / 2, 1e-9);
    if (std::abs(bar->current - *wanted) < tolerance)
      return withNote(stateAfter(element), "it already had this value; nothing was done");
    GErr error;
    const gboolean done = atspi_value_set_current_value(bar->value.get(), *wanted, error.out());
    if (error) return std::unexpected(callFailed(element, error, "setting its value", true));
    if (done == FALSE)
      return std::unexpected(fail(kActionFailed, describe(element) + " refused the value"));
    double now = bar->current;
    if (!settle([&] {
          const auto current = currentValue(bar->value.get());
          if (current) now = *current;
          return current && std::abs(*current - *wanted) < tolerance;
        }))
      return std::unexpected(
          didNotChange(element, describe(element) + " did not change: its value is " + number(now) +
                                    ", not " + std::string(value)));
    return stateAfter(element);
  }
  if (GPtr<AtspiEditableText> edit(atspi_accessible_get_editable_text_iface(element)); edit) {
    auto editable = editableOf(element, "take a value");
    if (!editable) return std::unexpected(editable.error());
    const std::string all(value);
    if (textOf(element) == all)
      return withNote(stateAfter(element), "it already held this text; nothing was done");
    GErr error;
    const gboolean done =
        atspi_editable_text_set_text_contents(editable->edit.get(), all.c_str(), error.out());
    if (error) return std::unexpected(callFailed(element, error, "setting its text", true));
    if (done == FALSE)
      return std::unexpected(fail(kActionFailed, describe(element) + " refused the text"));
    if (!settle([&] { return textOf(element) == all; }))
      return std::unexpected(didNotChange(element, describe(element) +
                                                       " did not change: it holds \"" +
                                                       textOf(element).value_or("") + "\""));
    return stateAfter(element);
  }
  if (numeric)
    return std::unexpected(fail(
        kInvalidArgs, describe(element) + " takes a number, not \"" + std::string(value) + "\""));
  return std::unexpected(lacking(
      element, describe(element) + " has no value to set (neither a number nor editable text)"));
}

ActionResult select(AtspiAccessible* element, std::string_view value) {
  if (auto there = reach(element); !there) return std::unexpected(there.error());
  GPtr<AtspiSelection> selection(atspi_accessible_get_selection_iface(element));
  const Identity id = identify(element);
  if (selection && !value.empty() && value != id.name)
    return selectNamed(element, selection.get(), value);
  if (!value.empty() && value != id.name) {
    if (!selection && !containerOf(element))
      return std::unexpected(
          lacking(element, describe(element) + " has no options to select from"));
    return std::unexpected(fail(kInvalidArgs, describe(element) +
                                                  " is an option itself; leave value out to "
                                                  "select it, or act on its list"));
  }
  return selectSelf(element);
}

namespace {

// Brings a two-way state (checked, expanded) to `want` with the first of `candidates` the
// element offers, and confirms it. `words` name the state when off and on.
ActionResult driveState(AtspiAccessible* element, AtspiStateType state, bool before, bool want,
                        std::initializer_list<std::string_view> candidates, std::string_view verb,
                        std::pair<std::string_view, std::string_view> words) {
  auto word = [&](bool on) { return std::string(on ? words.second : words.first); };
  if (before == want)
    return withNote(stateAfter(element), "it was already " + word(want) + "; nothing was done");
  auto actions = actionsOf(element);
  if (!actions) return std::unexpected(actions.error());
  const auto index = actions->pick(candidates);
  if (!index)
    return std::unexpected(lacking(element, describe(element) + " has no action to " +
                                                std::string(verb) +
                                                " it (it offers: " + actions->offered() + ")"));
  if (auto done = perform(element, *actions, *index); !done) return std::unexpected(done.error());
  if (!settle([&] { return freshStates(element).has(state) == want; }))
    return std::unexpected(
        didNotChange(element, describe(element) + " did not change: it is still " + word(before)));
  return stateAfter(element);
}

}  // namespace

ActionResult setChecked(AtspiAccessible* element, CheckGoal goal) {
  if (auto there = reach(element); !there) return std::unexpected(there.error());
  const States states = freshStates(element);
  if (!states.readable) return std::unexpected(unreadable(element, "reading its states", false));
  if (!isCheckable(element, states))
    return std::unexpected(lacking(
        element,
        describe(element) + " cannot be checked; only check boxes, radio and toggle buttons can"));
  const bool before = states.has(ATSPI_STATE_CHECKED);
  const bool want = goal == CheckGoal::kToggle ? !before : goal == CheckGoal::kCheck;
  return driveState(element, ATSPI_STATE_CHECKED, before, want,
                    {"toggle", "click", "press", "activate"}, "toggle", {"unchecked", "checked"});
}

ActionResult setExpanded(AtspiAccessible* element, bool expanded) {
  if (auto there = reach(element); !there) return std::unexpected(there.error());
  const States states = freshStates(element);
  if (!states.readable) return std::unexpected(unreadable(element, "reading its states", false));
  if (!states.has(ATSPI_STATE_EXPANDABLE))
    return std::unexpected(
        lacking(element, describe(element) + " cannot be expanded or collapsed"));
  const bool before = states.has(ATSPI_STATE_EXPANDED);
  // "activate" is left out: on a tree row it opens the row rather than its children.
  if (expanded)
    return driveState(element, ATSPI_STATE_EXPANDED, before, true,
                      {"expand", "expand or contract", "toggle", "open", "click", "press"},
                      "expand", {"collapsed", "expanded"});
  return driveState(element, ATSPI_STATE_EXPANDED, before, false,
                    {"collapse", "expand or contract", "toggle", "close", "click", "press"},
                    "collapse", {"collapsed", "expanded"});
}

}  // namespace qb::agentdesktop::a11y
