#pragma once
// The installed apps, as the desktop entries under each `applications` folder of the XDG data
// folders describe them. Read afresh on every call: an app installed while the engine runs is
// found at once, and a few hundred small files cost milliseconds.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentdesktop/apps/match.hpp"

namespace qb::agentdesktop {

// Files larger than this are not desktop entries anyone wrote by hand; they are skipped.
inline constexpr std::size_t kMaxDesktopEntryBytes = 64 * 1024;

struct DesktopEntry {
  std::string id;  // "org.xfce.mousepad" (the file's desktop id without ".desktop")
  std::string path;
  std::string name;               // Name
  std::vector<std::string> exec;  // Exec split into the program and its arguments
  std::string tryExec;
  std::string startupWmClass;
  bool noDisplay = false;
  bool hidden = false;  // Hidden=true: the entry counts as deleted

  // The program's file name ("mousepad" for "/usr/bin/mousepad").
  std::string program() const;
  AppIdentity identity() const { return {name, id, program()}; }
};

// Splits an Exec value (already unescaped as a string value) into arguments by the quoting
// rules of desktop entries, dropping the field codes that stand for files, URLs, the icon,
// the name and the entry's location; "%%" gives "%". No shell ever sees it. A missing
// closing quote, an unknown field code or an empty line is an error (its reason).
std::expected<std::vector<std::string>, std::string> splitExec(std::string_view exec);

// The [Desktop Entry] group of `text` as an application entry; nullopt when the text is not
// one (another Type, no Name, no usable Exec, no such group). `id` and `path` are stored as
// given.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, std::string id,
                                              std::string path);

// The `applications` folders to look in, most important first: $XDG_DATA_HOME (default
// $HOME/.local/share) then each of $XDG_DATA_DIRS (default /usr/local/share:/usr/share).
// Relative folders are ignored, as the base directory rules say.
std::vector<std::string> applicationDirs(const char* dataHome, const char* dataDirs,
                                         const char* home);
// The same from the engine's environment.
std::vector<std::string> applicationDirs();

// Every application entry in `dirs`, one per desktop id (sub-folders join the id with "-"),
// the earliest folder winning. An entry that is Hidden or whose TryExec program is missing
// keeps its id from later folders but is left out. Files that cannot be read, are too large
// or are not regular files (a FIFO) are skipped, and so are folder loops.
std::vector<DesktopEntry> loadDesktopEntries(const std::vector<std::string>& dirs,
                                             std::string_view pathList);

// The program `name` resolves to: itself when it holds a "/", else the first executable
// regular file of that name in an absolute folder of `pathList`; empty when none.
std::string findProgram(std::string_view name, std::string_view pathList);

}  // namespace qb::agentdesktop
