#pragma once
// The pieces every element action is built from: owned errors and strings from libatspi, a
// fresh read of an element's states, the element's actions by name, waiting for the app to
// follow, and turning a failed bus call into the failure that names its cause.

#include <atspi/atspi.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentdesktop/a11y/refs.hpp"
#include "agentdesktop/answer.hpp"

namespace qb::agentdesktop::a11y {

// One call's error out-parameter, freed with it.
class GErr {
 public:
  GErr() = default;
  ~GErr();
  GErr(const GErr&) = delete;
  GErr& operator=(const GErr&) = delete;

  GError** out() { return &error_; }
  explicit operator bool() const { return error_ != nullptr; }
  std::string message() const;

 private:
  GError* error_ = nullptr;
};

// Copies a string libatspi handed over and frees it; null gives "".
std::string take(gchar* text);

// The element's states as the app reports them now (not from libatspi's cache). `readable`
// is false when the app did not answer; libatspi answers for a vanished app with an empty set.
struct States {
  bool readable = false;
  GPtr<AtspiStateSet> set;
  bool has(AtspiStateType state) const;
};
States freshStates(AtspiAccessible* element);

// `the check box "Subscribe"`, for messages.
std::string describe(AtspiAccessible* element);

// A bus call on the element failed: the app quit (APP_NOT_FOUND), the element left it
// (ELEMENT_GONE), or the app refused (ACTION_FAILED with its reason). `sent` marks a call that
// may have changed something, so the delivery is unknown.
Failure callFailed(AtspiAccessible* element, const GErr& error, std::string_view doing, bool sent);
// The app stopped answering for the element without a bus error (a read came back empty).
Failure unreadable(AtspiAccessible* element, std::string_view doing, bool sent);
// Fails unless the element is there and its app answers: an app that quit, an element that
// left it and a hung app are told apart here once, rather than by every read that comes back
// empty.
std::expected<void, Failure> reach(AtspiAccessible* element);
// The action went out but the state it should have changed did not (or the app quit meanwhile).
Failure didNotChange(AtspiAccessible* element, std::string message);
// The element lacks what the action needs, unless it only seems so because its app quit.
Failure lacking(AtspiAccessible* element, std::string message);

// Runs the default main context for `wait`, so bus events keep flowing meanwhile.
void pause(std::chrono::milliseconds wait);
// Checks `done` now and then every 100 ms until it holds or `limit` passed. Apps apply some
// actions from an idle callback, so their state follows a moment later.
bool settle(const std::function<bool()>& done,
            std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

// The element's named actions.
struct ActionList {
  GPtr<AtspiAction> iface;  // null when the element has no Action interface
  std::vector<std::string> names;

  // The index of the first of `wanted` (in that order of preference, any case) it offers.
  std::optional<int> pick(std::initializer_list<std::string_view> wanted) const;
  // "click, press" or "none", for messages.
  std::string offered() const;
};
std::expected<ActionList, Failure> actionsOf(AtspiAccessible* element);
// Runs action `index`; the app refusing it is ACTION_FAILED.
std::expected<void, Failure> perform(AtspiAccessible* element, const ActionList& actions,
                                     int index);

// The state members that apply to the element, read now; members the app would not give are
// left out (the element may be gone once an action closed its window).
boost::json::object stateAfter(AtspiAccessible* element);

// The element's text (at most `limit` characters), or nullopt without a Text interface.
std::optional<std::string> textOf(AtspiAccessible* element, int limit = 4000);

bool isCheckable(AtspiAccessible* element, const States& states);

}  // namespace qb::agentdesktop::a11y
