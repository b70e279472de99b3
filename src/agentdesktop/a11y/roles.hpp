#pragma once
// How objects are shown to a model: short role names, the states worth saying, and which
// objects someone can act on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentdesktop/a11y/tree.hpp"

namespace qb::agentdesktop::a11y {

// Lowercase and short: "button", "check box", "text", "menu item", "window", "dialog".
std::string_view roleName(AtspiRole role);
// Whether `query` names this role: the short name or the toolkit's own ("push button").
bool roleMatches(AtspiRole role, std::string_view query);

// A top-level window of an app: "window", "dialog", "alert", file chooser.
bool isWindowRole(AtspiRole role);
// Roles that hold a checked state of their own (check boxes, radio and toggle buttons, their
// menu forms); any other element counts when it says it is checkable.
bool checkableRole(AtspiRole role);
// Something a person can act on: press, type into, check, pick, open.
bool isInteractive(const Node& n);
// On screen: the toolkit shows it. The app object itself always counts as shown.
bool isShown(const Node& n, bool isAppRoot);

// The states worth telling, in a fixed order ("focused", "checked", "collapsed", ...).
std::vector<std::string_view> stateWords(const Node& n);

// Whether the named state holds ("visible", "enabled", "checked", "expanded", ...); nullopt
// for a name this engine does not know.
std::optional<bool> stateHolds(const Node& n, std::string_view state);
// The state names stateHolds knows, for messages.
std::string knownStates();

// The text a model reads for the object: the value of an entry or slider, else its text.
std::string valueText(const Node& n);

}  // namespace qb::agentdesktop::a11y
