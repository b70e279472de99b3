#include "agentdesktop/a11y/refs.hpp"

#include <glib-object.h>

namespace qb::agentdesktop {

void a11y::GUnref::operator()(void* object) const {
  if (object != nullptr) g_object_unref(object);
}

struct Refs::Impl {};

Refs::Refs() : impl_(std::make_unique<Impl>()) {}
Refs::~Refs() = default;

std::expected<Resolved, Failure> Refs::resolve(a11y::Bus& /*bus*/, std::string_view ref) {
  return std::unexpected(fail(kStaleRef, "unknown ref " + std::string(ref)));
}

}  // namespace qb::agentdesktop
