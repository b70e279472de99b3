#include "app/window/prefs_read.hpp"

#include "app/core/window_prefs.hpp"
#include "base/files.hpp"

namespace qb {
namespace {

// Far above anything the window writes; a larger file counts as unreadable.
constexpr std::size_t kMaxPrefs = 1 << 20;

}  // namespace

boost::json::object readWindowPrefs(const std::string& path) {
  auto text = base::readFile(path, kMaxPrefs);
  if (!text) return {};
  return decodeWindow(*text);
}

}  // namespace qb
