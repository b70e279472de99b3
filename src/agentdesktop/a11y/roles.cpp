/*
 * Turns the AT-SPI role and state bits of a Node into the words a model reads and the words it may
 * query by. Role names come from one table built on first use: the toolkit's own name, lowercased,
 * unless kShortNames gives a shorter one. Queries are compared against both the short and the
 * toolkit name, with and without blanks. stateWords picks the states to show in a fixed order,
 * while stateHolds tests a named condition through the predicates table, whose names knownStates
 * lists in the same order.
 */
#include "agentdesktop/a11y/roles.hpp"

#include <glib.h>

#include <array>
#include <cstdio>
#include <functional>

namespace qb::agentdesktop::a11y {

namespace {

// Lowercases ASCII only; any byte outside A to Z, including the bytes of multibyte UTF-8, passes
// through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// atspi_role_get_name hands back a newly allocated string that is released here with g_free; a
// null result gives an empty name.
std::string toolkitRoleName(AtspiRole role) {
  gchar* raw = atspi_role_get_name(role);
  std::string name = raw != nullptr ? lower(raw) : std::string();
  g_free(raw);
  return name;
}

// Roles whose toolkit names are long or platform words a model would not guess.
constexpr std::array<std::pair<AtspiRole, std::string_view>, 13> kShortNames{{
    {ATSPI_ROLE_PUSH_BUTTON, "button"},
    {ATSPI_ROLE_FRAME, "window"},
    {ATSPI_ROLE_ENTRY, "text"},
    {ATSPI_ROLE_PAGE_TAB, "tab"},
    {ATSPI_ROLE_PAGE_TAB_LIST, "tab list"},
    {ATSPI_ROLE_TABLE_CELL, "cell"},
    {ATSPI_ROLE_DOCUMENT_TEXT, "document"},
    {ATSPI_ROLE_DOCUMENT_FRAME, "document"},
    {ATSPI_ROLE_DOCUMENT_WEB, "document"},
    {ATSPI_ROLE_TOOL_BAR, "toolbar"},
    {ATSPI_ROLE_MENU_BAR, "menu bar"},
    {ATSPI_ROLE_TOGGLE_BUTTON, "toggle button"},
    {ATSPI_ROLE_FILE_CHOOSER, "dialog"},
}};

// Entry r holds the name of role r, for every role below ATSPI_ROLE_LAST_DEFINED. The inner loop
// does not stop at the first match, so a later kShortNames entry for the same role would win.
// Three distinct document roles all read as "document". The static is built once, on the first
// call.
const std::vector<std::string>& roleNames() {
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> out;
    for (int r = 0; r < ATSPI_ROLE_LAST_DEFINED; ++r) {
      const auto role = static_cast<AtspiRole>(r);
      std::string name = toolkitRoleName(role);
      for (const auto& [from, to] : kShortNames)
        if (from == role) name = to;
      out.push_back(std::move(name));
    }
    return out;
  }();
  return kNames;
}

// An element counts as enabled when it reports either state; only with neither is it disabled.
bool enabled(const Node& n) { return n.has(ATSPI_STATE_ENABLED) || n.has(ATSPI_STATE_SENSITIVE); }

// A role that holds a check state by nature counts even when the element does not set CHECKABLE.
bool checkable(const Node& n) { return checkableRole(n.role) || n.has(ATSPI_STATE_CHECKABLE); }

using Predicate = std::function<bool(const Node&)>;

// Entry order fixes the order knownStates lists the names in. "hidden" and "disabled" are exact
// negations of "visible" and "enabled", but "unchecked" also needs a checkable element and
// "collapsed" an expandable one, so a plain label is neither checked nor unchecked.
const std::vector<std::pair<std::string_view, Predicate>>& predicates() {
  static const std::vector<std::pair<std::string_view, Predicate>> kTable = {
      {"visible",
       [](const Node& n) { return n.has(ATSPI_STATE_SHOWING) && n.has(ATSPI_STATE_VISIBLE); }},
      {"hidden",
       [](const Node& n) { return !(n.has(ATSPI_STATE_SHOWING) && n.has(ATSPI_STATE_VISIBLE)); }},
      {"enabled", enabled},
      {"disabled", [](const Node& n) { return !enabled(n); }},
      {"focused", [](const Node& n) { return n.has(ATSPI_STATE_FOCUSED); }},
      {"focusable", [](const Node& n) { return n.has(ATSPI_STATE_FOCUSABLE); }},
      {"checked", [](const Node& n) { return n.has(ATSPI_STATE_CHECKED); }},
      {"unchecked", [](const Node& n) { return checkable(n) && !n.has(ATSPI_STATE_CHECKED); }},
      {"checkable", checkable},
      {"mixed", [](const Node& n) { return n.has(ATSPI_STATE_INDETERMINATE); }},
      {"pressed", [](const Node& n) { return n.has(ATSPI_STATE_PRESSED); }},
      {"selected", [](const Node& n) { return n.has(ATSPI_STATE_SELECTED); }},
      {"selectable", [](const Node& n) { return n.has(ATSPI_STATE_SELECTABLE); }},
      {"expanded", [](const Node& n) { return n.has(ATSPI_STATE_EXPANDED); }},
      {"collapsed",
       [](const Node& n) { return n.has(ATSPI_STATE_EXPANDABLE) && !n.has(ATSPI_STATE_EXPANDED); }},
      {"expandable", [](const Node& n) { return n.has(ATSPI_STATE_EXPANDABLE); }},
      {"editable", [](const Node& n) { return n.has(ATSPI_STATE_EDITABLE); }},
      {"readonly", [](const Node& n) { return n.has(ATSPI_STATE_READ_ONLY); }},
      {"multiline", [](const Node& n) { return n.has(ATSPI_STATE_MULTI_LINE); }},
      {"active", [](const Node& n) { return n.has(ATSPI_STATE_ACTIVE); }},
      {"modal", [](const Node& n) { return n.has(ATSPI_STATE_MODAL); }},
      {"required", [](const Node& n) { return n.has(ATSPI_STATE_REQUIRED); }},
      {"invalid", [](const Node& n) { return n.has(ATSPI_STATE_INVALID_ENTRY); }},
      {"busy", [](const Node& n) { return n.has(ATSPI_STATE_BUSY); }},
  };
  return kTable;
}

}  // namespace

// A role at or past the table's end, such as a value at or above ATSPI_ROLE_LAST_DEFINED, reads as
// "unknown".
std::string_view roleName(AtspiRole role) {
  const auto& names = roleNames();
  const auto r = static_cast<std::size_t>(role);
  return r < names.size() ? std::string_view(names[r]) : std::string_view("unknown");
}

// An empty query matches every role. Example: "CheckBox" lowercases to "checkbox", which differs
// from "check box" but equals it once both are squashed; "push_button" squashes to "pushbutton",
// which matches the toolkit name even though the short name is "button".
bool roleMatches(AtspiRole role, std::string_view query) {
  const std::string q = lower(query);
  if (q.empty()) return true;
  if (q == roleName(role)) return true;
  // People write "checkbox", "combobox", "menuitem": compare without blanks too.
  auto squash = [](std::string_view s) {
    std::string out;
    for (char c : s)
      if (c != ' ' && c != '_' && c != '-') out.push_back(c);
    return out;
  };
  // The toolkit name is fetched and freed again on every call that reaches this line.
  return squash(q) == squash(roleName(role)) || squash(q) == squash(toolkitRoleName(role));
}

bool checkableRole(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_CHECK_BOX:
    case ATSPI_ROLE_RADIO_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
      return true;
    default:
      return false;
  }
}

bool isWindowRole(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_FILE_CHOOSER:
      return true;
    default:
      return false;
  }
}

// The listed roles count whatever their state; a table cell counts only when selectable or
// offering Action; any other role counts when editable, or when focusable and offering Action.
bool isInteractive(const Node& n) {
  switch (n.role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_CHECK_BOX:
    case ATSPI_ROLE_RADIO_BUTTON:
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_COMBO_BOX:
    case ATSPI_ROLE_SPIN_BUTTON:
    case ATSPI_ROLE_SLIDER:
    case ATSPI_ROLE_LINK:
    case ATSPI_ROLE_PAGE_TAB:
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_TREE_ITEM:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
      return true;
    case ATSPI_ROLE_TABLE_CELL:
      return n.has(ATSPI_STATE_SELECTABLE) || n.offers(kIfaceAction);
    default:
      return n.has(ATSPI_STATE_EDITABLE) ||
             (n.has(ATSPI_STATE_FOCUSABLE) && n.offers(kIfaceAction));
  }
}

bool isShown(const Node& n, bool isAppRoot) { return isAppRoot || n.has(ATSPI_STATE_SHOWING); }

// "disabled" and "readonly" are said only for interactive elements, "active" only for window
// roles, and "mixed" only for checkable ones. An expandable element always gets exactly one of
// "expanded" or "collapsed", and a combo box never gets "editable".
std::vector<std::string_view> stateWords(const Node& n) {
  std::vector<std::string_view> out;
  const bool interactive = isInteractive(n);
  if (n.has(ATSPI_STATE_FOCUSED)) out.emplace_back("focused");
  if (interactive && !enabled(n)) out.emplace_back("disabled");
  if (n.has(ATSPI_STATE_CHECKED)) out.emplace_back("checked");
  if (n.has(ATSPI_STATE_INDETERMINATE) && checkable(n)) out.emplace_back("mixed");
  if (n.has(ATSPI_STATE_PRESSED)) out.emplace_back("pressed");
  if (n.has(ATSPI_STATE_EXPANDABLE))
    out.emplace_back(n.has(ATSPI_STATE_EXPANDED) ? "expanded" : "collapsed");
  if (n.has(ATSPI_STATE_SELECTED)) out.emplace_back("selected");
  if (n.has(ATSPI_STATE_EDITABLE) && n.role != ATSPI_ROLE_COMBO_BOX) out.emplace_back("editable");
  if (n.has(ATSPI_STATE_MULTI_LINE) && n.has(ATSPI_STATE_EDITABLE)) out.emplace_back("multiline");
  if (n.has(ATSPI_STATE_READ_ONLY) && interactive) out.emplace_back("readonly");
  if (n.has(ATSPI_STATE_ACTIVE) && isWindowRole(n.role)) out.emplace_back("active");
  if (n.has(ATSPI_STATE_MODAL)) out.emplace_back("modal");
  if (n.has(ATSPI_STATE_REQUIRED)) out.emplace_back("required");
  if (n.has(ATSPI_STATE_INVALID_ENTRY)) out.emplace_back("invalid");
  if (n.has(ATSPI_STATE_BUSY)) out.emplace_back("busy");
  return out;
}

// The query is lowercased first and the table names are lowercase, so "Checked" finds "checked".
// An unknown name gives nullopt rather than false, so a caller can tell a bad name from a state
// that does not hold.
std::optional<bool> stateHolds(const Node& n, std::string_view state) {
  const std::string s = lower(state);
  for (const auto& [name, holds] : predicates())
    if (name == s) return holds(n);
  return std::nullopt;
}

// Gives "visible, hidden, enabled, ..." with no separator before the first name or after the last.
std::string knownStates() {
  std::string out;
  for (const auto& [name, holds] : predicates()) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::string valueText(const Node& n) {
  if (n.text) return *n.text;
  if (n.value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", *n.value);
    return buf;
  }
  return {};
}

}  // namespace qb::agentdesktop::a11y
