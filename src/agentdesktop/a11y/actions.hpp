#pragma once
// Acting on one element through its accessibility interfaces (Action, EditableText, Text,
// Value, Selection, Component). Nothing here moves the real pointer or sends key events, so an
// action works on a window that is covered or in the background.
//
// Every action reads back the state it should have changed (checked, expanded, value, text,
// focus, selection, scroll position) and fails with ACTION_FAILED "... did not change" when
// the app did not follow. An action whose goal already holds (check on a checked box) succeeds
// without acting and says so in `note`. The answer holds the element's state after the action,
// the members that apply to it: `checked`, `expanded`, `value`, `text`, `focused`, `selected`.
//
// Failures name their cause: the element lacks the action (ACTION_FAILED with the check
// supported_action), the app quit (APP_NOT_FOUND), the element left the app (ELEMENT_GONE),
// or the app answered the bus call with an error (ACTION_FAILED with its reason).

#include <atspi/atspi.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "agentdesktop/answer.hpp"

namespace qb::agentdesktop::a11y {

using ActionResult = std::expected<boost::json::object, Failure>;

// The element's role and name as answers give them.
struct Identity {
  std::string role;
  std::string name;
};
Identity identify(AtspiAccessible* element);

enum class ClickKind { kSingle, kDouble, kTriple, kRight };
// Single: the element's click, press, activate, jump or toggle action; an item without one
// but selectable in its container is selected. Double: activate, or the click action twice.
// Triple: selects the whole line of text at the caret (all of a single-line field). Right: the
// element's menu action.
ActionResult click(AtspiAccessible* element, ClickKind kind);

ActionResult focus(AtspiAccessible* element);

// Empties editable text.
ActionResult clear(AtspiAccessible* element);

// Inserts `text` at the caret, one character every `interval` when it is above zero.
ActionResult type(AtspiAccessible* element, std::string_view text,
                  std::chrono::milliseconds interval);

enum class Direction { kUp, kDown, kLeft, kRight };
// Moves the nearest scroll bar around the element (its own, or an ancestor's) by `steps` of
// the bar's increment.
ActionResult scroll(AtspiAccessible* element, Direction direction, int steps);

// Brings the element into view inside its scrolled container.
ActionResult scrollTo(AtspiAccessible* element);

// A number through the Value interface (sliders, spin buttons, scroll bars), else the whole
// text of editable text.
ActionResult setValue(AtspiAccessible* element, std::string_view value);

// On a container (list, combo box, tab list, table): selects its option named `value`. On an
// option itself: selects it in its container (`value` may be empty or its name).
ActionResult select(AtspiAccessible* element, std::string_view value);

enum class CheckGoal { kToggle, kCheck, kUncheck };
ActionResult setChecked(AtspiAccessible* element, CheckGoal goal);

ActionResult setExpanded(AtspiAccessible* element, bool expanded);

}  // namespace qb::agentdesktop::a11y
