/*
 * Reads one app's accessible tree over D-Bus into a flat Tree, where nodes refer to each other by
 * index and byPath maps each object path to its index. fetchTree first asks the app's cache for
 * every object at once; when that yields nothing it reads the root's basics and walks level by
 * level, batching each level's GetChildren calls and then the basics of the children found. With
 * the cache, only objects whose reported child count exceeds what the cache gave, or that manage
 * descendants and have no children, are walked. fetchDetails then reads texts, values and bounds
 * in one batch, and fetchNode runs the same steps on a single-node tree. No answer becomes
 * TIMEOUT, and objects that vanish mid-read are marked defunct and leave the tree incomplete.
 */
#include "agentdesktop/a11y/tree.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "agentdesktop/a11y/dbus.hpp"
#include "base/strings.hpp"

namespace qb::agentdesktop::a11y {

namespace {

// Menu items of some toolkits pad their names with blanks where the shortcut would go; a name is
// matched and shown without them.
std::string shownText(std::string_view name) { return std::string(base::trimUnicodeSpace(name)); }

constexpr std::string_view kCachePath = "/org/a11y/atspi/cache";
constexpr std::string_view kTextIface = "org.a11y.atspi.Text";
constexpr std::string_view kValueIface = "org.a11y.atspi.Value";
constexpr std::string_view kComponentIface = "org.a11y.atspi.Component";

// A known path returns its index and leaves that node untouched; a new path is appended, so index
// equals position in nodes and the first path added (the root in fetchTree) is index 0.
int addNode(Tree& tree, std::string path) {
  const auto [it, added] = tree.byPath.emplace(path, static_cast<int>(tree.nodes.size()));
  if (added) {
    Node n;
    n.path = std::move(path);
    tree.nodes.push_back(std::move(n));
  }
  return it->second;
}

// One cached object: ((so) self, (so) app, (so) parent, i index, i children, as interfaces,
// s name, u role, s description, au states). Older toolkits send the children as a(so)
// instead of the index and count.
struct CacheItem {
  std::string path;
  std::string parent;
  // -1 when the item gives no position (the older layout); such items keep their listing order
  // through the stable sort in readCache.
  int index = -1;
  // The reported count, or in the older layout the number of entries in the children array.
  int childCount = 0;
  std::uint32_t ifaces = 0;
  std::string name;
  std::uint32_t role = 0;
  std::string description;
  std::uint64_t states = 0;
};

// Fields are read in the order of the layout above, each dbus_message_iter_next moving to the
// next. The array-type check below tells the older layout from the newer one. Entries that are not
// structs, or whose object lives under another bus name, give nullopt.
std::optional<CacheItem> readCacheItem(DBusMessageIter* it, std::string_view bus) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRUCT) return std::nullopt;
  DBusMessageIter f;
  dbus_message_iter_recurse(it, &f);
  CacheItem item;
  const dbus::ObjectRef self = dbus::readObjectRef(&f);
  // The tree is keyed by path within this one bus name, so an object of another connection is
  // dropped.
  if (self.bus != bus) return std::nullopt;
  item.path = self.path;
  dbus_message_iter_next(&f);
  dbus_message_iter_next(&f);  // the app
  const dbus::ObjectRef parent = dbus::readObjectRef(&f);
  // A parent under another bus name leaves parent empty, so readCache does not hook the item under
  // anything.
  if (parent.bus == bus) item.parent = parent.path;
  dbus_message_iter_next(&f);
  if (dbus_message_iter_get_arg_type(&f) == DBUS_TYPE_ARRAY) {
    DBusMessageIter kids;
    dbus_message_iter_recurse(&f, &kids);
    while (dbus_message_iter_get_arg_type(&kids) == DBUS_TYPE_STRUCT) {
      ++item.childCount;
      dbus_message_iter_next(&kids);
    }
    dbus_message_iter_next(&f);
  } else {
    // -1 and 0 are the fallbacks handed to readInteger, matching the defaults of CacheItem.
    item.index = static_cast<int>(dbus::readInteger(&f, -1));
    dbus_message_iter_next(&f);
    item.childCount = static_cast<int>(dbus::readInteger(&f, 0));
    dbus_message_iter_next(&f);
  }
  for (const std::string& i : dbus::readStrings(&f)) item.ifaces |= ifaceBit(i);
  dbus_message_iter_next(&f);
  item.name = shownText(dbus::readString(&f));
  dbus_message_iter_next(&f);
  item.role = static_cast<std::uint32_t>(dbus::readInteger(&f, 0));
  dbus_message_iter_next(&f);
  item.description = dbus::readString(&f);
  dbus_message_iter_next(&f);
  item.states = dbus::readStates(&f);
  return item;
}

// Separates an app that is slow or stuck from one that answered with an error.
bool noAnswer(const dbus::Reply& r) {
  return r.error == DBUS_ERROR_NO_REPLY || r.error == DBUS_ERROR_TIMEOUT;
}

Failure notAnswering(const AppInfo& app) {
  return fail(kTimeout, app.name +
                            " does not answer on the accessibility bus; it may be busy. Try again "
                            "in a moment");
}

// kNone means no usable cache (an error reply, a reply of the wrong shape, or no items under this
// bus name) and makes fetchTree walk instead; kNoAnswer makes fetchTree fail with TIMEOUT.
enum class CacheRead { kRead, kNone, kNoAnswer };

// Builds the structure from the cache, when the app has one to offer.
CacheRead readCache(DBusConnection* conn, Tree& tree) {
  dbus::Reply r = dbus::call(
      conn, dbus::methodCall(tree.app.busName, kCachePath, "org.a11y.atspi.Cache", "GetItems"));
  if (noAnswer(r)) return CacheRead::kNoAnswer;
  if (!r.ok()) return CacheRead::kNone;
  DBusMessageIter it;
  DBusMessageIter arr;
  dbus_message_iter_init(r.message.get(), &it);
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return CacheRead::kNone;
  dbus_message_iter_recurse(&it, &arr);
  std::vector<std::pair<int, CacheItem>> items;
  while (dbus_message_iter_get_arg_type(&arr) != DBUS_TYPE_INVALID) {
    if (auto item = readCacheItem(&arr, tree.app.busName)) {
      // When the cache lists the root path, addNode returns slot 0 and the cached data fills in
      // the root.
      const int at = addNode(tree, item->path);
      Node& n = tree.nodes[static_cast<std::size_t>(at)];
      n.childCount = item->childCount;
      n.ifaces = item->ifaces;
      n.name = std::move(item->name);
      n.role = static_cast<AtspiRole>(item->role);
      n.description = std::move(item->description);
      n.states = item->states;
      items.emplace_back(at, std::move(*item));
    }
    dbus_message_iter_next(&arr);
  }
  if (items.empty()) return CacheRead::kNone;
  // Children in the order the app gives them.
  std::unordered_map<int, std::vector<std::pair<int, int>>> kids;
  for (const auto& [at, item] : items) {
    // The root never gets a parent, even when the cache names one; a self-parent or a parent the
    // cache did not list also leaves the item unattached.
    if (item.parent.empty() || at == 0) continue;
    const int parent = tree.find(item.parent);
    if (parent < 0 || parent == at) continue;
    tree.nodes[static_cast<std::size_t>(at)].parent = parent;
    kids[parent].emplace_back(item.index, at);
  }
  // Each parent's list is sorted on its own, so the map's iteration order does not matter.
  // Example: items listed under one parent with indices 2, 0, 1 become its children in order 0, 1,
  // 2; ties, such as the -1 of the older layout, keep their listing order.
  for (auto& [parent, list] : kids) {
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    auto& children = tree.nodes[static_cast<std::size_t>(parent)].children;
    for (const auto& [index, node] : list) children.push_back(node);
  }
  return CacheRead::kRead;
}

// Reads role, states, interfaces, name, description and child count of `which`.
void readBasics(DBusConnection* conn, Tree& tree, const std::vector<int>& which) {
  dbus::Batch batch(conn);
  for (int i : which) {
    const std::string& path = tree.nodes[static_cast<std::size_t>(i)].path;
    const std::string& bus = tree.app.busName;
    batch.add(dbus::methodCall(bus, path, dbus::kAccessible, "GetRole"));
    batch.add(dbus::methodCall(bus, path, dbus::kAccessible, "GetState"));
    batch.add(dbus::methodCall(bus, path, dbus::kAccessible, "GetInterfaces"));
    batch.add(dbus::getAllProperties(bus, path, dbus::kAccessible));
  }
  std::vector<dbus::Reply> replies = batch.collect();
  for (std::size_t k = 0; k < which.size(); ++k) {
    Node& n = tree.nodes[static_cast<std::size_t>(which[k])];
    DBusMessageIter it;
    if (const dbus::Reply& role = replies[4 * k]; role.ok()) {
      dbus_message_iter_init(role.message.get(), &it);
      n.role = static_cast<AtspiRole>(dbus::readInteger(&it));
    } else {
      // Gone between the listing and now: leave it out of the reading.
      n.states = 1ULL << ATSPI_STATE_DEFUNCT;
      tree.complete = false;
      continue;
    }
    if (const dbus::Reply& states = replies[(4 * k) + 1]; states.ok()) {
      dbus_message_iter_init(states.message.get(), &it);
      n.states = dbus::readStates(&it);
    }
    if (const dbus::Reply& ifaces = replies[(4 * k) + 2]; ifaces.ok()) {
      dbus_message_iter_init(ifaces.message.get(), &it);
      for (const std::string& i : dbus::readStrings(&it)) n.ifaces |= ifaceBit(i);
    }
    if (const dbus::Reply& props = replies[(4 * k) + 3]; props.ok()) {
      dbus_message_iter_init(props.message.get(), &it);
      dbus::eachEntry(&it, [&n](const std::string& key, DBusMessageIter* v) {
        if (key == "Name") n.name = shownText(dbus::readString(v));
        if (key == "Description") n.description = dbus::readString(v);
        if (key == "ChildCount") n.childCount = static_cast<int>(dbus::readInteger(v));
      });
    }
  }
}

// Reads the children of `parents` level by level until nothing is left or the budget ends.
void walk(DBusConnection* conn, Tree& tree, std::vector<int> frontier, std::size_t maxNodes) {
  while (!frontier.empty()) {
    dbus::Batch batch(conn);
    for (int i : frontier)
      batch.add(dbus::methodCall(tree.app.busName, tree.nodes[static_cast<std::size_t>(i)].path,
                                 dbus::kAccessible, "GetChildren"));
    std::vector<dbus::Reply> replies = batch.collect();
    std::vector<int> fresh;
    for (std::size_t k = 0; k < frontier.size(); ++k) {
      const int parent = frontier[k];
      // A failed reply leaves the parent's existing children as they were.
      if (!replies[k].ok()) {
        tree.complete = false;
        continue;
      }
      DBusMessageIter it;
      DBusMessageIter arr;
      dbus_message_iter_init(replies[k].message.get(), &it);
      dbus_message_iter_recurse(&it, &arr);
      std::vector<int> children;
      while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRUCT) {
        const dbus::ObjectRef ref = dbus::readObjectRef(&arr);
        dbus_message_iter_next(&arr);
        if (ref.bus != tree.app.busName || ref.path.empty()) continue;
        // An already known path still attaches at the limit; the break leaves the rest of this
        // parent's children unread and flags both the parent and the tree.
        if (tree.nodes.size() >= maxNodes && tree.find(ref.path) < 0) {
          tree.nodes[static_cast<std::size_t>(parent)].childrenUnread = true;
          tree.complete = false;
          break;
        }
        const std::size_t before = tree.nodes.size();
        const int child = addNode(tree, ref.path);
        // The node count did not grow, so the path was known already.
        if (tree.nodes.size() == before) {
          // Known already (from the cache): keep it where the cache put it, unless it had no
          // place yet.
          if (tree.nodes[static_cast<std::size_t>(child)].parent >= 0) {
            children.push_back(child);
            continue;
          }
        } else {
          fresh.push_back(child);
        }
        // Reached by a fresh node or a known node that had no parent yet; a known node that
        // already had a parent is listed under this parent but keeps its recorded parent index.
        tree.nodes[static_cast<std::size_t>(child)].parent = parent;
        children.push_back(child);
      }
      Node& p = tree.nodes[static_cast<std::size_t>(parent)];
      // The children from this reply replace whatever list the cache built for this parent.
      p.children = std::move(children);
      // Example: an object reporting 0 children while listing 3 ends with childCount 3.
      p.childCount = std::max(p.childCount, static_cast<int>(p.children.size()));
    }
    // Only fresh nodes get their basics read, so nodes from the cache keep the cache's data. Only
    // fresh nodes feed the next level, and a path is fresh once, so no object is walked twice even
    // when the app reports a cycle.
    readBasics(conn, tree, fresh);
    frontier.clear();
    for (int i : fresh) {
      const Node& n = tree.nodes[static_cast<std::size_t>(i)];
      if (n.childCount > 0 && !n.has(ATSPI_STATE_DEFUNCT)) frontier.push_back(i);
    }
  }
}

// Password text is never read. An editable or unnamed text object is always read; a named one only
// for the roles below.
bool wantsText(const Node& n) {
  if (!n.offers(kIfaceText) || n.role == ATSPI_ROLE_PASSWORD_TEXT) return false;
  if (n.has(ATSPI_STATE_EDITABLE) || n.name.empty()) return true;
  switch (n.role) {
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_TERMINAL:
    // A label or status bar given a name of its own still says something else: the status an
    // action just changed.
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_STATUS_BAR:
      return true;
    default:
      return false;
  }
}

}  // namespace

// An interface outside the table gives 0 and adds nothing to the mask.
std::uint32_t ifaceBit(std::string_view dbusName) {
  static constexpr std::array<std::pair<std::string_view, Iface>, 10> kNames{{
      {"org.a11y.atspi.Action", kIfaceAction},
      {"org.a11y.atspi.Component", kIfaceComponent},
      {"org.a11y.atspi.Text", kIfaceText},
      {"org.a11y.atspi.EditableText", kIfaceEditableText},
      {"org.a11y.atspi.Value", kIfaceValue},
      {"org.a11y.atspi.Selection", kIfaceSelection},
      {"org.a11y.atspi.Table", kIfaceTable},
      {"org.a11y.atspi.Document", kIfaceDocument},
      {"org.a11y.atspi.Image", kIfaceImage},
      {"org.a11y.atspi.Hypertext", kIfaceHypertext},
  }};
  for (const auto& [name, bit] : kNames)
    if (name == dbusName) return bit;
  return 0;
}

// The map is keyed by std::string, so each lookup builds a temporary string from the view.
int Tree::find(std::string_view path) const {
  const auto it = byPath.find(std::string(path));
  return it == byPath.end() ? -1 : it->second;
}

std::expected<Tree, Failure> fetchTree(DBusConnection* conn, const AppInfo& app,
                                       const FetchOptions& options) {
  Tree tree;
  tree.app = app;
  // Added before anything else, so the app root is index 0.
  addNode(tree, std::string(dbus::kRootPath));
  const CacheRead cache = readCache(conn, tree);
  if (cache == CacheRead::kNoAnswer) return std::unexpected(notAnswering(app));
  tree.viaCache = cache == CacheRead::kRead;
  std::vector<int> frontier;
  if (!tree.viaCache) {
    // Without a cache the root's basics are read directly; a defunct root means its GetRole
    // failed, and a second GetRole tells a slow app (TIMEOUT) from any other outcome, which
    // reports the app as not found.
    readBasics(conn, tree, {0});
    if (tree.nodes[0].has(ATSPI_STATE_DEFUNCT)) {
      dbus::Reply probe = dbus::call(
          conn, dbus::methodCall(app.busName, dbus::kRootPath, dbus::kAccessible, "GetRole"));
      if (noAnswer(probe)) return std::unexpected(notAnswering(app));
      return std::unexpected(appNotFound(app.name));
    }
    frontier.push_back(0);
  } else {
    // Objects that manage their descendants (lists, trees, tables) keep those out of the cache.
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
      const Node& n = tree.nodes[i];
      // Such objects report their count as unknown (below zero) or more than the cache holds.
      if (n.childCount < 0 || n.childCount > static_cast<int>(n.children.size()) ||
          (n.has(ATSPI_STATE_MANAGES_DESCENDANTS) && n.children.empty()))
        frontier.push_back(static_cast<int>(i));
    }
  }
  // An empty frontier leaves walk with nothing to do.
  walk(conn, tree, std::move(frontier), options.maxNodes);

  // Details are asked for every node; fetchDetails skips the ones marked defunct.
  std::vector<int> all;
  all.reserve(tree.nodes.size());
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) all.push_back(static_cast<int>(i));
  fetchDetails(conn, tree, all, options);
  return tree;
}

// asked records (node, kind) in exactly the order requests join the batch, so replies[k] answers
// asked[k]; each batch.add must keep its emplace_back. A failed reply leaves that field unset.
void fetchDetails(DBusConnection* conn, Tree& tree, const std::vector<int>& which,
                  const FetchOptions& options) {
  enum class Kind { kText, kCount, kValue, kBounds };
  std::vector<std::pair<int, Kind>> asked;
  dbus::Batch batch(conn);
  const std::string& bus = tree.app.busName;
  for (int i : which) {
    const Node& n = tree.nodes[static_cast<std::size_t>(i)];
    if (n.has(ATSPI_STATE_DEFUNCT)) continue;
    if (options.texts && wantsText(n)) {
      dbus::Message m = dbus::methodCall(bus, n.path, kTextIface, "GetText");
      // GetText from 0 to maxTextChars caps the text returned; the CharacterCount request next to
      // it tells whether the text was cut.
      dbus::appendInt(m.get(), 0);
      dbus::appendInt(m.get(), static_cast<std::int32_t>(options.maxTextChars));
      batch.add(std::move(m));
      asked.emplace_back(i, Kind::kText);
      batch.add(dbus::getProperty(bus, n.path, kTextIface, "CharacterCount"));
      asked.emplace_back(i, Kind::kCount);
    }
    if (options.values && n.offers(kIfaceValue)) {
      batch.add(dbus::getAllProperties(bus, n.path, kValueIface));
      asked.emplace_back(i, Kind::kValue);
    }
    if (options.bounds && n.offers(kIfaceComponent)) {
      dbus::Message m = dbus::methodCall(bus, n.path, kComponentIface, "GetExtents");
      // Extents are asked in screen coordinates.
      dbus::appendUint(m.get(), ATSPI_COORD_TYPE_SCREEN);
      batch.add(std::move(m));
      asked.emplace_back(i, Kind::kBounds);
    }
  }
  std::vector<dbus::Reply> replies = batch.collect();
  for (std::size_t k = 0; k < asked.size(); ++k) {
    if (!replies[k].ok()) continue;
    Node& n = tree.nodes[static_cast<std::size_t>(asked[k].first)];
    DBusMessageIter it;
    dbus_message_iter_init(replies[k].message.get(), &it);
    switch (asked[k].second) {
      case Kind::kText:
        n.text = dbus::readString(&it);
        break;
      case Kind::kCount: {
        DBusMessageIter v = dbus::unwrapVariant(&it);
        // The property comes wrapped in a variant. Example: with maxTextChars 4000, a count of
        // 4500 sets textCut and a count of exactly 4000 does not.
        n.textCut = dbus::readInteger(&v) > static_cast<std::int64_t>(options.maxTextChars);
        break;
      }
      case Kind::kValue:
        dbus::eachEntry(&it, [&n](const std::string& key, DBusMessageIter* v) {
          if (key == "CurrentValue") n.value = dbus::readDouble(v);
          if (key == "MinimumValue") n.minimum = dbus::readDouble(v);
          if (key == "MaximumValue") n.maximum = dbus::readDouble(v);
        });
        break;
      case Kind::kBounds: {
        // The reply is a struct of four integers read in the order x, y, width, height.
        if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT) break;
        DBusMessageIter s;
        dbus_message_iter_recurse(&it, &s);
        std::array<int, 4> v{};
        for (int& x : v) {
          x = static_cast<int>(dbus::readInteger(&s));
          dbus_message_iter_next(&s);
        }
        n.bounds = Extents{v[0], v[1], v[2], v[3]};
        break;
      }
    }
  }
}

}  // namespace qb::agentdesktop::a11y

namespace qb::agentdesktop::a11y {

// Builds a throwaway tree holding only this path at index 0. The first GetRole sorts failures into
// TIMEOUT, APP_NOT_FOUND (the bus knows no owner for the name) or ELEMENT_GONE for any other
// error. readBasics then asks again, and a failure there also gives ELEMENT_GONE.
std::expected<Node, Failure> fetchNode(DBusConnection* conn, const AppInfo& app,
                                       std::string_view path, const FetchOptions& options) {
  Tree tree;
  tree.app = app;
  addNode(tree, std::string(path));
  dbus::Reply role =
      dbus::call(conn, dbus::methodCall(app.busName, path, dbus::kAccessible, "GetRole"));
  if (!role.ok()) {
    if (noAnswer(role)) return std::unexpected(notAnswering(app));
    if (role.error == DBUS_ERROR_SERVICE_UNKNOWN || role.error == DBUS_ERROR_NAME_HAS_NO_OWNER)
      return std::unexpected(fail(kAppNotFound, app.name + " quit; launch it again and take a "
                                                           "new desktop_snapshot"));
    return std::unexpected(fail(
        kElementGone, "the element is no longer in " + app.name + "; take a new desktop_snapshot"));
  }
  readBasics(conn, tree, {0});
  Node& n = tree.nodes[0];
  if (n.has(ATSPI_STATE_DEFUNCT))
    return std::unexpected(fail(
        kElementGone, "the element is no longer in " + app.name + "; take a new desktop_snapshot"));
  fetchDetails(conn, tree, {0}, options);
  // The node is moved out of the temporary tree.
  return std::move(tree.nodes[0]);
}

}  // namespace qb::agentdesktop::a11y
