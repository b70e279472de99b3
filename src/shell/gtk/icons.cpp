/*
 * Writes the two tray icons as SVG files into a folder that it creates with owner-only
 * permissions, and rewrites a file only when its bytes differ from the text held here. Each write
 * goes to a `.tmp` sibling first and is then renamed over the target, so a reader sees either the
 * old file or the whole new one.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/gtk/gtk_shell.hpp"

namespace qb::shell::gtk {
namespace {

// A teal rounded square with a ring, the mark of the app; the setup variant adds an amber dot
// in the corner. Vector icons stay sharp at every panel size.
constexpr std::string_view kIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">
<rect x="4" y="4" width="56" height="56" rx="14" fill="#0f766e"/>
<circle cx="31" cy="31" r="14" fill="none" stroke="#ffffff" stroke-width="6"/>
<path d="M38 38 L48 48" stroke="#ffffff" stroke-width="6" stroke-linecap="round"/>
</svg>
)";

constexpr std::string_view kIconDot =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">
<rect x="4" y="4" width="56" height="56" rx="14" fill="#0f766e"/>
<circle cx="31" cy="31" r="14" fill="none" stroke="#ffffff" stroke-width="6"/>
<path d="M38 38 L48 48" stroke="#ffffff" stroke-width="6" stroke-linecap="round"/>
<circle cx="50" cy="14" r="11" fill="#f59e0b" stroke="#ffffff" stroke-width="3"/>
</svg>
)";

// Reads the whole current file and returns early when it matches, so unchanged icons are not
// rewritten on every start.
void writeIfChanged(const std::filesystem::path& path, std::string_view text) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream have;
    have << in.rdbuf();
    if (have.str() == text) return;
  }
  const std::filesystem::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return;
  }
  std::error_code ec;
  // A failed rename removes the temporary file so no `.tmp` is left behind; failures are otherwise
  // silent.
  std::filesystem::rename(tmp, path, ec);
  if (ec) std::filesystem::remove(tmp, ec);
}

}  // namespace

void writeIcons(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  ::chmod(dir.c_str(), 0700);
  const std::filesystem::path base(dir);
  writeIfChanged(base / (std::string(kIconName) + ".svg"), kIcon);
  writeIfChanged(base / (std::string(kIconDotName) + ".svg"), kIconDot);
}

}  // namespace qb::shell::gtk
