/*
 * Shared helpers for acting on accessibility elements through libatspi over the bus. GErr and take
 * own what libatspi hands back, freshStates clears libatspi's cache before reading states, and
 * actionsOf and perform look up and run an element's named actions. After a failure, callFailed,
 * unreadable, didNotChange, reach and lacking each ask presence afresh whether the app is still on
 * the bus, whether the element still exists and whether the app answers, and turn that into a
 * failure naming a next step. pause and settle run the default GLib main context so bus events
 * keep being processed while waiting for an app to apply an action.
 */
#include "agentdesktop/a11y/action_support.hpp"

#include <algorithm>
#include <cctype>

#include "agentdesktop/a11y/actions.hpp"
#include "agentdesktop/a11y/roles.hpp"

namespace qb::agentdesktop::a11y {

namespace json = boost::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

GErr::~GErr() {
  if (error_ != nullptr) g_error_free(error_);
}

// Falls back to "unknown error" when no error was set or it has no message, so callers can always
// put it into a message.
std::string GErr::message() const {
  return error_ != nullptr && error_->message != nullptr ? error_->message : "unknown error";
}

std::string take(gchar* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

namespace {

// The app's connection is still on the bus. Asked of the bus itself, never cached.
bool appAlive(AtspiAccessible* element) {
  // An error on the process-id query is taken as the app having left the bus.
  GErr error;
  atspi_accessible_get_process_id(element, error.out());
  return !error;
}

// Classified by message text; "imeout" matches both "Timeout" and "timeout".
bool timedOut(const GErr& error) {
  const std::string message = error.message();
  return message.find("NoReply") != std::string::npos ||
         message.find("Did not receive a reply") != std::string::npos ||
         message.find("imeout") != std::string::npos;
}

enum class Presence { kHere, kAppGone, kElementGone, kNoAnswer };

// Whether the element is still there to act on, asked afresh after something failed: an app
// that quit, an element that left it, and an app too busy to answer all look alike from the
// failed call alone.
Presence presence(AtspiAccessible* element) {
  // The app check comes first, since libatspi answers for a vanished app with an empty set;
  // clearing the cache makes the role read below a real bus query.
  if (!appAlive(element)) return Presence::kAppGone;
  atspi_accessible_clear_cache(element);
  GErr error;
  const AtspiRole role = atspi_accessible_get_role(element, error.out());
  // An error that reads as a timeout means the app is busy; any other error, an INVALID role or a
  // DEFUNCT state means the element is gone.
  if (error) return timedOut(error) ? Presence::kNoAnswer : Presence::kElementGone;
  if (role == ATSPI_ROLE_INVALID) return Presence::kElementGone;
  GPtr<AtspiStateSet> states(atspi_accessible_get_state_set(element));
  if (states && atspi_state_set_contains(states.get(), ATSPI_STATE_DEFUNCT) != FALSE)
    return Presence::kElementGone;
  return Presence::kHere;
}

// The default case also covers kHere, which none of the callers below passes.
Failure absent(Presence presence, std::string_view doing) {
  switch (presence) {
    case Presence::kAppGone:
      return fail(kAppNotFound, "the app quit while " + std::string(doing) +
                                    "; start it again with desktop_launch and take a new "
                                    "desktop_snapshot");
    case Presence::kElementGone:
      return fail(kElementGone, "the element left its app while " + std::string(doing) +
                                    "; take a new desktop_snapshot");
    default:
      return fail(kActionFailed, "the app did not answer while " + std::string(doing) +
                                     "; it may be busy or hung, try again in a moment");
  }
}

}  // namespace

bool States::has(AtspiStateType state) const {
  return set && atspi_state_set_contains(set.get(), state) != FALSE;
}

States freshStates(AtspiAccessible* element) {
  // libatspi keeps states it has seen; the app changes them behind its back.
  atspi_accessible_clear_cache(element);
  States states;
  states.set.reset(atspi_accessible_get_state_set(element));
  // A set with no states is trusted only while the app is still on the bus, since a vanished app
  // also yields an empty set.
  states.readable = states.set != nullptr;
  if (states.readable) {
    GArray* all = atspi_state_set_get_states(states.set.get());
    const bool empty = all == nullptr || all->len == 0;
    if (all != nullptr) g_array_free(all, TRUE);
    states.readable = !empty || appAlive(element);
  }
  return states;
}

std::string describe(AtspiAccessible* element) {
  const Identity id = identify(element);
  if (id.name.empty()) return "the " + id.role;
  return "the " + id.role + " \"" + id.name + "\"";
}

Failure callFailed(AtspiAccessible* element, const GErr& error, std::string_view doing, bool sent) {
  const Presence now = presence(element);
  // The bus error itself is reported only when the element is present; otherwise its absence is
  // named as the cause.
  Failure f = now == Presence::kHere
                  ? fail(kActionFailed, std::string(doing) + " failed: " + error.message())
                  : absent(now, doing);
  // sent means the request may have reached the app, so the delivery is reported as unknown rather
  // than as not done.
  if (sent) f.delivery = kDeliveryUnknown;
  return f;
}

Failure unreadable(AtspiAccessible* element, std::string_view doing, bool sent) {
  const Presence now = presence(element);
  // An element that is present but gave nothing back is reported as an app that did not answer.
  Failure f = absent(now == Presence::kHere ? Presence::kNoAnswer : now, doing);
  if (sent) f.delivery = kDeliveryUnknown;
  return f;
}

Failure didNotChange(AtspiAccessible* element, std::string message) {
  const Presence now = presence(element);
  Failure f = now == Presence::kHere ? fail(kActionFailed, std::move(message))
                                     : absent(now, "waiting for the change");
  // Always unknown delivery: the action went out, and only its effect was not seen.
  f.delivery = kDeliveryUnknown;
  return f;
}

std::expected<void, Failure> reach(AtspiAccessible* element) {
  const Presence now = presence(element);
  if (now != Presence::kHere) return std::unexpected(absent(now, "reaching the element"));
  return {};
}

Failure lacking(AtspiAccessible* element, std::string message) {
  const Presence now = presence(element);
  if (now != Presence::kHere) return absent(now, "looking at the element");
  return unsupported(std::move(message));
}

// fired lives on this stack and stays valid because the loop runs until the source has fired and
// removed itself; iterating with may_block TRUE sleeps until some event arrives, so the loop does
// not spin.
void pause(milliseconds wait) {
  bool fired = false;
  g_timeout_add(
      static_cast<guint>(wait.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &fired);
  while (!fired) g_main_context_iteration(nullptr, TRUE);
}

// done is checked before the deadline, so it runs at least once even with a zero limit; with the
// default 1500 ms it is checked about 16 times.
bool settle(const std::function<bool()>& done, milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (!done()) {
    if (steady_clock::now() >= deadline) return false;
    pause(milliseconds(100));
  }
  return true;
}

namespace {

bool sameName(std::string_view a, std::string_view b) {
  // ranges::equal also compares lengths, so "click" never matches "clicked".
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// Preference is the outer loop: for wanted {"press", "click"} and names {"click", "Press"}, index
// 1 is returned, because "press" is tried against every name first.
std::optional<int> ActionList::pick(std::initializer_list<std::string_view> wanted) const {
  for (std::string_view want : wanted)
    for (std::size_t i = 0; i < names.size(); ++i)
      if (sameName(names[i], want)) return static_cast<int>(i);
  return std::nullopt;
}

std::string ActionList::offered() const {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out.empty() ? "none" : out;
}

std::expected<ActionList, Failure> actionsOf(AtspiAccessible* element) {
  ActionList list;
  list.iface.reset(atspi_accessible_get_action_iface(element));
  // No Action interface is no error: the list comes back with a null iface and no names, so pick
  // finds nothing and offered says "none".
  if (!list.iface) return list;
  GErr error;
  const int count = atspi_action_get_n_actions(list.iface.get(), error.out());
  if (error) return std::unexpected(callFailed(element, error, "reading its actions", false));
  // A failure on any name fails the whole read; sent is false because reading changes nothing.
  for (int i = 0; i < count; ++i) {
    GErr nameError;
    list.names.push_back(take(atspi_action_get_action_name(list.iface.get(), i, nameError.out())));
    if (nameError)
      return std::unexpected(callFailed(element, nameError, "reading its actions", false));
  }
  return list;
}

std::expected<void, Failure> perform(AtspiAccessible* element, const ActionList& actions,
                                     int index) {
  // index must lie within names; at() throws std::out_of_range otherwise.
  const std::string& name = actions.names.at(static_cast<std::size_t>(index));
  const std::string doing = "running its \"" + name + "\" action";
  GErr error;
  const gboolean done = atspi_action_do_action(actions.iface.get(), index, error.out());
  if (error) return std::unexpected(callFailed(element, error, doing, true));
  // FALSE without a bus error is a refusal. States are read afresh to tell a disabled element
  // apart, which needs readable states with both ENABLED and SENSITIVE absent; neither failure
  // marks delivery unknown.
  if (done == FALSE) {
    const States states = freshStates(element);
    if (states.readable && !states.has(ATSPI_STATE_ENABLED) && !states.has(ATSPI_STATE_SENSITIVE))
      return std::unexpected(fail(kActionFailed, describe(element) + " is disabled"));
    return std::unexpected(fail(kActionFailed, describe(element) + " refused its \"" + name +
                                                   "\" action; nothing was done"));
  }
  return {};
}

std::optional<std::string> textOf(AtspiAccessible* element, int limit) {
  GPtr<AtspiText> text(atspi_accessible_get_text_iface(element));
  if (!text) return std::nullopt;
  GErr error;
  // A count or read error gives nullopt just like a missing interface; with 10000 characters and
  // the default limit, characters 0 to 4000 are read.
  const int count = atspi_text_get_character_count(text.get(), error.out());
  if (error) return std::nullopt;
  GErr readError;
  std::string out =
      take(atspi_text_get_text(text.get(), 0, std::min(count, limit), readError.out()));
  if (readError) return std::nullopt;
  return out;
}

bool isCheckable(AtspiAccessible* element, const States& states) {
  // The role read passes no error pointer, so a bus error there is ignored.
  return states.has(ATSPI_STATE_CHECKABLE) ||
         checkableRole(atspi_accessible_get_role(element, nullptr));
}

json::object stateAfter(AtspiAccessible* element) {
  json::object state;
  const States states = freshStates(element);
  // Unreadable states give an empty object rather than guessed values.
  if (!states.readable) return state;
  // Each member appears only when it applies, e.g. expanded only for an expandable element; value
  // only when the Value read succeeded, text only for editable elements, at the default limit.
  if (isCheckable(element, states)) state["checked"] = states.has(ATSPI_STATE_CHECKED);
  if (states.has(ATSPI_STATE_EXPANDABLE)) state["expanded"] = states.has(ATSPI_STATE_EXPANDED);
  if (states.has(ATSPI_STATE_SELECTABLE)) state["selected"] = states.has(ATSPI_STATE_SELECTED);
  if (states.has(ATSPI_STATE_FOCUSABLE)) state["focused"] = states.has(ATSPI_STATE_FOCUSED);
  if (GPtr<AtspiValue> value(atspi_accessible_get_value_iface(element)); value) {
    GErr error;
    const double current = atspi_value_get_current_value(value.get(), error.out());
    if (!error) state["value"] = current;
  }
  if (states.has(ATSPI_STATE_EDITABLE))
    if (auto text = textOf(element)) state["text"] = *text;
  return state;
}

}  // namespace qb::agentdesktop::a11y
