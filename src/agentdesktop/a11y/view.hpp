#pragma once
// What a model is shown of a fetched tree: the part it asked for (a ref's subtree, a window,
// an open menu), folded so that only what carries meaning remains, with a ref on every node.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentdesktop/a11y/refs.hpp"
#include "agentdesktop/a11y/tree.hpp"

namespace qb::agentdesktop::a11y {

// The names `surface` takes.
inline constexpr std::string_view kSurfaces[] = {"window", "focused", "menu",  "menubar",
                                                 "sheet",  "popover", "alert", "toolbar"};

// The node a surface names, or ELEMENT_NOT_FOUND naming what is not open.
std::expected<int, Failure> surfaceOf(const Tree& tree, std::string_view surface);
// The top-level window of the app titled `title`; -1 when none is.
int windowTitled(const Tree& tree, std::string_view title);
// The top-level window holding node `i` (itself when it is one); -1 for the app object.
int windowOf(const Tree& tree, int i);

struct ViewOptions {
  std::optional<int> maxDepth;
  bool interactiveOnly = false;
  bool compact = true;
  bool bounds = false;
  bool skeleton = false;
  bool rootGiven = false;
  std::size_t maxNodes = 3000;
  std::size_t maxValueChars = 2000;
};

struct View {
  boost::json::object tree;
  bool truncated = false;
  bool complete = true;
  std::size_t nodes = 0;
};

// Renders the subtree at `root`, minting refs in the snapshot `refs.begin` opened last.
View render(const Tree& tree, int root, const ViewOptions& options, Refs& refs);

// One node as a find match or a property list: role, name, value, states, ...
boost::json::object describe(const Node& n, bool bounds, std::size_t maxValueChars);

struct Query {
  std::string role;
  std::string name;
  std::string text;
  std::string value;
  std::string description;
  std::vector<std::string> states;
  std::string nativeId;
  bool exact = false;
};

// The nodes under `root` (itself included) that the query matches, in reading order.
std::vector<int> findAll(const Tree& tree, int root, const Query& q);

// Whether `needle` is in `hay` (case-insensitive), or equals it when `exact`.
bool textMatches(std::string_view hay, std::string_view needle, bool exact);

}  // namespace qb::agentdesktop::a11y
