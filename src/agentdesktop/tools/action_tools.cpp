// The element actions: each resolves its ref, acts through the accessibility interfaces of the
// element (never the real pointer or keyboard) and answers with the element's state after the
// action. The per-element work lives in a11y/actions.
#include <boost/json/serialize.hpp>
#include <chrono>
#include <string>

#include "agentdesktop/a11y/actions.hpp"
#include "agentdesktop/a11y/refs.hpp"
#include "agentdesktop/args.hpp"
#include "agentdesktop/tool.hpp"
#include "agentdesktop/world.hpp"

namespace qb::agentdesktop {

namespace {

namespace json = boost::json;
using a11y::ActionResult;

// Resolves `ref_id`, runs `act` on the element and builds the answer around what it returns.
template <class Act>
Outcome onElement(World& world, Args& args, Act act) {
  // Reading ref_id first and then checking args.failure() means a complaint recorded earlier by
  // the calling tool, such as a bad direction or a wrong-typed text, is reported before a missing
  // ref.
  const std::string ref = args.str("ref_id");
  if (auto f = args.failure()) return std::unexpected(*f);
  if (ref.empty())
    return std::unexpected(
        fail(kInvalidArgs, "ref_id is missing; pass a ref from desktop_snapshot"));
  // The bus is reached only after every argument has passed, so a bad call fails without touching
  // the accessibility bus.
  auto bus = world.bus();
  if (!bus) return std::unexpected(bus.error());
  // The resolved value owns the element; the raw pointer taken below is only used while `resolved`
  // is still in scope.
  auto resolved = world.refs().resolve(**bus, ref);
  if (!resolved) return std::unexpected(resolved.error());
  AtspiAccessible* element = resolved->element.get();
  // Role and name are read before the action runs, so they describe the element as it was, for
  // example before desktop_clear empties it.
  const a11y::Identity id = a11y::identify(element);
  ActionResult state = act(element);
  if (!state) return std::unexpected(state.error());
  // The base fields go in first; a member of the action's result with the same key, such as
  // "name", replaces them.
  json::object data{{"ref_id", ref}, {"app", resolved->app}, {"role", id.role}, {"name", id.name}};
  for (auto& member : *state) data[member.key()] = std::move(member.value());
  return Answer{std::move(data), {}};
}

// Text arguments are taken as given: spaces at either end are part of what is typed.
std::string textArg(Args& args, std::string_view key) {
  // A JSON number is turned into its JSON text, so 42 is typed as "42"; null, booleans, arrays and
  // objects record a complaint and give an empty string.
  const json::value* v = args.raw(key);
  if (v == nullptr) return {};
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_number()) return json::serialize(*v);
  args.complain(std::string(key) + " must be a string");
  return {};
}

// The click kind is a template argument because Handler is a plain function pointer that cannot
// carry a capture; each ClickKind gets its own instance in the table.
template <a11y::ClickKind Kind>
Outcome clickTool(World& world, const json::object& raw) {
  Args args(raw);
  return onElement(world, args, [](AtspiAccessible* e) { return a11y::click(e, Kind); });
}

Outcome focusTool(World& world, const json::object& raw) {
  Args args(raw);
  return onElement(world, args, a11y::focus);
}

Outcome clearTool(World& world, const json::object& raw) {
  Args args(raw);
  return onElement(world, args, a11y::clear);
}

Outcome typeTool(World& world, const json::object& raw) {
  Args args(raw);
  const std::string text = textArg(args, "text");
  // interval_ms defaults to 0.
  const auto interval = std::chrono::milliseconds(args.integer("interval_ms", 0));
  // The missing-text complaint is added only when no failure is recorded yet, so a wrong-typed
  // text keeps its own message; an empty string counts as missing.
  if (!args.failure() && text.empty()) args.complain("text is missing: pass the text to type");
  return onElement(world, args, [&](AtspiAccessible* e) { return a11y::type(e, text, interval); });
}

Outcome scrollTool(World& world, const json::object& raw) {
  Args args(raw);
  const std::string direction = args.str("direction", "down");
  // amount defaults to 3 and is capped at 1000 while still 64-bit, so the narrowing to int cannot
  // overflow; a request of 5000 scrolls 1000 steps.
  const auto amount = static_cast<int>(std::min<std::int64_t>(args.integer("amount", 3, 1), 1000));
  // Down is the default; an unknown word records a complaint, which onElement returns before it
  // resolves the ref.
  a11y::Direction dir = a11y::Direction::kDown;
  if (direction == "up")
    dir = a11y::Direction::kUp;
  else if (direction == "left")
    dir = a11y::Direction::kLeft;
  else if (direction == "right")
    dir = a11y::Direction::kRight;
  else if (direction != "down")
    args.complain("direction must be up, down, left or right");
  return onElement(world, args, [&](AtspiAccessible* e) { return a11y::scroll(e, dir, amount); });
}

Outcome scrollToTool(World& world, const json::object& raw) {
  Args args(raw);
  return onElement(world, args, a11y::scrollTo);
}

Outcome setValueTool(World& world, const json::object& raw) {
  Args args(raw);
  const std::string value = textArg(args, "value");
  // Presence is tested with has() rather than emptiness, so "value": "" is accepted and sets an
  // empty text, unlike desktop_type.
  if (!args.failure() && !args.has("value"))
    args.complain("value is missing: pass the value to set");
  return onElement(world, args, [&](AtspiAccessible* e) { return a11y::setValue(e, value); });
}

Outcome selectTool(World& world, const json::object& raw) {
  Args args(raw);
  // An absent value gives an empty string, which the schema describes as the case of acting on an
  // option itself.
  const std::string value = args.str("value");
  return onElement(world, args, [&](AtspiAccessible* e) { return a11y::select(e, value); });
}

// Goal and Expanded are template arguments for the same reason as the click kind: each instance is
// a plain Handler.
template <a11y::CheckGoal Goal>
Outcome checkTool(World& world, const json::object& raw) {
  Args args(raw);
  return onElement(world, args, [](AtspiAccessible* e) { return a11y::setChecked(e, Goal); });
}

template <bool Expanded>
Outcome expandTool(World& world, const json::object& raw) {
  Args args(raw);
  return onElement(world, args, [](AtspiAccessible* e) { return a11y::setExpanded(e, Expanded); });
}

// The shared properties end without a trailing comma, so each schema continues them with ","
// before more properties or "}" to close the property list.
#define QB_REF_PROPS                                                           \
  R"("ref_id":{"type":"string","description":"a ref from desktop_snapshot"},)" \
  R"("timeout_ms":{"type":"number"})"

// kRefOnly has no "headed" property; it serves scroll_to, the toggle and check tools and
// expand/collapse.
constexpr std::string_view kRefOnly =
    R"({"type":"object","properties":{)" QB_REF_PROPS R"(},"required":["ref_id"]})";
constexpr std::string_view kRefHeaded = R"({"type":"object","properties":{)" QB_REF_PROPS
                                        R"(,"headed":{"type":"boolean"}},"required":["ref_id"]})";
constexpr std::string_view kTypeSchema =
    R"({"type":"object","properties":{)" QB_REF_PROPS
    R"(,"headed":{"type":"boolean"},"text":{"type":"string"},)"
    R"("interval_ms":{"type":"number","description":"pause between characters"}},)"
    R"("required":["ref_id","text"]})";
constexpr std::string_view kScrollSchema =
    R"({"type":"object","properties":{)" QB_REF_PROPS
    R"(,"headed":{"type":"boolean"},"direction":{"enum":["up","down","left","right"]},)"
    R"("amount":{"type":"number","description":"scroll steps, 3 when left out"}},)"
    R"("required":["ref_id"]})";
constexpr std::string_view kValueSchema =
    R"({"type":"object","properties":{)" QB_REF_PROPS
    R"(,"value":{"type":["string","number"]}},"required":["ref_id","value"]})";
constexpr std::string_view kSelectSchema =
    R"({"type":"object","properties":{)" QB_REF_PROPS
    R"(,"value":{"type":"string","description":"the option to select; leave out on an option itself"}},)"
    R"("required":["ref_id"]})";

#undef QB_REF_PROPS

// Rows are listed in this order; each name is what the server routes on, and the schema text is
// sent to clients as given.
constexpr ToolDef kActions[] = {
    {"desktop_click", "Click an element (its click, press or activate action).", kRefHeaded,
     clickTool<a11y::ClickKind::kSingle>},
    {"desktop_double_click", "Double-click an element: activates tree and list rows.", kRefHeaded,
     clickTool<a11y::ClickKind::kDouble>},
    {"desktop_triple_click", "Select the whole line of text of an element.", kRefHeaded,
     clickTool<a11y::ClickKind::kTriple>},
    {"desktop_right_click", "Open an element's context menu.", kRefHeaded,
     clickTool<a11y::ClickKind::kRight>},
    {"desktop_focus", "Give an element the keyboard focus.", kRefHeaded, focusTool},
    {"desktop_clear", "Empty an editable text element.", kRefHeaded, clearTool},
    {"desktop_type", "Insert text at the caret of an editable text element.", kTypeSchema,
     typeTool},
    {"desktop_scroll", "Scroll the area around an element.", kScrollSchema, scrollTool},
    {"desktop_scroll_to", "Scroll an element into view.", kRefOnly, scrollToTool},
    {"desktop_set_value", "Set a slider's or spin button's number, or a text field's text.",
     kValueSchema, setValueTool},
    {"desktop_select", "Select an option of a list or combo box, or select the option given.",
     kSelectSchema, selectTool},
    {"desktop_toggle", "Flip a check box or toggle button.", kRefOnly,
     checkTool<a11y::CheckGoal::kToggle>},
    {"desktop_check", "Check a check box (nothing is done when it is checked).", kRefOnly,
     checkTool<a11y::CheckGoal::kCheck>},
    {"desktop_uncheck", "Uncheck a check box (nothing is done when it is unchecked).", kRefOnly,
     checkTool<a11y::CheckGoal::kUncheck>},
    {"desktop_expand", "Expand a tree row or expander.", kRefOnly, expandTool<true>},
    {"desktop_collapse", "Collapse a tree row or expander.", kRefOnly, expandTool<false>},
};

}  // namespace

// The span views a static table, so it stays valid for the life of the program.
std::span<const ToolDef> actionTools() { return kActions; }

}  // namespace qb::agentdesktop
