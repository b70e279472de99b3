/*
 * Enforces the permission-prompt gate over a shared EngineBook: recordPrompt fills it and
 * grantGate reads it, both under book.mu. recordPrompt stores the snapshot ids of prompt answers.
 * For each control with a ref it keeps the role, the name, and whether it is the single button of
 * a fully shown dialog. grantGate decides per call whether the target is a prompt, using the
 * caller's note, the request's app, the window's recorded app, or the snapshot a ref belongs to.
 * On a prompt it lets through only reads and presses of recorded controls that pressable accepts.
 */
#include "desktop/gates/prompt.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "desktop/gates/names.hpp"

namespace qb::desktop {
namespace {

using namespace std::string_view_literals;

// These act on an app or window as a whole, so they are refused whenever the target is a prompt
// and allowed otherwise, without looking at refs.
constexpr std::array kAppLevelTools = {"desktop_paste"sv, "desktop_press"sv, "desktop_launch"sv,
                                       "desktop_focus_window"sv};
// Compared after ASCII lower-casing, so a role of "Dialog" counts.
constexpr std::array kDialogRoles = {"dialog"sv, "window"sv, "sheet"sv, "alert"sv};

std::string_view role(const boost::json::object& node) {
  base::JsonFields f;
  return f.str(&node, "role");
}

bool dialogRole(std::string_view r) {
  return std::ranges::find(kDialogRoles, lowerAscii(r)) != kDialogRoles.end();
}

bool buttonRole(std::string_view r) { return lowerAscii(r) == "button"; }

const boost::json::array* children(const boost::json::object& node) {
  base::JsonFields f;
  return f.arr(&node, "children");
}

// Whether the subtree of a dialog holds exactly one button and nothing left out (a node cut
// short or one that only reports how many children it has).
bool loneButtonDialog(const boost::json::object& dialog) {
  std::size_t buttons = 0;
  std::vector<const boost::json::object*> todo{&dialog};
  while (!todo.empty()) {
    const boost::json::object* node = todo.back();
    todo.pop_back();
    // Any truncation marker other than null or false, or a bare child count, means the subtree was
    // not fully seen, so one button cannot be proven.
    const auto* cut = node->if_contains("subtree_truncated");
    if ((cut != nullptr && !cut->is_null() && !(cut->is_bool() && !cut->get_bool())) ||
        node->contains("children_count"))
      return false;
    // The walk stops at the second button.
    if (buttonRole(role(*node)) && ++buttons > 1) return false;
    if (const auto* kids = children(*node)) {
      for (const auto& k : *kids) {
        if (k.is_object()) todo.push_back(&k.get_object());
      }
    }
  }
  // A dialog with no button at all is not a lone-button dialog either.
  return buttons == 1;
}

void recordTree(EngineBook& book, const boost::json::object& tree, bool complete) {
  struct Step {
    const boost::json::object* node;
    const boost::json::object* dialog;
  };
  // Each step carries the innermost dialog-role ancestor; a node with a dialog role becomes the
  // dialog for itself and its descendants.
  std::vector<Step> todo{{&tree, nullptr}};
  while (!todo.empty()) {
    auto [node, dialog] = todo.back();
    todo.pop_back();
    const std::string_view r = role(*node);
    if (dialogRole(r)) dialog = node;
    base::JsonFields f;
    const std::string_view ref = f.str(node, "ref_id");
    if (!ref.empty()) {
      // Lone only when the whole answer was complete. loneButtonDialog walks the entire dialog
      // again for every button in it.
      const bool lone = complete && dialog != nullptr && buttonRole(r) && loneButtonDialog(*dialog);
      // Every node with a ref is recorded, whatever its role, replacing any earlier entry for the
      // same ref.
      book.prompts[std::string(ref)] =
          PromptControl{std::string(r), std::string(f.str(node, "name")), lone};
    }
    if (const auto* kids = children(*node)) {
      for (const auto& k : *kids) {
        if (k.is_object()) todo.push_back({&k.get_object(), dialog});
      }
    }
  }
}

bool refIsPrompt(const EngineBook& book, std::string_view snap) {
  // A snapshot counts as a prompt when a prompt answer produced it, or when its recorded app is
  // the prompt process.
  if (book.promptSnaps.contains(std::string(snap))) return true;
  const auto it = book.snaps.find(std::string(snap));
  return it != book.snaps.end() && promptApp(it->second);
}

}  // namespace

bool pressable(const PromptControl& control) {
  const std::string title = normTitle(control.title);
  // Example: a lone "OK" is pressable, a lone "Allow" is not, and "Don't Allow" is pressable
  // through the exact refusing match even though it holds "allow".
  return refusingTitle(title) || (control.lone && !grantingTitle(title));
}

CallResult grantGate(EngineBook& book, std::string_view tool, const Request& req, bool promptNote,
                     const ToolSpec& spec) {
  const CallResult refusal = CallResult::refuse(kGrantBlocked, kGrantBlockedMessage);
  const std::lock_guard lock(book.mu);
  // The target is a prompt by the caller's note, by the request's app, or by the app recorded for
  // the requested window.
  bool prompt = promptNote || promptApp(req.app);
  if (!prompt && !req.windowId.empty()) {
    const auto it = book.windows.find(req.windowId);
    prompt = it != book.windows.end() && promptApp(it->second);
  }
  // Point-based actions never reach a prompt, whatever the tool.
  if (prompt && !spec.points.empty()) return refusal;
  if (std::ranges::find(kAppLevelTools, tool) != kAppLevelTools.end())
    return prompt ? refusal : CallResult{};
  // Reads pass even on prompts; only acting tools go on to the ref check.
  if (readTool(tool)) return {};
  for (std::string_view name : spec.refArgs) {
    const auto* v = req.args.if_contains(name);
    // Absent or non-string ref arguments are skipped.
    if (v == nullptr || !v->is_string()) continue;
    const std::string_view ref = v->get_string();
    if (!refIsPrompt(book, refSnapshot(ref))) continue;
    const auto it = book.prompts.find(std::string(ref));
    // A ref into a prompt snapshot with no recorded control is refused, just like an unpressable
    // one.
    if (it == book.prompts.end() || !pressable(it->second)) return refusal;
  }
  return {};
}

void recordPrompt(EngineBook& book, std::string_view tool, const Request& req,
                  const boost::json::object& data) {
  base::JsonFields f;
  const std::string_view snap = f.str(&data, "snapshot_id");
  const std::lock_guard lock(book.mu);
  // The snapshot id is recorded for every tool, before the tool-specific handling.
  if (!snap.empty()) book.promptSnaps.emplace(snap);
  if (tool == "desktop_find") {
    if (const auto* matches = f.arr(&data, "matches")) {
      for (const auto& m : *matches) {
        if (!m.is_object()) continue;
        const auto& match = m.get_object();
        const std::string_view ref = f.str(&match, "ref_id");
        if (ref.empty()) continue;
        // Find results show no dialog structure, so they are never lone; such a control is
        // pressable only by a refusing title.
        book.prompts[std::string(ref)] = PromptControl{std::string(f.str(&match, "role")),
                                                       std::string(f.str(&match, "name")), false};
      }
    }
    return;
  }
  if (tool != "desktop_snapshot") return;
  const auto* tree = f.obj(&data, "tree");
  if (tree == nullptr) return;
  // Anything but a plain "not truncated" and "complete" (or their absence) counts as partial:
  // a button can only be the lone one of a dialog the answer showed whole.
  const auto* truncated = f.get(&data, "truncated");
  const auto* complete = f.get(&data, "complete");
  // A snapshot taken from a `root` never counts as whole, since the dialog above it is not shown.
  const bool whole = !req.args.contains("root") &&
                     (truncated == nullptr || (truncated->is_bool() && !truncated->get_bool())) &&
                     (complete == nullptr || (complete->is_bool() && complete->get_bool()));
  recordTree(book, *tree, whole);
}

}  // namespace qb::desktop
