#include "agentdesktop/a11y/refs.hpp"

#include <glib-object.h>

#include <charconv>
#include <deque>
#include <random>
#include <vector>

#include "agentdesktop/a11y/bus.hpp"
#include "agentdesktop/a11y/tree.hpp"

// libatspi makes its accessible objects from a bus name and a path only inside itself; this
// entry point is exported for its own modules and is the one way to turn a kept (bus, path)
// back into an object without walking the tree again.
extern "C" AtspiAccessible* _atspi_ref_accessible(const char* app, const char* path);  // NOLINT

namespace qb::agentdesktop {

void a11y::GUnref::operator()(void* object) const {
  if (object != nullptr) g_object_unref(object);
}

namespace {

struct Snapshot {
  std::string id;
  std::string app;
  std::string busName;
  int pid = 0;
  std::vector<std::string> paths;  // element N is paths[N-1]
};

// Letters only, so the counter after it can never make two engines' ids meet.
std::string randomPrefix() {
  std::random_device rd;
  std::uniform_int_distribution<int> letter(0, 25);
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>('a' + letter(rd)));
  return out;
}

}  // namespace

struct Refs::Impl {
  std::string prefix = randomPrefix();
  std::uint64_t counter = 0;
  std::deque<Snapshot> snapshots;
};

Refs::Refs() : impl_(std::make_unique<Impl>()) {}
Refs::~Refs() = default;

std::string Refs::begin(std::string app, std::string busName, int pid) {
  Snapshot s;
  s.id = impl_->prefix + std::to_string(++impl_->counter);
  s.app = std::move(app);
  s.busName = std::move(busName);
  s.pid = pid;
  impl_->snapshots.push_back(std::move(s));
  while (impl_->snapshots.size() > kKeptSnapshots) impl_->snapshots.pop_front();
  return impl_->snapshots.back().id;
}

std::string Refs::mint(std::string_view path) {
  Snapshot& s = impl_->snapshots.back();
  s.paths.emplace_back(path);
  return "@" + s.id + ":e" + std::to_string(s.paths.size());
}

std::expected<Refs::Target, Failure> Refs::lookup(std::string_view ref) const {
  const std::size_t colon = ref.rfind(':');
  if (!ref.starts_with('@') || colon == std::string_view::npos || colon < 2 ||
      colon + 2 >= ref.size() || ref[colon + 1] != 'e')
    return std::unexpected(fail(kInvalidArgs, "\"" + std::string(ref) +
                                                  "\" is not a ref; refs look like @<id>:eN "
                                                  "and come from desktop_snapshot"));
  const std::string_view id = ref.substr(1, colon - 1);
  const std::string_view digits = ref.substr(colon + 2);
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n == 0)
    return std::unexpected(fail(kInvalidArgs, "\"" + std::string(ref) +
                                                  "\" is not a ref; refs look like @<id>:eN "
                                                  "and come from desktop_snapshot"));
  for (const Snapshot& s : impl_->snapshots) {
    if (s.id != id) continue;
    if (n > s.paths.size()) break;
    return Target{s.id, s.app, s.busName, s.pid, s.paths[n - 1]};
  }
  return std::unexpected(fail(kStaleRef, "the ref " + std::string(ref) +
                                             " is not from one of the recent snapshots; take a "
                                             "new desktop_snapshot and use its refs"));
}

std::expected<Refs::Target, Failure> Refs::target(a11y::Bus& bus, std::string_view ref) const {
  auto t = lookup(ref);
  if (!t) return t;
  if (!bus.hasApp(t->busName))
    return std::unexpected(fail(kAppNotFound, t->app + " quit since the snapshot that made " +
                                                  std::string(ref) +
                                                  "; launch it again and take a new "
                                                  "desktop_snapshot"));
  return t;
}

std::expected<Resolved, Failure> Refs::resolve(a11y::Bus& bus, std::string_view ref) {
  auto t = target(bus, ref);
  if (!t) return std::unexpected(std::move(t.error()));
  // Asked of the app itself: libatspi's copy of an object's states may predate the last event.
  a11y::AppInfo app;
  app.name = t->app;
  app.busName = t->busName;
  app.pid = t->pid;
  a11y::FetchOptions basics;
  basics.texts = false;
  basics.values = false;
  if (auto live = a11y::fetchNode(bus.connection(), app, t->path, basics); !live)
    return std::unexpected(std::move(live.error()));
  a11y::GPtr<AtspiAccessible> element(_atspi_ref_accessible(t->busName.c_str(), t->path.c_str()));
  if (element == nullptr)
    return std::unexpected(fail(kElementGone, "the element " + std::string(ref) +
                                                  " is no longer in " + t->app +
                                                  "; take a new desktop_snapshot"));
  // What libatspi remembers of the object is read afresh on the next use.
  atspi_accessible_clear_cache(element.get());
  return Resolved{std::move(element), t->app};
}

}  // namespace qb::agentdesktop
