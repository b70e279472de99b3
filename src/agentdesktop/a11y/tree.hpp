#pragma once
// One app's accessible tree, read in bulk. Toolkits that keep the bulk-read cache hand over
// every object with its role, name, states and interfaces in one request; what the cache leaves
// out (children of objects that manage their descendants, toolkits without the cache) is read
// level by level with every request of a level in flight at once. Texts, values and bounds are
// read only for the objects that have them, and only when asked.

#include <atspi/atspi.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agentdesktop/a11y/bus.hpp"
#include "agentdesktop/answer.hpp"

namespace qb::agentdesktop::a11y {

// The interfaces an object offers, as bits.
enum Iface : std::uint32_t {
  kIfaceAction = 1U << 0,
  kIfaceComponent = 1U << 1,
  kIfaceText = 1U << 2,
  kIfaceEditableText = 1U << 3,
  kIfaceValue = 1U << 4,
  kIfaceSelection = 1U << 5,
  kIfaceTable = 1U << 6,
  kIfaceDocument = 1U << 7,
  kIfaceImage = 1U << 8,
  kIfaceHypertext = 1U << 9,
};
std::uint32_t ifaceBit(std::string_view dbusName);

struct Extents {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct Node {
  std::string path;
  int parent = -1;
  std::vector<int> children;
  int childCount = 0;  // what the app reports
  AtspiRole role = ATSPI_ROLE_UNKNOWN;
  std::string name;
  std::string description;
  std::uint64_t states = 0;
  std::uint32_t ifaces = 0;
  std::optional<std::string> text;  // the Text contents, when read
  bool textCut = false;             // `text` holds only the start
  std::optional<double> value;      // the Value interface's current value
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::optional<Extents> bounds;  // on the screen
  bool childrenUnread = false;    // some children were left out (the read budget ran out)

  bool has(AtspiStateType s) const { return ((states >> static_cast<unsigned>(s)) & 1U) != 0; }
  bool offers(Iface i) const { return (ifaces & i) != 0; }
};

struct Tree {
  AppInfo app;
  std::vector<Node> nodes;  // nodes[0] is the app itself
  bool complete = true;     // nothing was left unread
  bool viaCache = false;    // the structure came from the bulk cache

  int find(std::string_view path) const;
  std::unordered_map<std::string, int> byPath;
};

struct FetchOptions {
  bool texts = true;
  bool values = true;
  bool bounds = false;
  std::size_t maxNodes = 20000;
  std::size_t maxTextChars = 4000;
};

// ELEMENT_GONE / APP_NOT_FOUND style failures are left to the callers: an app that does not
// answer gives TIMEOUT, one that left the bus APP_NOT_FOUND.
std::expected<Tree, Failure> fetchTree(DBusConnection* conn, const AppInfo& app,
                                       const FetchOptions& options);

// Reads the texts, values and bounds of the given nodes of a fetched tree.
void fetchDetails(DBusConnection* conn, Tree& tree, const std::vector<int>& which,
                  const FetchOptions& options);

}  // namespace qb::agentdesktop::a11y

namespace qb::agentdesktop::a11y {

// One object, read now: ELEMENT_GONE when the app no longer has it, APP_NOT_FOUND when the
// app left the bus, TIMEOUT when it does not answer.
std::expected<Node, Failure> fetchNode(DBusConnection* conn, const AppInfo& app,
                                       std::string_view path, const FetchOptions& options);

}  // namespace qb::agentdesktop::a11y
