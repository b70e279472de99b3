/*
 * Renders a fetched accessibility tree as JSON and answers queries over it. The tree is a flat
 * node vector indexed by int, with node 0 as the app object and -1 as "none". surfaceOf turns a
 * surface name into a start node. render hands that root to Renderer, which walks it recursively.
 * Renderer folds content-free containers in compact or interactive-only mode, drops labels that
 * repeat a control's name, mints a ref for each emitted node, and stops at maxNodes or maxDepth,
 * recording truncation and completeness in the View. describe and findAll reuse the same name,
 * value and state rules for single nodes and queries.
 */
#include "agentdesktop/a11y/view.hpp"

#include <boost/json/array.hpp>
#include <unordered_set>

#include "agentdesktop/a11y/roles.hpp"

namespace qb::agentdesktop::a11y {

namespace json = boost::json;

namespace {

// Converts the int index for vector access; callers pass only non-negative indices, since -1 is
// the not-found marker.
const Node& at(const Tree& t, int i) { return t.nodes[static_cast<std::size_t>(i)]; }

// Lowercases ASCII A–Z only; other bytes, including UTF-8 sequences, are left as they are, so "É"
// and "é" never match each other.
std::string folded(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Defunct nodes are dropped from windows, visible children, titled-window lookup and query
// results.
bool gone(const Node& n) { return n.has(ATSPI_STATE_DEFUNCT); }

// Preorder search under `root` for the first node the test accepts.
template <class Test>
int firstUnder(const Tree& t, int root, Test test) {
  // An explicit stack avoids deep recursion; defunct nodes are not skipped here, so a test that
  // cares must check them itself.
  std::vector<int> stack{root};
  while (!stack.empty()) {
    const int i = stack.back();
    stack.pop_back();
    if (test(i)) return i;
    const auto& kids = at(t, i).children;
    // Children are pushed in reverse so the leftmost pops first: children [3,4,5] are pushed 5,4,3
    // and 3 is tested next, giving document preorder.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  // -1 when no node under root passes the test.
  return -1;
}

// The app's top-level windows that are on screen, the active one first.
std::vector<int> shownWindows(const Tree& t) {
  std::vector<int> out;
  // Only direct children of the app object count as windows.
  for (int w : at(t, 0).children) {
    const Node& n = at(t, w);
    if (gone(n) || !n.has(ATSPI_STATE_SHOWING)) continue;
    // Each active window is moved to the front, so if several claim to be active, the last one
    // seen ends up first.
    if (n.has(ATSPI_STATE_ACTIVE))
      out.insert(out.begin(), w);
    else
      out.push_back(w);
  }
  return out;
}

// Index 0 is flagged to isShown as the app object.
bool showing(const Tree& t, int i) { return isShown(at(t, i), i == 0); }

// Whether the node carries nothing of its own and can make way for its children.
bool foldable(const Node& n, bool interactiveOnly) {
  // Windows never fold, so the view keeps its window boundaries.
  if (isWindowRole(n.role)) return false;
  // In interactive-only mode every non-window, non-interactive node folds, whatever name or text
  // it has.
  if (interactiveOnly) return !isInteractive(n);
  // A name, text, value or any state word makes the node worth a line of its own.
  if (isInteractive(n) || !n.name.empty() || n.text || n.value) return false;
  if (!stateWords(n).empty()) return false;
  // Only container, decorative and static-text roles fold; an empty list or table, for example,
  // still stays.
  switch (n.role) {
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_UNKNOWN:
    case ATSPI_ROLE_INVALID:
    case ATSPI_ROLE_SCROLL_PANE:
    case ATSPI_ROLE_VIEWPORT:
    case ATSPI_ROLE_LAYERED_PANE:
    case ATSPI_ROLE_SPLIT_PANE:
    case ATSPI_ROLE_REDUNDANT_OBJECT:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_SEPARATOR:
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
    case ATSPI_ROLE_BLOCK_QUOTE:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_OPTION_PANE:
    case ATSPI_ROLE_INTERNAL_FRAME:
      return true;
    default:
      return false;
  }
}

void putValue(json::object& o, const Node& n, std::size_t maxChars) {
  // Password fields never expose a value or text.
  if (n.role == ATSPI_ROLE_PASSWORD_TEXT) return;
  if (n.value) {
    o["value"] = *n.value;
    // min and max are added only when both exist and form a nonempty range: 0..100 is shown, 0..0
    // is not.
    if (n.minimum && n.maximum && *n.maximum > *n.minimum) {
      o["min"] = *n.minimum;
      o["max"] = *n.maximum;
    }
    return;
  }
  // Text equal to the raw name is left out because the name already shows it.
  if (!n.text || n.text->empty() || *n.text == n.name) return;
  std::string text = *n.text;
  // textCut carries a truncation already made when the text was fetched.
  bool cut = n.textCut;
  if (text.size() > maxChars) {
    std::size_t end = maxChars;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
    text.resize(end);
    cut = true;
  }
  // Editable nodes and entry-like roles report their text as "value", others as "text", with a
  // matching _truncated key.
  const bool isValue = n.has(ATSPI_STATE_EDITABLE) || n.role == ATSPI_ROLE_TEXT ||
                       n.role == ATSPI_ROLE_ENTRY || n.role == ATSPI_ROLE_SPIN_BUTTON;
  o[isValue ? "value" : "text"] = text;
  if (cut) o[isValue ? "value_truncated" : "text_truncated"] = true;
}

std::string shownName(const Node& n) {
  // Editable nodes keep their own name; putValue reports their text as value, so borrowing it
  // would show it twice.
  if (!n.name.empty() || n.has(ATSPI_STATE_EDITABLE) || !n.text) return n.name;
  // A label without a name shows its text as its name.
  return n.text->size() <= 200 ? *n.text : n.name;
}

// The item a combo box shows: its selected (or checked) descendant's name.
std::string comboChoice(const Tree& t, int combo) {
  // The first match in preorder wins, the combo itself excluded; an empty string means no value is
  // added.
  const int chosen = firstUnder(t, combo, [&](int i) {
    const Node& n = at(t, i);
    return i != combo && !n.name.empty() &&
           (n.has(ATSPI_STATE_SELECTED) || n.has(ATSPI_STATE_CHECKED)) &&
           (n.role == ATSPI_ROLE_MENU_ITEM || n.role == ATSPI_ROLE_LIST_ITEM ||
            n.role == ATSPI_ROLE_CHECK_MENU_ITEM || n.role == ATSPI_ROLE_RADIO_MENU_ITEM);
  });
  return chosen < 0 ? std::string() : at(t, chosen).name;
}

// Lives for one render call; view.nodes counts emitted nodes across the whole recursion and is the
// budget checked against maxNodes.
struct Renderer {
  const Tree& t;
  const ViewOptions& opt;
  Refs& refs;
  int root;
  View view;
  // Names of the controls in view: a label saying the same is the control's caption (or a
  // row's own text) and repeats what the control already says.
  std::unordered_set<std::string> controlNames;

  // The lambda always returns false, so firstUnder visits every node under root, hidden and
  // defunct ones included; this must run before emit.
  void collectControlNames() {
    firstUnder(t, root, [&](int i) {
      const Node& n = at(t, i);
      if (isInteractive(n) && !n.name.empty()) controlNames.insert(n.name);
      return false;
    });
  }

  // controlNames holds no empty names, so unnamed labels are never dropped as captions.
  bool caption(const Node& n) const {
    return (n.role == ATSPI_ROLE_LABEL || n.role == ATSPI_ROLE_STATIC) && n.children.empty() &&
           controlNames.contains(n.name);
  }

  // Children a node shows: on-screen ones, unless the node is hidden itself or is the root.
  std::vector<int> visibleChildren(int i) const {
    std::vector<int> out;
    const bool filter = showing(t, i) && i != root;
    for (int c : at(t, i).children) {
      // Defunct children are always dropped, even under a hidden node or the root.
      if (gone(at(t, c))) continue;
      if (filter && !showing(t, c)) continue;
      out.push_back(c);
    }
    return out;
  }

  // Appends the rendering of node `i` (or, when it folds away, of its children) to `out`.
  void emit(int i, int depth, json::array& out) {
    const Node& n = at(t, i);
    const bool fold =
        i != root && (opt.compact || opt.interactiveOnly) && foldable(n, opt.interactiveOnly);
    // Only compact mode drops captions, and the root never is dropped.
    if (i != root && opt.compact && caption(n)) return;
    const std::vector<int> kids = visibleChildren(i);
    if (fold) {
      // Folded children go into the parent's array at the same depth, so folding uses up neither
      // maxDepth nor the node budget.
      for (int c : kids) emit(c, depth, out);
      return;
    }
    // Skeleton mode drops non-window leaves, judged after folding and filtering, so a container
    // whose children are all hidden also goes.
    if (opt.skeleton && i != root && kids.empty() && !isWindowRole(n.role)) return;
    // Checked before node() so no ref is minted for a node that is not shown.
    if (view.nodes >= opt.maxNodes) {
      view.truncated = true;
      return;
    }
    json::object o = node(i);
    ++view.nodes;
    // Counts raw children that were filtered out: defunct or off-screen.
    const int hiddenKids = static_cast<int>(at(t, i).children.size() - kids.size());
    if (!kids.empty()) {
      // With maxDepth 2, the root is at depth 0 and its children at 1; nodes at depth 2 list only
      // children_count, and the view is marked incomplete.
      if (opt.maxDepth && depth >= *opt.maxDepth) {
        o["children_count"] = kids.size();
        view.complete = false;
      } else {
        json::array children;
        for (int c : kids) {
          // The budget is checked before each child, so later siblings are cut and the parent is
          // marked subtree_truncated.
          if (view.nodes >= opt.maxNodes) {
            o["subtree_truncated"] = true;
            view.truncated = true;
            break;
          }
          emit(c, depth + 1, children);
        }
        // All children may have been dropped as captions or skeleton leaves, so an empty array is
        // left out.
        if (!children.empty()) o["children"] = std::move(children);
        // Rows scrolled out of view and the like: there is more than is shown.
        if (hiddenKids > 0) o["hidden_children"] = hiddenKids;
      }
    } else if (hiddenKids > 0 || n.childrenUnread) {
      // Closed menus and hidden pages: say there is more, reachable with `root`.
      o["children_count"] = std::max(hiddenKids, n.childCount);
    }
    // Children that were never fetched mean the view is missing part of the tree.
    if (n.childrenUnread) {
      o["subtree_truncated"] = true;
      view.truncated = true;
    }
    out.push_back(std::move(o));
  }

  json::object node(int i) {
    const Node& n = at(t, i);
    json::object o;
    // One ref per emitted node, minted from the node's path.
    o["ref_id"] = refs.mint(n.path);
    o["role"] = roleName(n.role);
    o["name"] = shownName(n);
    putValue(o, n, opt.maxValueChars);
    // The selected item stands in as a combo's value only when putValue set none.
    if (n.role == ATSPI_ROLE_COMBO_BOX && !o.contains("value"))
      if (std::string choice = comboChoice(t, i); !choice.empty()) o["value"] = choice;
    if (!n.description.empty() && n.description != n.name) o["description"] = n.description;
    std::vector<std::string_view> states = stateWords(n);
    // Judged by isShown here, while describe uses the raw SHOWING bit.
    if (!showing(t, i)) states.emplace_back("hidden");
    if (!states.empty()) {
      json::array a;
      for (std::string_view s : states) a.emplace_back(s);
      o["states"] = std::move(a);
    }
    // Zero-size bounds are left out here, but describe keeps them.
    if (opt.bounds && n.bounds && n.bounds->width > 0 && n.bounds->height > 0)
      o["bounds"] = json::object{{"x", n.bounds->x},
                                 {"y", n.bounds->y},
                                 {"width", n.bounds->width},
                                 {"height", n.bounds->height}};
    return o;
  }
};

}  // namespace

int windowOf(const Tree& tree, int i) {
  // Climbs parent links until the parent is the app object: for 7→3→0, it stops at 3 and returns
  // 3.
  while (i > 0 && at(tree, i).parent != 0) {
    const int p = at(tree, i).parent;
    // A negative parent link means the node hangs outside the app, so it has no window.
    if (p < 0) return -1;
    i = p;
  }
  return i > 0 ? i : -1;
}

int windowTitled(const Tree& tree, std::string_view title) {
  // The first non-defunct top-level window whose name equals title exactly, shown or not.
  for (int w : at(tree, 0).children)
    if (!gone(at(tree, w)) && at(tree, w).name == title) return w;
  return -1;
}

std::expected<int, Failure> surfaceOf(const Tree& t, std::string_view surface) {
  const std::vector<int> windows = shownWindows(t);
  // Because shownWindows puts active ones first, this falls back to the first shown window when
  // none is active.
  const int active = windows.empty() ? -1 : windows.front();
  const std::string& app = t.app.name;
  auto notOpen = [&](std::string what) {
    return std::unexpected(fail(kNotFound, app + " has no " + what +
                                               " open right now; take a desktop_snapshot without "
                                               "surface to see what is there"));
  };
  // Tests a node's own SHOWING bit rather than isShown, and skips defunct nodes.
  auto shownWith = [&](int from, auto test) {
    return firstUnder(t, from, [&](int i) {
      const Node& n = at(t, i);
      return !gone(n) && n.has(ATSPI_STATE_SHOWING) && test(n);
    });
  };
  if (surface == "window") {
    if (active < 0) return notOpen("window");
    return active;
  }
  if (surface == "focused") {
    // Searches the whole tree from the app object; when the focused node has no window, the active
    // window is used.
    const int focused = firstUnder(t, 0, [&](int i) { return at(t, i).has(ATSPI_STATE_FOCUSED); });
    if (focused >= 0 && windowOf(t, focused) >= 0) return windowOf(t, focused);
    if (active < 0) return notOpen("focused window");
    return active;
  }
  if (surface == "menu") {
    // The outermost open menu; open submenus sit inside it.
    const int menu = shownWith(0, [&](const Node& n) {
      if (n.role == ATSPI_ROLE_POPUP_MENU) return true;
      if (n.role != ATSPI_ROLE_MENU) return false;
      for (int c : n.children)
        if (at(t, c).has(ATSPI_STATE_SHOWING)) return true;
      return false;
    });
    if (menu < 0) return notOpen("menu");
    return menu;
  }
  // Windows are tried active first, so the active window's match wins.
  auto inWindows = [&](auto test) {
    for (int w : windows)
      if (const int i = shownWith(w, test); i >= 0) return i;
    return -1;
  };
  if (surface == "menubar") {
    const int i = inWindows([](const Node& n) { return n.role == ATSPI_ROLE_MENU_BAR; });
    if (i < 0) return notOpen("menu bar");
    return i;
  }
  if (surface == "toolbar") {
    const int i = inWindows([](const Node& n) { return n.role == ATSPI_ROLE_TOOL_BAR; });
    if (i < 0) return notOpen("toolbar");
    return i;
  }
  if (surface == "alert") {
    const int i = inWindows([](const Node& n) {
      return n.role == ATSPI_ROLE_ALERT || n.role == ATSPI_ROLE_NOTIFICATION;
    });
    if (i < 0) return notOpen("alert");
    return i;
  }
  if (surface == "sheet") {
    // Modal dialogs are preferred; any dialog is taken only when no modal one shows.
    int i = inWindows([](const Node& n) {
      return (n.role == ATSPI_ROLE_DIALOG || n.role == ATSPI_ROLE_FILE_CHOOSER) &&
             n.has(ATSPI_STATE_MODAL);
    });
    if (i < 0)
      i = inWindows([](const Node& n) {
        return n.role == ATSPI_ROLE_DIALOG || n.role == ATSPI_ROLE_FILE_CHOOSER;
      });
    if (i < 0) return notOpen("dialog");
    return i;
  }
  if (surface == "popover") {
    const int i = inWindows([](const Node& n) {
      return n.role == ATSPI_ROLE_POPUP_MENU || n.role == ATSPI_ROLE_WINDOW;
    });
    if (i < 0) return notOpen("popover");
    return i;
  }
  // The names listed here are the same as kSurfaces.
  return std::unexpected(fail(kInvalidArgs,
                              "surface must be one of window, focused, menu, "
                              "menubar, sheet, popover, alert, toolbar"));
}

View render(const Tree& tree, int root, const ViewOptions& options, Refs& refs) {
  // Aggregate order follows the fields: t, opt, refs, root, an empty View, an empty name set.
  Renderer r{tree, options, refs, root, {}, {}};
  // Captions are checked only in compact mode, so names are collected only then.
  if (options.compact) r.collectControlNames();
  json::array out;
  r.emit(root, 0, out);
  // out stays empty only when maxNodes is 0; tree is then an empty object and truncated is set.
  if (!out.empty()) r.view.tree = std::move(out.front().as_object());
  // Complete only when nothing was cut, the fetched tree was whole, and no filtering mode dropped
  // nodes; compact folding alone keeps it complete.
  r.view.complete = r.view.complete && !r.view.truncated && tree.complete &&
                    !options.interactiveOnly && !options.skeleton;
  return std::move(r.view);
}

// Follows node() but without a ref, the combo fallback or the zero-size bounds check.
boost::json::object describe(const Node& n, bool bounds, std::size_t maxValueChars) {
  json::object o;
  o["role"] = roleName(n.role);
  o["name"] = shownName(n);
  putValue(o, n, maxValueChars);
  if (!n.description.empty() && n.description != n.name) o["description"] = n.description;
  json::array states;
  for (std::string_view s : stateWords(n)) states.emplace_back(s);
  if (!n.has(ATSPI_STATE_SHOWING)) states.emplace_back("hidden");
  if (!states.empty()) o["states"] = std::move(states);
  if (bounds && n.bounds)
    o["bounds"] = json::object{{"x", n.bounds->x},
                               {"y", n.bounds->y},
                               {"width", n.bounds->width},
                               {"height", n.bounds->height}};
  return o;
}

bool textMatches(std::string_view hay, std::string_view needle, bool exact) {
  // Both sides are folded on each call; a non-exact empty needle matches any hay, but findAll
  // skips empty query fields.
  if (exact) return folded(hay) == folded(needle);
  return folded(hay).find(folded(needle)) != std::string::npos;
}

std::vector<int> findAll(const Tree& tree, int root, const Query& q) {
  std::vector<int> out;
  std::vector<int> stack{root};
  while (!stack.empty()) {
    const int i = stack.back();
    stack.pop_back();
    const Node& n = at(tree, i);
    // Continuing before the children are pushed skips a defunct node's whole subtree.
    if (gone(n)) continue;
    const auto& kids = n.children;
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    // The app object's children are still searched.
    if (i == 0) continue;  // the app object is not an element to act on
    if (!q.role.empty() && !roleMatches(n.role, q.role)) continue;
    if (!q.name.empty() && !textMatches(shownName(n), q.name, q.exact)) continue;
    if (!q.description.empty() && !textMatches(n.description, q.description, q.exact)) continue;
    // A node without text is matched on its name instead.
    if (!q.text.empty() && !textMatches(n.text.value_or(n.name), q.text, q.exact)) continue;
    if (!q.value.empty() && !textMatches(valueText(n), q.value, q.exact)) continue;
    bool statesHold = true;
    for (const std::string& s : q.states)
      statesHold = statesHold && stateHolds(n, s).value_or(false);
    if (!statesHold) continue;
    out.push_back(i);
  }
  return out;
}

}  // namespace qb::agentdesktop::a11y
