#pragma once
// The refs this engine handed out: "@<snapshot id>:eN". A snapshot id is unique for the life
// of the machine's engines in practice (a random prefix per engine plus a counter), so a ref
// kept from an earlier engine never lands on another element. Only the latest snapshots are
// kept, which bounds memory.

#include <atspi/atspi.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "agentdesktop/answer.hpp"

namespace qb::agentdesktop {

namespace a11y {
class Bus;

// Owns one reference to a GObject.
struct GUnref {
  void operator()(void* object) const;
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref>;
}  // namespace a11y

// The element a ref names, with the app it belongs to.
struct Resolved {
  a11y::GPtr<AtspiAccessible> element;
  std::string app;  // the app's name as the snapshot gave it
};

class Refs {
 public:
  Refs();
  ~Refs();
  Refs(const Refs&) = delete;
  Refs& operator=(const Refs&) = delete;

  // INVALID_ARGS for a malformed ref, STALE_REF for a snapshot this engine does not know (or
  // no longer keeps), ELEMENT_GONE when the element left its app, APP_NOT_FOUND when the app
  // quit.
  std::expected<Resolved, Failure> resolve(a11y::Bus& bus, std::string_view ref);

  // Where a ref points, without asking the app.
  struct Target {
    std::string snapshotId;
    std::string app;      // the app's name as the snapshot gave it
    std::string busName;  // the app's unique name on the bus
    int pid = 0;
    std::string path;  // the element's object path
  };
  // INVALID_ARGS for a malformed ref, STALE_REF for one this engine does not keep.
  std::expected<Target, Failure> lookup(std::string_view ref) const;
  // Where a ref points, checked against the bus: APP_NOT_FOUND when its app left it.
  std::expected<Target, Failure> target(a11y::Bus& bus, std::string_view ref) const;

  // Starts a new snapshot of an app and returns its id; the oldest kept snapshot is dropped
  // once more than kKeptSnapshots exist.
  std::string begin(std::string app, std::string busName, int pid);
  // A ref for an element of the snapshot `begin` returned last.
  std::string mint(std::string_view path);

  static constexpr std::size_t kKeptSnapshots = 20;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::agentdesktop
